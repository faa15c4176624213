/*
 * Checks how the presenter turns results into HTTP answers, and which failures it logs. Each test
 * hands a result to the presenter and reads back the status, content type and body, while the
 * fixture collects the log lines through a sink. Failures meant for the client carry their text
 * and leave no log line; internal ones answer 500 with an empty body and leave their trace in the
 * log only.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/cmdclient/commando.h"
#include "common/model/wot/errors.h"
#include "module/things/internal/projection/errors.h"
#include "module/things/internal/router/router.h"

namespace veyra::module::things::router {
namespace {

namespace p = projection;

struct Answer {
  int status;
  std::string content_type;
  std::string body;
};

Answer Of(const http::Response& res) {
  auto ct = res.Headers()["Content-Type"];
  // The header value is copied by pointer and length, so the answer does not depend on the
  // response afterwards.
  return {res.StatusToSend(), std::string(ct.data(), ct.size()), res.Body()};
}

class PresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boot::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink captures the fixture, so it has to be removed before the fixture is destroyed.
  void TearDown() override { boot::SetSinkForTesting(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Built before `SetUp` installs the sink, so the log checks rely on the logger finding the sink
  // when it writes.
  Presenter presenter_{boot::NewLogger().Named("things")};

 private:
  // Guards `lines_`, which the sink fills and `Lines` copies.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(PresenterTest, FailuresByIdentity) {
  const std::string kJson = "application/json; charset=utf-8";
  struct Case {
    Error err;
    int status;
    std::string body;
  } cases[] = {
      {model::wot::kErrNotFound, 404, "{\"error\":\"not found\"}\n"},
      {p::kErrWrongPropName, 404, "{\"error\":\"write intent for wrong property name\"}\n"},
      {p::kErrWrongAction, 404, "{\"error\":\"action scheduling for wrong action name\"}\n"},
      {p::kErrInvalidId, 400, "{\"error\":\"invalid id\"}\n"},
      {p::kErrMultipleActions, 400,
       "{\"error\":\"needs to contain exactly one action to schedule\"}\n"},
      {p::kErrMissingValue, 400, "{\"error\":\"missing property values\"}\n"},
      {Error::WithText(p::kErrCommandInvalid, "name <x> invalid"), 400,
       "{\"error\":\"name \\u003cx\\u003e invalid\"}\n"},
      {Error::WithText(p::kErrCommandNotFound, "thing not found"), 404,
       "{\"error\":\"thing not found\"}\n"},
      {Error::WithText(p::kErrCommandConflict, "thing already exists"), 409,
       "{\"error\":\"thing already exists\"}\n"},
      {Error::WithText(p::kErrCommandBusy, "queue is full. try again later"), 503,
       "{\"error\":\"queue is full. try again later\"}\n"},
      {cmdclient::kErrTooLarge, 413, "{\"error\":\"command too large\"}\n"},
  };
  for (const auto& c : cases) {
    http::Response res;
    presenter_.EncodeOrError(res, tl::unexpected(c.err), 200);
    auto a = Of(res);
    EXPECT_EQ(a.status, c.status) << c.err.Text();
    EXPECT_EQ(a.body, c.body);
    // Failures name the charset in their content type, which the successful documents below do
    // not.
    EXPECT_EQ(a.content_type, kJson);
  }
  EXPECT_TRUE(Lines().empty());
}

// An error unknown to the presenter, such as "storage broke", counts as internal, and its text
// stays out of the body.
TEST_F(PresenterTest, InternalFailuresAnswerAnEmptyBodyAndAreLogged) {
  struct Case {
    Error err;
    const char* log;
  } cases[] = {
      {p::kErrTookTooLong, "internal error raised in router"},
      {Error::WithText(p::kErrCommandFailed, "boom"), "internal error raised in router"},
      {Error::New("storage broke"), "internal error raised in router"},
      // A document that cannot be written never goes out as a success.
      {data::kErrValueWithoutKind, "could not encode response"},
  };
  for (const auto& c : cases) {
    http::Response res;
    // The 201 passed here must not show up: a failure sets its own status.
    presenter_.EncodeOrError(res, tl::unexpected(c.err), 201);
    EXPECT_EQ(res.Status(), 500);
    EXPECT_EQ(res.Body(), "");
  }
  auto lines = Lines();
  // One line per failure, in the order of the cases. The count is asserted first because the loop
  // indexes `cases` by line.
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(cases[i].log), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("error"), std::string::npos);
  }
}

TEST_F(PresenterTest, Successes) {
  http::Response res;
  presenter_.EncodeOrError(res, data::Payload({{"b", 23.0}, {"a", "<&>"}}), 201);
  EXPECT_EQ(res.Status(), 201);
  EXPECT_EQ(Of(res).content_type, "application/json");
  // Keys come out sorted although "b" was given first, 23.0 is written as 23, and the characters
  // <, & and > are escaped.
  EXPECT_EQ(res.Body(), "{\"a\":\"\\u003c\\u0026\\u003e\",\"b\":23}\n");

  // A null document is still a document and answers "null", unlike `CodeOrError`, which writes no
  // body on success.
  http::Response null_res;
  presenter_.EncodeOrError(null_res, data::Payload(nullptr), 200);
  EXPECT_EQ(null_res.Body(), "null\n");

  http::Response deleted;
  presenter_.CodeOrError(deleted, Ok(), 204);
  EXPECT_EQ(deleted.Status(), 204);
  EXPECT_EQ(deleted.Body(), "");
}

}  // namespace
}  // namespace veyra::module::things::router
