/*
 * Finds a content type in two independent ways: from the last extension of a name, looked up in a
 * fixed table, or from the leading bytes of the content. The second way tries markup first, then
 * file signatures, and finally tells text from binary by control bytes. The results are views of
 * string literals, so they stay valid after the arguments are gone. TypeByExtension may return an
 * empty view, which lets a caller fall back to DetectContentType, which does not.
 */
#include "common/servlet/content_type.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace veyra::servlet {
namespace {

// Keys are in lower case with their dot, because the lookup folds the name and keeps the dot. The
// scan is linear, so the order carries no meaning, but the array size has to grow with each added
// row.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kTypes = {{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".eot", "application/vnd.ms-fontobject"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
}};

// Folds only `data`, so `prefix` has to be given in upper case.
bool StartsWithFold(std::string_view data, std::string_view prefix) {
  if (data.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // The cast matters because toupper is undefined for negative values, which a plain char above
    // 0x7f can have.
    if (std::toupper(static_cast<unsigned char>(data[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view TypeByExtension(std::string_view name) {
  // The directories go first, so that a dot in one of them is not taken for an extension:
  // "/v1.2/readme" has none.
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // Starts at the last dot and includes it: "app.tar.GZ" gives ".gz" after folding.
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

std::string_view DetectContentType(std::string_view data) {
  // At most 512 bytes are examined, so the cost does not grow with the file.
  if (data.size() > 512) data = data.substr(0, 512);
  // Only the markup tests skip leading blanks; the signatures below are compared with the
  // untouched start of `data`.
  std::string_view text = data;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  // Markup: a known tag followed by a blank or ">".
  static constexpr std::string_view kTags[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  for (std::string_view tag : kTags) {
    // The byte after the tag must exist and end it; otherwise "<B" would match "<BLOB>" and "<P"
    // would match "<PRE>".
    if (StartsWithFold(text, tag) && text.size() > tag.size() &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Magic {
    std::string_view prefix;
    std::string_view type;
  };
  // The last entry gives its length because it begins with a NUL: built from the bare literal, the
  // view would be empty and match any content.
  static constexpr Magic kMagic[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"BM", "image/bmp"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1f\x8b\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("\x00\x61\x73\x6d", 4), "application/wasm"},
  };
  for (const Magic& m : kMagic) {
    if (data.starts_with(m.prefix)) return m.type;
  }
  // A UTF-8 byte order mark settles the matter as text before the control bytes are looked at.
  if (data.starts_with("\xef\xbb\xbf")) return "text/plain; charset=utf-8";
  // Tab, line feed, form feed, carriage return and escape (0x1b) pass as text. Reading the bytes
  // as unsigned lets those from 0x80 up pass too; as negative chars they would fall under the
  // first test. Empty content ends up as plain text.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace veyra::servlet
