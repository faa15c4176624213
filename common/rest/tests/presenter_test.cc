/*
 * Sends a listed, a wrapping and an unlisted failure through one Presenter and compares the
 * status, the body and the log.
 */
#include "common/rest/presenter.h"

#include <gtest/gtest.h>

#include <string>

#include "common/boot/logger/testing/log_capture.h"

namespace veyra::rest {
namespace {

const Error kErrGone = Error::New("gone");
const Error kErrBad = Error::New("bad");

TEST(PresenterTest, AnswersByTheTableOrLogsAndAnswers500) {
  boot::testing::LogCapture log;
  // The table stores addresses, so the failures in it have to outlive the presenter; here they are
  // constants at namespace scope.
  Presenter presenter(boot::NewLogger().Named("things"), {{&kErrGone, 404}, {&kErrBad, 400}},
                      "internal error during request");
  struct Case {
    Error err;
    int status;
    std::string body;
  } cases[] = {
      {kErrGone, 404, "{\"error\":\"gone\"}\n"},
      // A wrapping failure answers by the failure it wraps, with its own text.
      {Error::Wrap(kErrBad, "bad <name>"), 400, "{\"error\":\"bad \\u003cname\\u003e\"}\n"},
      {Error::New("disk full"), 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Text());
    http::Response res;
    presenter.Error(res, c.err);
    EXPECT_EQ(res.StatusToSend(), c.status);
    EXPECT_EQ(res.Body(), c.body);
  }
  // One line after three answers: the two failures matched by the table leave no trace in the log,
  // only "disk full" does.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("\terror\tthings         \tinternal error during request\t"
                                "{\"error\": \"disk full\"}"),
            std::string::npos)
      << log.Lines()[0];
}

}  // namespace
}  // namespace veyra::rest
