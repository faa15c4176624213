/*
 * Writes complete JSON answers, for a RestError or an already encoded document: headers first,
 * then the status, then the body.
 */
#include "common/rest/rest_error.h"

#include <nlohmann/json.hpp>

#include "platform/json/writer.h"

namespace veyra::rest {

std::string RestError::Body() const {
  // One pair inside the outer braces makes nlohmann build an object; a bare {"error", Err} would
  // become an array of two strings.
  nlohmann::ordered_json body = {{"error", Err}};
  return json::Write(body, {.escape_html = true, .trailing_newline = true});
}

void Response(const RestError& err, http::Response& res) {
  res.SetHeader("Content-Type", kContentType);
  if (err.Status > 0) res.WriteHeader(err.Status);
  res.Write(err.Body());
}

void WriteJson(http::Response& res, int status, std::string_view body,
               std::string_view content_type) {
  res.SetHeader("Content-Type", content_type);
  res.WriteHeader(status);
  res.Write(body);
}

}  // namespace veyra::rest
