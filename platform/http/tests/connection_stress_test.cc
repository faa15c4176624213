/*
 * Runs the stress with its default options; requiring some exchanges keeps a run that did nothing
 * from passing on zero failures.
 */
#include "platform/http/testing/connection_stress.h"

#include <gtest/gtest.h>

namespace veyra::http::testing {
namespace {

TEST(ConnectionStressTest, EveryRequestIsAnsweredAndEveryConnectionEnds) {
  StressResult result = RunConnectionStress({});
  EXPECT_EQ(result.failures, 0u) << result.first_failure;
  EXPECT_EQ(result.left_open, 0u);
  EXPECT_GT(result.exchanges, 0u);
}

}  // namespace
}  // namespace veyra::http::testing
