// The failure a REST handler answers with, and the writers of whole answers.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/response.h"

namespace veyra::rest {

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

// The content type of RestError answers and of most JSON answers.
inline constexpr const char* kContentType = "application/json; charset=utf-8";

// Writes `err` as the whole answer: "Content-Type: application/json; charset=utf-8" (replacing
// any earlier value), `Status` when above 0 (else the answer goes out as 200) and the body.
void Response(const RestError& err, http::Response& res);

// Writes `body`, an encoded JSON document, as the whole answer with `status` and `content_type`
// (replacing any earlier value).
void WriteJson(http::Response& res, int status, std::string_view body,
               std::string_view content_type = kContentType);

}  // namespace veyra::rest
