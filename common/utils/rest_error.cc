/*
 * Renders a failure's message as a one-member JSON object and leaves the HTTP status out.
 */
#include "common/utils/rest_error.h"

#include <nlohmann/json.hpp>

#include "platform/json/writer.h"

namespace veyra::utils {

std::string RestError::Body() const {
  nlohmann::ordered_json body = {{"error", Err}};
  return json::Write(body, {.escape_html = true, .trailing_newline = true});
}

}  // namespace veyra::utils
