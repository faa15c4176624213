// What a handler learns about a request.
//
// The path is kept as the client encoded it: routing splits it into segments before decoding
// them, so an escaped "/" ("%2F") stays inside its segment. Path parameters and query values are
// decoded. Values that middlewares hand to later handlers travel in the request's value table
// ("GrantedAuthorization", "ids", ...).
#pragma once

#include <any>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/context/context.h"

namespace veyra::http {

using Fields = boost::beast::http::fields;
using Message = boost::beast::http::request<boost::beast::http::string_body>;

// A parsed query: every key with its values in the order of the query.
using Query = std::map<std::string, std::vector<std::string>, std::less<>>;
// Path parameters by name, decoded.
using PathParams = std::map<std::string, std::string, std::less<>>;

// Decodes "%XX" escapes; with `plus_as_space` also "+" (the query form). Empty on a malformed
// escape.
std::optional<std::string> Unescape(std::string_view text, bool plus_as_space);

// Parses a query text ("a=1&b&a=2"): keys without "=" get the empty value; pairs with a
// malformed escape or a ";" are dropped.
Query ParseQuery(std::string_view raw_query);

// A request body kept in a file rather than in memory (large forms, see ServerOptions). The file
// has no name: it goes with the last holder of this.
class BodyFile {
 public:
  // A new, empty file in `dir` (empty: the system's temporary directory).
  static Result<std::shared_ptr<BodyFile>> Create(const std::string& dir);
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile();

  uint64_t Size() const { return size_; }
  Status Append(std::string_view bytes);
  // Up to `buffer.size()` bytes from `offset`; 0 at the end.
  Result<size_t> ReadAt(uint64_t offset, std::span<char> buffer) const;

 private:
  explicit BodyFile(int fd) : fd_(fd) {}
  int fd_;
  uint64_t size_ = 0;
};

// Reads a body from its start: fills the buffer with its next bytes and returns how many; 0 at its
// end.
using BodyReader = std::function<Result<size_t>(std::span<char> buffer)>;

class Request {
 public:
  Request() = default;
  // A request as the server builds it from what it read.
  Request(Message message, std::string remote, Context ctx);
  // A request for tests and internal dispatch.
  Request(std::string_view method, std::string_view target, std::string body = {});

  std::string_view Method() const {
    auto m = message_.method_string();
    return {m.data(), m.size()};
  }
  // The target exactly as the client sent it: path and query.
  std::string_view Target() const {
    auto t = message_.target();
    return {t.data(), t.size()};
  }
  // The path part of the target, still encoded.
  const std::string& Path() const { return path_; }
  // The query part of the target without "?", still encoded.
  const std::string& RawQuery() const { return raw_query_; }
  const Query& QueryValues() const { return query_; }
  // The first value of a query key; empty when absent.
  std::string QueryValue(std::string_view key) const;
  bool HasQuery(std::string_view key) const { return query_.find(key) != query_.end(); }

  const Fields& Headers() const { return message_.base(); }
  Fields& Headers() { return message_.base(); }
  // The first value of a header; empty when absent.
  std::string_view Header(std::string_view name) const;
  // The body held in memory; empty when it is in a file (`BodyInFile`).
  const std::string& Body() const { return message_.body(); }
  const std::shared_ptr<const BodyFile>& BodyInFile() const { return body_file_; }
  void SetBodyFile(std::shared_ptr<const BodyFile> file) { body_file_ = std::move(file); }
  uint64_t BodySize() const { return body_file_ ? body_file_->Size() : message_.body().size(); }
  // Reads the body wherever it is; the request must outlive the reader.
  BodyReader ReadBody() const;
  bool KeepAlive() const { return message_.keep_alive(); }
  const Message& Raw() const { return message_; }

  // The peer as "address:port".
  const std::string& Remote() const { return remote_; }
  void SetRemote(std::string remote) { remote_ = std::move(remote); }

  // Ends when the server closes the connection for good (hard close) or the request is done.
  const Context& Ctx() const { return ctx_; }
  void SetCtx(Context ctx) { ctx_ = std::move(ctx); }

  const PathParams& Params() const { return params_; }
  // A path parameter; empty when the route has none of that name.
  std::string Param(std::string_view name) const;
  void SetParams(PathParams params) { params_ = std::move(params); }

  // Values for later handlers. A value is stored as given; `Value<T>` is null when the key is
  // absent or holds another type.
  template <typename T>
  void SetValue(std::string key, T value) {
    values_[std::move(key)] = std::move(value);
  }
  template <typename T>
  const T* Value(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  bool HasValue(std::string_view key) const { return values_.find(key) != values_.end(); }

  // Set by the middleware that found out who the caller is (a login, a token, the internal
  // secret). A request let in without it takes only a small body (ServerOptions::admit).
  void SetAuthenticated() { authenticated_ = true; }
  bool Authenticated() const { return authenticated_; }

  // The path the router matches: the path, less a trailing slash when the router strips them.
  const std::string& RoutingPath() const { return routing_path_; }
  void SetRoutingPath(std::string path) { routing_path_ = std::move(path); }

 private:
  void SplitTarget();

  Message message_;
  std::shared_ptr<const BodyFile> body_file_;
  std::string path_;
  std::string raw_query_;
  std::string routing_path_;
  Query query_;
  PathParams params_;
  std::string remote_;
  Context ctx_ = Context::Background();
  std::map<std::string, std::any, std::less<>> values_;
  bool authenticated_ = false;
};

}  // namespace veyra::http
