/*
 * Pins the exact bytes of a RestError's body and the status and headers of the answer written from
 * it.
 */
#include "common/rest/rest_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veyra::rest {
namespace {

TEST(RestError, BodyIsTheMessageAloneWithHtmlEscapesAndLineFeed) {
  RestError err{.Err = "bad <id> & \"name\"", .Status = 404};
  EXPECT_EQ(err.Body(), "{\"error\":\"bad \\u003cid\\u003e \\u0026 \\\"name\\\"\"}\n");
  EXPECT_EQ(err.Text(), "bad <id> & \"name\"");
  EXPECT_EQ(RestError{.Err = "x"}.Body(), "{\"error\":\"x\"}\n") << "status never in the body";
}

TEST(RestErrorResponseTest, WritesTheWholeAnswer) {
  struct Case {
    RestError err;
    int status;
    std::string body;
  };
  // Status 0 writes no status of its own, so the first case goes out as 200.
  const std::vector<Case> cases = {
      {{"broken", 0}, 200, "{\"error\":\"broken\"}\n"},
      {{"not <found> & gone", 404}, 404, "{\"error\":\"not \\u003cfound\\u003e \\u0026 gone\"}\n"},
  };
  for (const auto& c : cases) {
    http::Response res;
    // A content type set earlier must be replaced, not joined by a second one; the count of 1
    // below checks that.
    res.SetHeader("Content-Type", "text/html");
    Response(c.err, res);
    EXPECT_EQ(res.StatusToSend(), c.status);
    EXPECT_EQ(res.Body(), c.body);
    EXPECT_EQ(res.Headers()["Content-Type"], "application/json; charset=utf-8");
    EXPECT_EQ(res.Headers().count("Content-Type"), 1u);
  }
}

}  // namespace
}  // namespace veyra::rest
