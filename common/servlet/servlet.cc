/*
 * Builds the HTTP handler for a serving mode, refusing to build one for a file tree that has no
 * index page at its top. New picks the mode, checks the tree where there is one, and wraps the
 * handler from Local or Remote in a router that admits GET only. On each request the rewrite runs
 * first, on the still escaped path. The result is then unescaped and either looked up in the tree
 * or cleaned, escaped again and appended to the remote address.
 */
#include "common/servlet/servlet.h"

#include <memory>
#include <string>
#include <utility>

#include "common/servlet/file_server.h"
#include "platform/http/router.h"
#include "platform/httpclient/client.h"
#include "platform/url/url.h"

namespace veyra::servlet {
namespace {

using boot::F;

// Hop-by-hop and framing headers describe the other server's connection, not this answer.
bool CopiedHeader(std::string_view name) {
  // The comparison is exact, so names have to arrive in lower case.
  return name != "connection" && name != "keep-alive" && name != "transfer-encoding" &&
         name != "content-length" && name != "upgrade" && name != "proxy-connection" &&
         name != "te" && name != "trailer";
}

// The path to append to the remote address: decoded, cleaned so that ".." never climbs above
// the address, and escaped again segment by segment; a trailing slash is kept.
std::optional<std::string> RemotePath(std::string_view raw) {
  // An empty path, which a rewrite can produce, stays empty so that the caller fetches the base
  // address exactly as configured.
  if (raw.empty()) return std::string();
  // Decoding comes before cleaning, so that dots written as "%2e%2e" are resolved like plain ones.
  auto decoded = http::Unescape(raw, false);
  if (!decoded) return std::nullopt;
  std::string clean = CleanPath(*decoded);
  std::string out;
  // The cleaned path starts with a slash, so the first segment begins at 1. For "/a/b" the loop
  // takes "a" (1 to 2), then "b" (3 to 4), and ends with i at 5.
  size_t i = 1;
  while (i <= clean.size()) {
    size_t slash = clean.find('/', i);
    if (slash == std::string::npos) slash = clean.size();
    if (slash > i) out += "/" + url::PathEscape(std::string_view(clean).substr(i, slash - i));
    i = slash + 1;
  }
  // CleanPath drops a trailing slash, so the decoded text has to be asked: "/a/b/" leaves the loop
  // as "/a/b" and gets its slash back here.
  if (decoded->ends_with('/') && clean != "/") out += '/';
  if (out.empty()) out = "/";
  return out;
}

// Passes on only the path and the time limit; the query and the client's headers are not
// forwarded. A status sent by the remote server, such as 404, goes through unchanged, while a
// failed fetch becomes 502.
http::Handler Remote(std::string base, Rewrite rewrite, boot::Logger logger, Options options) {
  return [base = std::move(base), rewrite = std::move(rewrite), logger = std::move(logger),
          options](http::Request& req, http::Response& res) {
    std::string path = req.Path();
    if (rewrite) rewrite(path);
    auto remote_path = RemotePath(path);
    if (!remote_path) {
      http::WriteError(res, "400 Bad Request", 400);
      return;
    }
    httpclient::Request out;
    if (remote_path->empty()) {
      out.url = base;
    } else {
      // The appended path brings its own leading slash, so those ending the base are dropped to
      // avoid a double one.
      std::string_view trimmed = base;
      while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
      out.url = std::string(trimmed) + *remote_path;
    }
    out.timeout = options.remote_timeout;
    auto answer = httpclient::Do(out);
    if (!answer) {
      // The other server is gone: say so rather than hand out an empty page as a success.
      logger.Warn("remote request failed in servlet", {F("error", answer.error())});
      res.WriteHeader(502);
      return;
    }
    for (const auto& [name, value] : answer->headers) {
      // Headers already set on the response win over the remote ones.
      if (CopiedHeader(name) && res.Headers().find(name) == res.Headers().end()) {
        res.SetHeader(name, value);
      }
    }
    res.WriteHeader(answer->status);
    res.Write(answer->body);
  };
}

// Unescapes the path once, before the lookup; a malformed escape is answered with 400 without
// touching the tree.
http::Handler Local(std::shared_ptr<const FileTree> tree, Rewrite rewrite) {
  return [tree = std::move(tree), rewrite = std::move(rewrite)](http::Request& req,
                                                                http::Response& res) {
    std::string path = req.Path();
    if (rewrite) rewrite(path);
    auto decoded = http::Unescape(path, false);
    if (!decoded) {
      http::WriteError(res, "400 Bad Request", 400);
      return;
    }
    ServeTree(*tree, *decoded, req, res);
  };
}

// The handler inside a router of its own: GET for every path, slashes stripped for routing.
http::Handler Wrap(http::Handler handler) {
  auto router = std::make_shared<http::Router>();
  router->SetStripSlashes(true);
  router->Get("/*", std::move(handler));
  return http::Router::AsHandler(router);
}

// Runs once, when the handler is built. `where` only serves the messages: "public" gives "open
// public/index.html: no such file or directory". Errors other than a missing file are returned
// unchanged.
Status CheckIndex(const FileTree& tree, std::string_view where, const boot::Logger& logger) {
  std::string buffer;
  auto index = tree.Read("/index.html", buffer);
  if (index) return Ok();
  logger.Error("no serving directory. index.html is missing", {F("path", where)});
  if (index.error().Is(kErrNotExist)) {
    return Fail(
        Error::New("open " + std::string(where) + "/index.html: no such file or directory"));
  }
  return Fail(index.error());
}

}  // namespace

// Mode names must match exactly. An empty optional inside a successful result means "serve
// nothing", which callers must tell apart from a failure.
Result<std::optional<http::Handler>> New(std::string_view serving, std::string_view serve_dir,
                                         const FileSet& builtin, Rewrite rewrite,
                                         const boot::Logger& logger, Options options) {
  if (serving == "none") {
    logger.Info("explicitly not serving");
    return std::optional<http::Handler>();
  }
  if (serving == "internal") {
    logger.Debug("internal serving.");
    std::shared_ptr<const FileTree> tree = EmbeddedTree(builtin);
    // The check has to come before the tree is moved into the handler.
    if (auto st = CheckIndex(*tree, "public", logger); !st) return Fail(st.error());
    return std::optional<http::Handler>(Wrap(Local(std::move(tree), std::move(rewrite))));
  }
  if (serving == "external") {
    logger.Debug("external path. trying to serve", {F("path", serve_dir)});
    std::shared_ptr<const FileTree> tree = DiskTree(std::string(serve_dir));
    if (auto st = CheckIndex(*tree, serve_dir, logger); !st) return Fail(st.error());
    return std::optional<http::Handler>(Wrap(Local(std::move(tree), std::move(rewrite))));
  }
  if (serving == "remote") {
    logger.Debug("remote server. trying to access", {F("path", serve_dir)});
    // The remote server is not contacted here, so an unreachable address shows only later, as a
    // 502 per request.
    return std::optional<http::Handler>(
        Wrap(Remote(std::string(serve_dir), std::move(rewrite), logger, options)));
  }
  logger.Error("configured serving type unknown", {F("value", serving)});
  return Fail(Error::New("configured serve type not understood: " + std::string(serving)));
}

}  // namespace veyra::servlet
