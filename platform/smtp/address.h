// Mail addresses (RFC 5322 "address" of a single mailbox): a bare "user@example.com" or
// "Display Name <user@example.com>", with comments and folding blanks around the parts.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace veyra::smtp {

struct Address {
  // The display name, decoded (quoted-pairs undone, encoded words left as written).
  std::string name{};
  // "local@domain" as it goes into the SMTP envelope; a local part that is no dot-atom is quoted.
  std::string address{};

  bool operator==(const Address&) const = default;
};

// Parses one mailbox. The address itself must be ASCII (the client does not negotiate
// internationalised addresses); the display name may be UTF-8. Anything after the mailbox, such
// as a second address, fails the parse.
Result<Address> ParseAddress(std::string_view text);

// The header form: the address alone, or the display name (quoted or as encoded words when it
// needs that) followed by the address in angle brackets.
std::string FormatAddress(const Address& address);

}  // namespace veyra::smtp
