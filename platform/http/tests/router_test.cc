#include "platform/http/router.h"

#include <gtest/gtest.h>

namespace veyra::http {
namespace {

TEST(RouterTest, Placeholder) {
  Router router;
  router.Get("/a", [](Request&, Response& res) { res.Write("a"); });
  Request req("GET", "/a");
  Response res;
  router.Serve(req, res);
  EXPECT_EQ(res.Body(), "a");
}

}  // namespace
}  // namespace veyra::http
