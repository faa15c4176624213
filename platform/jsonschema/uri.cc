/*
 * Breaks URI references into parts and resolves one against another. ResolveUri parses the
 * reference and, when that has no scheme, the base as well; it then picks each part from one of
 * the two, removes dot segments from the path where the rules ask for it, and composes a new
 * string. The parsed parts are views into the caller's text, while the composed result owns its
 * bytes. Percent escapes pass through resolution unchanged, as decoding them is a separate step.
 */
#include "platform/jsonschema/uri.h"

#include <optional>
#include <vector>

namespace veyra::jsonschema::internal {
namespace {

struct Parts {
  // An absent part and an empty one differ: "a#" has an empty fragment, so Compose writes the '#'
  // again, while "a" has none.
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

bool IsSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

Parts Parse(std::string_view s) {
  Parts p;
  // The fragment comes off first, since it may itself hold a '?', and the query next, so that a
  // ':' or "//" in either is not taken for a scheme or an authority.
  if (const size_t hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (const size_t q = s.find('?'); q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ':' && i > 0) {
      p.scheme = s.substr(0, i);
      s = s.substr(i + 1);
      break;
    }
    // A character that no scheme may hold ends the search, so the colon in "a/b:c" stays in the
    // path.
    if (!IsSchemeChar(s[i], i == 0)) break;
  }
  if (s.substr(0, 2) == "//") {
    s = s.substr(2);
    const size_t slash = s.find('/');
    p.authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  p.path = s;
  return p;
}

std::string RemoveDotSegments(std::string_view in) {
  std::vector<std::string_view> out;
  const bool absolute = !in.empty() && in[0] == '/';
  size_t pos = absolute ? 1 : 0;
  bool trailing = false;
  while (pos <= in.size()) {
    size_t end = in.find('/', pos);
    if (end == std::string_view::npos) end = in.size();
    const std::string_view seg = in.substr(pos, end - pos);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      // With nothing left to remove, ".." is dropped: "/../a" gives "/a".
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    pos = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result.append(out[i]);
  }
  // A final "." or ".." stands for a directory, so "/a/b/.." becomes "/a/".
  if (trailing && !out.empty()) result += '/';
  return result;
}

std::string Compose(const Parts& p, const std::string& path) {
  std::string out;
  if (p.scheme) {
    out.append(*p.scheme);
    out += ':';
  }
  if (p.authority) {
    out += "//";
    out.append(*p.authority);
  }
  out += path;
  if (p.query) {
    out += '?';
    out.append(*p.query);
  }
  if (p.fragment) {
    out += '#';
    out.append(*p.fragment);
  }
  return out;
}

}  // namespace

std::string ResolveUri(std::string_view base, std::string_view reference) {
  const Parts r = Parse(reference);
  if (r.scheme) return Compose(r, RemoveDotSegments(r.path));
  const Parts b = Parse(base);
  Parts t;
  t.scheme = b.scheme;
  t.fragment = r.fragment;
  if (r.authority) {
    t.authority = r.authority;
    t.query = r.query;
    return Compose(t, RemoveDotSegments(r.path));
  }
  t.authority = b.authority;
  if (r.path.empty()) {
    t.query = r.query ? r.query : b.query;
    return Compose(t, std::string(b.path));
  }
  t.query = r.query;
  if (r.path[0] == '/') return Compose(t, RemoveDotSegments(r.path));
  // The last segment of the base path gives way to the reference: "/a/b" with "../c" merges to
  // "/a/../c", which comes out as "/c".
  std::string merged;
  if (b.authority && b.path.empty()) {
    merged = "/";
  } else if (const size_t slash = b.path.rfind('/'); slash != std::string_view::npos) {
    merged = std::string(b.path.substr(0, slash + 1));
  }
  merged.append(r.path);
  return Compose(t, RemoveDotSegments(merged));
}

void SplitFragment(std::string_view uri, std::string_view* without, std::string_view* fragment) {
  const size_t hash = uri.find('#');
  if (hash == std::string_view::npos) {
    *without = uri;
    *fragment = std::string_view();
    return;
  }
  *without = uri.substr(0, hash);
  *fragment = uri.substr(hash + 1);
}

bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // On failure `out` keeps what was decoded up to the bad escape.
    if (i + 2 >= in.size() || hex(in[i + 1]) < 0 || hex(in[i + 2]) < 0) return false;
    out->push_back(static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2])));
    i += 2;
  }
  return true;
}

}  // namespace veyra::jsonschema::internal
