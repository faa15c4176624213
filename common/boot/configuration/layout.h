// The layout of a configuration record, as the loader sees it: a tree of sections and keys in
// declaration order, each key pointing at the field of the record it fills. The record type
// itself stays a plain struct; its owner describes it once with `Section` and `Key`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/address.h"
#include "platform/base/duration.h"
#include "platform/url/url.h"

namespace veyra::configuration {

// A URL key: unset (no URL at all) differs from a URL parsed from "".
using UrlValue = std::optional<url::Url>;

// Where a key's value lives, by the key's type: text, yes/no, port, integer, duration, URL,
// address list.
using Target =
    std::variant<std::string*, bool*, uint16_t*, int64_t*, Duration*, UrlValue*, AddressList*>;

struct Attributes {
  // Decoded like a YAML value into the key when the key still holds its zero value.
  std::optional<std::string> default_text{};
  // Absent: no command-line parameter. Empty: the name is derived from the key's path.
  std::optional<std::string> flag{};
  std::string flag_usage{};
  // The key must hold a non-zero value once every source was read.
  bool required = false;
  // The value is never shown in reports.
  bool secret = false;
  // The lowest and the highest value of a number or duration key, written like a default; a
  // value outside them stops the load. With `zero_means` (what zero does, "no limit"), zero is
  // taken as well.
  std::optional<std::pair<std::string, std::string>> range{};
  std::string zero_means{};
  // The texts a text key may hold, compared exactly; a value outside them stops the load.
  std::vector<std::string> choices{};
  // A text key holds a URL with a host and one of these schemes; a value outside stops the load.
  std::vector<std::string> url_schemes{};
  // An address list's items may be ranges with a prefix length ("10.0.0.0/8").
  bool address_ranges = false;
  // A text key's value, when not empty, must be one this accepts; `accepted` says which
  // ("an e-mail address"). A value outside stops the load.
  std::function<bool(const std::string&)> accepts{};
  std::string accepted{};
  // Of a key or a section: why nothing reads it in the loaded setup ("module.history.disable is
  // true"), empty while something does. A value of such a key outside its range, choices or
  // accepted values is named in a warning and taken, not refused.
  std::function<std::string()> unused{};
};

struct Node {
  std::string name;              // the field name as written ("BaseUrl")
  std::optional<Target> target;  // set for a key, empty for a section
  Attributes attributes;
  std::vector<Node> children;  // the fields of a section, in declaration order

  bool IsSection() const { return !target.has_value(); }
};

inline Node Section(std::string name, std::vector<Node> children) {
  return Node{std::move(name), std::nullopt, {}, std::move(children)};
}

inline Node Key(std::string name, Target target, Attributes attributes = {}) {
  return Node{std::move(name), target, std::move(attributes), {}};
}

// True when the key holds its type's zero value (an unset URL for a URL key).
bool IsZero(const Target& target);

}  // namespace veyra::configuration
