// The JSON writer for everything the server sends or logs.
//
// Conventions: '<', '>' and '&' are written as \u003c, \u003e and \u0026; U+2028 and U+2029 are
// escaped; invalid UTF-8 becomes U+FFFD; integral numbers have no fraction; other doubles use the
// shortest digits that read back the same, in exponent form below 1e-6 and from 1e21 up.
// Object members come in the order of the value: insertion order for `ordered_json`, sorted
// for `json`.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace veyra::json {

struct WriteOptions {
  bool escape_html = true;
  // A blank after every ':' and ',' (the log's field form).
  bool spaced = false;
  // Indentation per level; 0 writes everything on one line.
  int indent = 0;
  // A line feed after the value, as a streaming encoder writes it.
  bool trailing_newline = false;
};

std::string Write(const nlohmann::json& value, const WriteOptions& options = {});
std::string Write(const nlohmann::ordered_json& value, const WriteOptions& options = {});

// A JSON string literal, quotes included.
std::string Quote(std::string_view text, bool escape_html = true);
void AppendQuoted(std::string& out, std::string_view text, bool escape_html = true);

// A double as the JSON number the writer emits.
std::string FormatNumber(double value);
// The same, appended to `out`.
void AppendNumber(std::string& out, double value);
// The most bytes WriteNumber writes.
inline constexpr size_t kMaxNumberSize = 32;
// The same at `out`, which has room for kMaxNumberSize bytes; returns the end of the number.
char* WriteNumber(char* out, double value);
// A double in its shortest '%g' form: plain when the decimal exponent lies in [-4, 6),
// otherwise exponent form with a sign and at least two digits ("1e+06", "1e-05").
std::string FormatShortestG(double value);

}  // namespace veyra::json
