// URLs and URL references as the server reads them from its configuration (RFC 3986, with these
// leniencies: a text without a scheme is a relative reference, a scheme followed by a rootless
// path is opaque, the text "" is the empty reference).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace veyra::url {

// The user information of an authority; the password may be absent or empty.
struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;

  // "user" or "user:password", escaped.
  std::string String() const;
  bool operator==(const Userinfo&) const = default;
};

class Url {
 public:
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:x" -> "x"
  std::optional<Userinfo> user;
  std::string host;          // "host" or "host:port" or "[::1]:port"
  std::string path;          // unescaped
  std::string raw_path;      // the escaped form, only when it differs from the default escaping
  bool omit_host = false;    // "scheme:/path": an empty authority that was not written
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;     // escaped, without "?"
  std::string fragment;      // unescaped, without "#"
  std::string raw_fragment;  // the escaped form, only when it differs from the default escaping

  // The text form; parsing it gives this URL back.
  std::string String() const;
  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port without ":", empty when there is none.
  std::string Port() const;
  // The path as it is written in the text form.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  bool IsAbsolute() const { return !scheme.empty(); }

  bool operator==(const Url&) const = default;
};

// Parses an absolute URL or a relative reference. Fails on a bad escape sequence, a bad port,
// a control character, a missing scheme before ":" and a colon in a scheme-less first segment.
Result<Url> Parse(std::string_view text);

// Percent-escapes `s` for use as one path segment.
std::string PathEscape(std::string_view s);
// Percent-escapes `s` for use in a query ("+" for blanks).
std::string QueryEscape(std::string_view s);

}  // namespace veyra::url
