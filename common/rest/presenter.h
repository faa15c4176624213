// How a module's routes answer failures: fixed failures by identity with their statuses, every
// other failure logged and answered 500 without a body.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/boot/logger/logger.h"
#include "platform/base/error.h"
#include "platform/http/response.h"

namespace veyra::rest {

// A fixed failure and the status it answers with; its text is the body's message.
struct Mapped {
  const Error* err;  // matched with `Is`, so also through the errors that wrap it
  int status;
};

// Logs `message` with `err` at error level on `logger` and answers 500 without a body.
void InternalError(const boot::Logger& logger, http::Response& res, std::string_view message,
                   const Error& err);

class Presenter {
 public:
  // `internal` is the log line of a failure that the table does not hold.
  Presenter(boot::Logger logger, std::vector<Mapped> table,
            std::string internal = "internal error raised in router")
      : logger_(std::move(logger)), table_(std::move(table)), internal_(std::move(internal)) {}

  // The first failure of the table that `err` is: RestError with its text and status; any
  // other: logged and 500 without a body.
  void Error(http::Response& res, const veyra::Error& err) const;
  // The first entry of the table that `err` is; null when none is.
  const Mapped* Match(const veyra::Error& err) const;
  // `message` logged with `err`, 500 without a body.
  void Internal(http::Response& res, std::string_view message, const veyra::Error& err) const {
    InternalError(logger_, res, message, err);
  }

 private:
  boot::Logger logger_;
  std::vector<Mapped> table_;
  std::string internal_;
};

}  // namespace veyra::rest
