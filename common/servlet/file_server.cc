/*
 * Answers a request for a path in a FileTree. ServeTree cleans the path, looks it up and either
 * redirects to the canonical spelling, lists a directory, or hands a file to ServeContent.
 * ServeContent reads the bytes, settles the If-Modified-Since check, picks the content type and
 * then sends the whole file or one byte range. Headers are set before WriteHeader or Write
 * throughout, and a branch that has answered returns at once, so that only one answer is written.
 */
#include "common/servlet/file_server.h"

#include <charconv>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/servlet/content_type.h"
#include "common/utils/strings.h"
#include "platform/url/url.h"

namespace veyra::servlet {
namespace {

using Kind = FileTree::Kind;

// The last segment of a path: "/a/b" -> "b", "/a/b/" -> "b".
std::string_view Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // For "/" the loop above keeps the single slash, and the result is empty.
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// `location` must come without a query, because the request's own is appended: "./" with the query
// "a=1" becomes "./?a=1".
void Redirect(const http::Request& req, http::Response& res, std::string location) {
  if (!req.RawQuery().empty()) location += "?" + req.RawQuery();
  res.SetHeader("Location", location);
  res.WriteHeader(301);
}

void NotFound(http::Response& res) { http::WriteError(res, "404 page not found", 404); }

void InternalError(http::Response& res) { http::WriteError(res, "500 Internal Server Error", 500); }

// The literal "GMT" is right because gmtime_r converts to UTC: 0 gives "Thu, 01 Jan 1970 00:00:00
// GMT".
std::string HttpDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Accepts just the form that HttpDate writes, with nothing after it; other text, the empty one
// included, gives no value, and the caller then ignores the condition. The copy supplies the
// terminating NUL that strptime needs.
std::optional<int64_t> ParseHttpDate(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

void ListDirectory(const FileTree& tree, std::string_view dir, http::Response& res) {
  auto entries = tree.List(dir);
  if (!entries) {
    http::WriteError(res, "Error reading directory", 500);
    return;
  }
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const DirEntry& e : *entries) {
    std::string name = e.name + (e.is_dir ? "/" : "");
    // The slash is added after the escaping, as a separator. With it, a link to a subdirectory
    // avoids the redirect that ServeTree gives to a directory asked for without one.
    std::string href = url::PathEscape(e.name) + (e.is_dir ? "/" : "");
    // A colon in the first segment would read as a scheme.
    if (e.name.find(':') != std::string::npos) href = "./" + href;
    // The link is escaped twice for two readers: PathEscape for the URL, EscapeHtml for the
    // attribute that holds it.
    body += "<a href=\"" + utils::EscapeHtml(href) + "\">" + utils::EscapeHtml(name) + "</a>\n";
  }
  body += "</pre>\n";
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.Write(body);
}

struct Range {
  uint64_t start = 0;
  uint64_t length = 0;
};

// The whole text must be digits: a sign, trailing characters or a value beyond 64 bits give no
// value.
std::optional<uint64_t> ParseUint(std::string_view text) {
  uint64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The ranges of a "Range" header for a body of `size` bytes. Empty optional: the header is
// malformed or no range overlaps the body (416). Ranges that start past the end are dropped.
std::optional<std::vector<Range>> ParseRanges(std::string_view header, uint64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::nullopt;
  header.remove_prefix(kPrefix.size());
  std::vector<Range> out;
  bool overlaps = false;
  // Handles one comma-separated spec per turn. Branches that skip a spec must step past the comma
  // themselves before `continue`, or the loop would read the same spec forever.
  while (true) {
    size_t comma = header.find(',');
    // Without a comma, `comma` is npos and substr takes all the rest.
    std::string_view spec = Trim(header.substr(0, comma));
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view first = Trim(spec.substr(0, dash));
      std::string_view last = Trim(spec.substr(dash + 1));
      Range r;
      if (first.empty()) {
        // The last n bytes.
        auto n = ParseUint(last);
        if (!n) return std::nullopt;
        if (*n == 0) {
          if (comma == std::string_view::npos) break;
          header.remove_prefix(comma + 1);
          continue;
        }
        // Asking for more than there is means the whole body: for 100 bytes, "-500" starts at 0,
        // while "-30" starts at 70 with length 30.
        if (*n > size) *n = size;
        r.start = size - *n;
        r.length = *n;
      } else {
        auto start = ParseUint(first);
        if (!start) return std::nullopt;
        // Drops this range but keeps the others. For an empty body it drops every range with a
        // start, so `size - 1` below cannot wrap around.
        if (*start >= size) {
          if (comma == std::string_view::npos) break;
          header.remove_prefix(comma + 1);
          continue;
        }
        r.start = *start;
        if (last.empty()) {
          r.length = size - r.start;
        } else {
          auto end = ParseUint(last);
          if (!end || *end < *start) return std::nullopt;
          // The end is inclusive and may lie past the body: for 100 bytes, "90-200" is cut to
          // 90-99, which makes a length of 10.
          if (*end >= size) *end = size - 1;
          r.length = *end - r.start + 1;
        }
      }
      overlaps = true;
      out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // Also reached when the list holds nothing but commas and blanks.
  if (!overlaps) return std::nullopt;
  return out;
}

void ServeContent(const FileTree& tree, std::string_view name, const FileTree::Stat& stat,
                  const http::Request& req, http::Response& res) {
  // Must live as long as `data`, which may be a view into it.
  std::string buffer;
  auto data = tree.Read(name, buffer);
  if (!data) {
    // The earlier Lookup does not rule this out: a file on disk can vanish between the two calls.
    if (data.error().Is(kErrNotExist)) {
      NotFound(res);
    } else {
      InternalError(res);
    }
    return;
  }
  // Trees without times report 0, which turns off both the header and the 304 answer.
  if (stat.modified > 0) {
    res.SetHeader("Last-Modified", HttpDate(stat.modified));
    // The date counts only when If-None-Match is absent. Both sides are whole seconds, so an equal
    // time means unchanged.
    if (auto since = ParseHttpDate(req.Header("If-Modified-Since"));
        since && req.Header("If-None-Match").empty() && stat.modified <= *since) {
      res.WriteHeader(304);
      return;
    }
  }
  // The extension decides; the bytes are examined only when it is missing or unknown.
  std::string_view type = TypeByExtension(name);
  if (type.empty()) type = DetectContentType(*data);
  res.SetHeader("Content-Type", type);
  res.SetHeader("Accept-Ranges", "bytes");

  std::string_view range = req.Header("Range");
  if (!range.empty()) {
    auto ranges = ParseRanges(range, data->size());
    if (!ranges) {
      res.SetHeader("Content-Range", "bytes */" + std::to_string(data->size()));
      http::WriteError(res, "invalid range: failed to overlap", 416);
      return;
    }
    // One range is sent as such; several are answered with the whole file, which the client
    // must accept as well.
    if (ranges->size() == 1) {
      // The header names the last byte, not the one after it: start 90 with length 10 of 100 bytes
      // is "bytes 90-99/100".
      const Range& r = ranges->front();
      res.SetHeader("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                         std::to_string(r.start + r.length - 1) + "/" +
                                         std::to_string(data->size()));
      res.WriteHeader(206);
      res.Write(data->substr(r.start, r.length));
      return;
    }
  }
  res.WriteHeader(200);
  res.Write(*data);
}

}  // namespace

// Keeps the segments as a stack from which ".." pops, so "/a/./b/../c" becomes "/a/c". On an empty
// stack ".." does nothing, which makes "/../a" come out as "/a".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (std::string_view seg : parts) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

void ServeTree(const FileTree& tree, std::string_view path, const http::Request& req,
               http::Response& res) {
  std::string upath(path);
  // Makes `upath` non-empty as well, which the calls of back() below rely on.
  if (!upath.starts_with('/')) upath.insert(upath.begin(), '/');
  // A NUL would cut the name short on disk and reach a file other than the one asked for.
  if (upath.find('\0') != std::string::npos) {
    NotFound(res);
    return;
  }
  // Decided before any lookup, so it applies whether or not the file exists. "./" seen from
  // "/docs/index.html" is "/docs/".
  if (upath.ends_with("/index.html")) {
    Redirect(req, res, "./");
    return;
  }
  // Cleaning drops the trailing slash, so the checks below look at `upath` for it and use `name`
  // only for the tree.
  std::string name = CleanPath(upath);
  FileTree::Stat stat = tree.Lookup(name);
  if (stat.kind == Kind::kMissing) {
    NotFound(res);
    return;
  }
  // Without the final slash a browser would resolve the relative links of a listing or index page
  // against the parent directory.
  if (stat.kind == Kind::kDir && upath.back() != '/') {
    Redirect(req, res, url::PathEscape(Base(upath)) + "/");
    return;
  }
  // A file has no trailing slash: "/a.txt/" is sent to "../a.txt", which resolves to "/a.txt".
  if (stat.kind == Kind::kFile && upath.back() == '/') {
    Redirect(req, res, "../" + url::PathEscape(Base(upath)));
    return;
  }
  if (stat.kind == Kind::kDir) {
    // The top is already "/", so it is left out to avoid "//index.html".
    std::string index = (name == "/" ? "" : name) + "/index.html";
    FileTree::Stat index_stat = tree.Lookup(index);
    if (index_stat.kind == Kind::kFile) {
      ServeContent(tree, index, index_stat, req, res);
    } else {
      ListDirectory(tree, name, res);
    }
    return;
  }
  ServeContent(tree, name, stat, req, res);
}

}  // namespace veyra::servlet
