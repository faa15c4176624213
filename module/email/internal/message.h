// The mails the service writes: what a hand-over record asks for, the message that the action
// makes of it, and the HTML page around it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/url/url.h"

namespace veyra::module::email::internal {

inline const Error kErrCannotParsePayload = Error::New("cannot parse payload");
inline const Error kErrOptionNotFound =
    Error::New("building message from request; option not found");
inline const Error kErrBadInfo = Error::New("building message from request; unusable info");

// A decoded hand-over record. `info` is absent when the member is missing or null.
struct Request {
  std::string action{};
  std::string receiver{};
  std::optional<nlohmann::json> info{};
};

// Any JSON object with a text "action" and "receiver" (both may be missing) and any "info";
// other members are ignored, and the JSON value null counts as an empty record.
Result<Request> ParseRequest(std::string_view body);

enum class Layout { kSimple, kEmailReaction };

struct Button {
  std::string href{};
  std::string title{};
};

// One mail before layout.
struct Message {
  std::vector<std::string> receivers{};
  std::string subject{};
  // HTML, placed into the page as it stands.
  std::string content{};
  std::optional<Button> button{};
  Layout layout = Layout::kSimple;
  // A JSON object whose members are listed below the content.
  std::optional<nlohmann::json> details{};
};

// The message that the request's action makes, with links below `base_url`.
Result<Message> BuildMessage(const Request& request, const url::Url& base_url);

// The whole HTML page of a message.
std::string BuildPage(const Message& message);

}  // namespace veyra::module::email::internal
