// The failure a REST handler answers with.
//
// The HTTP layer owns the `Response` that sends a RestError as the whole response: it sets
// "Content-Type: application/json; charset=utf-8" (replacing any earlier value), writes `Status`
// when it is greater than 0 (otherwise the response goes out as 200) and writes `Body()`.
// It lives with the HTTP writer so that this library stays free of the HTTP stack.
#pragma once

#include <string>

namespace veyra::utils {

struct RestError {
  // The message; the only member of the body.
  std::string Err;
  // The HTTP status; never part of the body. 0 leaves the status to the HTTP layer (200).
  int Status = 0;

  // The text of the failure as an error: the message alone.
  const std::string& Text() const { return Err; }
  // {"error":"..."} with '<', '>' and '&' as Unicode escapes, followed by one line feed.
  std::string Body() const;
};

inline constexpr const char* kRestErrorContentType = "application/json; charset=utf-8";

}  // namespace veyra::utils
