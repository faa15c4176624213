// Composing an HTML mail into what the SMTP client sends: the envelope and the message text.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace veyra::smtp {

// An HTML mail as the caller has it.
struct HtmlMessage {
  std::string from{};             // one mailbox
  std::vector<std::string> to{};  // one mailbox each
  std::string subject{};          // UTF-8
  std::string html{};             // UTF-8
};

// A mail ready for the wire.
struct Mail {
  std::string envelope_from{};
  std::vector<std::string> recipients{};  // each address once, in the order first given
  std::string data{};                     // the message text, CRLF line ends, not dot-stuffed
};

// Parses the sender and every receiver (any one that does not parse fails the whole mail) and
// writes the message: "From", one "To" with every distinct receiver, "Subject", "Date",
// "MIME-Version" and one quoted-printable UTF-8 "text/html" body.
Result<Mail> Compose(const HtmlMessage& message, std::chrono::system_clock::time_point date);

// "Mon, 02 Jan 2006 15:04:05 +0000".
std::string FormatDate(std::chrono::system_clock::time_point when);

}  // namespace veyra::smtp
