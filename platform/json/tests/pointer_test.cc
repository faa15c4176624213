#include "platform/json/pointer.h"

#include <gtest/gtest.h>

namespace veyra::json {
namespace {

TEST(EscapePointerToken, EscapesTildeAndSlashEachOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a/b", "a~1b"},
      {"m~n", "m~0n"},
      // An escaped slash is not escaped again.
      {"~1", "~01"},
      {"/~/", "~1~0~1"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(EscapePointerToken(name), want) << name;
}

}  // namespace
}  // namespace veyra::json
