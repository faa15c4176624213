/*
 * Checks that Backstop passes a body's own status through without a report, and that anything
 * thrown becomes an INTERNAL answer while the exception's text goes to the report callback. The
 * reports vector gathers over all three calls, so its content and order are compared once at the
 * end.
 */
#include "platform/grpc/backstop.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace veyra::grpc {
namespace {

TEST(Backstop, EscapingExceptionsAnswerInternalAndAreReported) {
  std::vector<std::string> reports;
  Report report = [&](std::string_view what) { reports.emplace_back(what); };

  auto ok = Backstop(report, [] { return ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "x"); });
  EXPECT_EQ(ok.error_code(), ::grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(reports.empty());

  ::grpc::Status thrown =
      Backstop(report, []() -> ::grpc::Status { throw std::runtime_error("broken"); });
  EXPECT_EQ(thrown.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(thrown.error_message(), "internal error");

  // A body with an optional answer gets the same backstop.
  std::optional<::grpc::Status> none =
      Backstop(report, []() -> std::optional<::grpc::Status> { throw 7; });
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->error_code(), ::grpc::StatusCode::INTERNAL);
  // A thrown int carries no text of its own, so a fixed one is reported for it.
  EXPECT_EQ(reports, (std::vector<std::string>{"broken", "unknown exception"}));
}

}  // namespace
}  // namespace veyra::grpc
