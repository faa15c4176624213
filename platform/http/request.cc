/*
 * Turns a raw HTTP message into what handlers read: path, decoded query, headers and body. Both
 * constructors that take a request end in SplitTarget, which derives the path, the raw query, the
 * routing path and the query map from the target; the lookups then only search those results. The
 * path stays encoded, while query keys and values go through Unescape. Bodies come from memory or
 * from an unnamed file, and ReadBody hides which.
 */
#include "platform/http/request.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/verb.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace veyra::http {
namespace {

// -1 marks a character that is no hex digit, which Unescape takes as a malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> Unescape(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%2F" has size 3 and passes at i = 0 (2 < 3), "%2"
      // has size 2 and fails.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F", hi is 2 and lo is 15, giving 47, the character "/".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Consumes the text pair by pair from the front. "a=1&b&a=2" gives a the values "1" and "2", and b
// one empty value. A dropped pair does not stop the pairs after it.
Query ParseQuery(std::string_view raw_query) {
  Query query;
  while (!raw_query.empty()) {
    std::string_view pair = raw_query;
    size_t amp = raw_query.find('&');
    if (amp == std::string_view::npos) {
      raw_query = {};
    } else {
      pair = raw_query.substr(0, amp);
      raw_query.remove_prefix(amp + 1);
    }
    // A ";" separator is ambiguous between parsers (and a known smuggling vector): drop the pair.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view key = pair;
    std::string_view value;
    // Only the first "=" splits, so "a=1=2" has the key "a" and the value "1=2".
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = Unescape(key, true);
    auto v = Unescape(value, true);
    if (!k || !v) continue;
    query[*k].push_back(std::move(*v));
  }
  return query;
}

Result<std::shared_ptr<BodyFile>> BodyFile::Create(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path base =
      dir.empty() ? std::filesystem::temp_directory_path(ec) : std::filesystem::path(dir);
  if (ec) return Fail("http: no temporary directory: " + ec.message());
  std::string path = (base / "body-XXXXXX").string();
  // Replaces the X's in `path` with the name it picked, so the unlink below removes exactly this
  // file. The open descriptor keeps the contents reachable until the destructor closes it.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Fail(std::string("http: cannot create a body file: ") + std::strerror(errno));
  ::unlink(path.c_str());
  // The constructor is private, so std::make_shared cannot call it.
  return std::shared_ptr<BodyFile>(new BodyFile(fd));
}

BodyFile::~BodyFile() { ::close(fd_); }

Status BodyFile::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    // Writes at size_, the end of what is stored. A short write advances size_ and goes round
    // again; after a failure, size_ still counts the bytes that got in.
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(std::string("http: cannot write a body file: ") + std::strerror(errno));
    size_ += static_cast<uint64_t>(n);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<size_t> BodyFile::ReadAt(uint64_t offset, std::span<char> buffer) const {
  while (true) {
    ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("http: cannot read a body file: ") + std::strerror(errno));
    return static_cast<size_t>(n);
  }
}

BodyReader Request::ReadBody() const {
  // The position lives in the closure: each ReadBody call starts at 0, and a copied reader goes on
  // separately from its own offset. A failed file read leaves the offset where it was, so the same
  // bytes can be asked for again.
  return [this, offset = uint64_t{0}](std::span<char> buffer) mutable -> Result<size_t> {
    if (body_file_) {
      auto n = body_file_->ReadAt(offset, buffer);
      if (n) offset += *n;
      return n;
    }
    std::string_view rest = std::string_view(message_.body()).substr(offset);
    size_t n = std::min(buffer.size(), rest.size());
    std::memcpy(buffer.data(), rest.data(), n);
    offset += n;
    return n;
  };
}

Request::Request(Message message, std::string remote, Context ctx)
    : message_(std::move(message)), remote_(std::move(remote)), ctx_(std::move(ctx)) {
  SplitTarget();
}

Request::Request(std::string_view method, std::string_view target, std::string body) {
  message_.method_string({method.data(), method.size()});
  message_.target({target.data(), target.size()});
  message_.version(11);
  message_.body() = std::move(body);
  // Works out the Content-Length from the body, so the body has to be set first.
  message_.prepare_payload();
  SplitTarget();
}

void Request::SplitTarget() {
  std::string_view target = Target();
  // The absolute form ("http://host/path") names the path after the authority.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t authority = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  size_t q = target.find('?');
  if (q == std::string_view::npos) {
    path_ = std::string(target);
    raw_query_.clear();
  } else {
    path_ = std::string(target.substr(0, q));
    raw_query_ = std::string(target.substr(q + 1));
  }
  if (path_.empty() || path_[0] != '/') path_.insert(path_.begin(), '/');
  routing_path_ = path_;
  query_ = ParseQuery(raw_query_);
}

std::string Request::QueryValue(std::string_view key) const {
  auto it = query_.find(key);
  if (it == query_.end() || it->second.empty()) return {};
  return it->second.front();
}

// The view points into the message and is valid only while that field stays in place.
std::string_view Request::Header(std::string_view name) const {
  auto it = message_.find(boost::beast::string_view(name.data(), name.size()));
  if (it == message_.end()) return {};
  auto v = it->value();
  return {v.data(), v.size()};
}

std::string Request::Param(std::string_view name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

}  // namespace veyra::http
