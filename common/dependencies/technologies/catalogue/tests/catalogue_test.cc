#include "common/dependencies/technologies/catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <string>

namespace veyra::dependencies::technologies::catalogue {
namespace {

TEST(Catalogue, Placeholder) { EXPECT_TRUE(New(boot::Logger())); }

}  // namespace
}  // namespace veyra::dependencies::technologies::catalogue
