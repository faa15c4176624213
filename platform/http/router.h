// The request router.
//
// Patterns are paths of segments: a literal ("things"), a parameter ("{thing}", one non-empty
// segment), a parameter with an RE2 pattern that the whole segment must match ("{id:\d+}"),
// literal text around one parameter ("v{version}"), and a final "*" that takes the rest of the
// path, also nothing (its value is the parameter "*"). Routers mount other routers and plain
// handlers under a prefix, which may hold parameters too.
//
// Matching looks at every route of the router and of everything mounted below it and takes the
// most specific: segment by segment from the left a literal beats a parameter with a pattern,
// which beats a plain parameter, which beats the rest taken by "*" or by a mount. So a module may
// claim "/api/v4/things/{thing}/properties" while another module is mounted at "/api/v4/things",
// and a mounted router claims every path below its prefix that nothing more specific claims (it
// answers its own 404 there). On equal terms the route registered first wins. The method is
// looked at after the path: the most specific path without the request's method answers 405,
// even when a less specific route would take the method. HEAD is a method of its own.
//
// Segments are split on the encoded path and decoded afterwards: "%2F" stays inside its segment.
// A router that strips slashes routes "/a/b/" as "/a/b"; handlers still see the path as sent.
// The setting counts for the router that serves the request, whatever routers below it say.
//
// The middlewares of every router on the way to the match run outside in, then those of the
// route. The router's not-found and method-not-allowed answers run behind the middlewares of
// the router that owns the closest match.
//
// Routes are added during start-up, before the router serves; serving only reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"

namespace veyra::http {

enum class Flavor {
  // 404 "404 page not found" as text, 405 with an empty body.
  kMain,
  // 404 {"message":"Not Found"} and 405 {"message":"Method Not Allowed"} as JSON
  // (HEAD: the status alone).
  kLight,
};

// Any method.
inline constexpr std::string_view kAnyMethod = "*";

// The body limit of one route, chosen from a request's method and target (its head has no
// headers or body yet) before the body is read; none leaves the server's own.
using BodyLimit = std::function<std::optional<uint64_t>(const Request& head)>;

class Router {
 public:
  explicit Router(Flavor flavor = Flavor::kMain);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Appends to the router's middlewares.
  void Use(Middleware middleware);
  // Routes `method` (or kAnyMethod) on `pattern` to `handler` behind `middlewares`. A malformed
  // pattern is a programming error: it is reported on standard error and the process aborts.
  void Handle(std::string_view method, std::string_view pattern, Handler handler,
              std::vector<Middleware> middlewares = {});
  void Get(std::string_view pattern, Handler h, std::vector<Middleware> m = {});
  void Post(std::string_view pattern, Handler h, std::vector<Middleware> m = {});
  void Put(std::string_view pattern, Handler h, std::vector<Middleware> m = {});
  void Patch(std::string_view pattern, Handler h, std::vector<Middleware> m = {});
  void Delete(std::string_view pattern, Handler h, std::vector<Middleware> m = {});
  void Any(std::string_view pattern, Handler h, std::vector<Middleware> m = {});

  // Routes every path below `prefix` through `router` (its patterns are relative to the prefix).
  void Mount(std::string_view prefix, std::shared_ptr<Router> router);
  // Sends every path below `prefix`, with any method, to `handler` (the path unchanged).
  void Mount(std::string_view prefix, Handler handler, std::vector<Middleware> middlewares = {});

  // Gives the route of `method` on `pattern`, added before, a body limit of its own in place of
  // the server's (uploads may need more than other requests). `too_large`, when given, writes
  // the answer to a body past that limit that the server sends before the handler runs, so that
  // it comes in the route's own error form (it gets the request's method and target only). A
  // route that does not exist is a programming error, reported as a malformed pattern is.
  void SetBodyLimit(std::string_view method, std::string_view pattern, BodyLimit limit,
                    Handler too_large = nullptr);
  // The body limit of the route that would serve `method` on `target`, when it has one of its
  // own. Cheap for a method for which no router of the process has set one.
  std::optional<uint64_t> BodyLimitFor(std::string_view method, std::string_view target) const;
  // Writes that route's own answer to a body past its limit into `res`; false when it has none.
  bool AnswerTooLarge(std::string_view method, std::string_view target, Response& res) const;

  void SetNotFound(Handler handler);
  void SetMethodNotAllowed(Handler handler);
  // Route "/a/" as "/a" (for routing only).
  void SetStripSlashes(bool strip);

  // Serves a request: this router's middlewares, then the match.
  void Serve(Request& req, Response& res) const;
  // Lets in a request whose body is not read yet: runs the middlewares on the way to the route
  // that would serve it (the guards that ask for a login among them) with the route's handler
  // left out. True when the handler would run; otherwise `res` holds the answer (a refusal, or
  // the router's 404 or 405).
  bool Admit(Request& head, Response& res) const;
  // `Serve` as a handler that keeps the router alive.
  static Handler AsHandler(std::shared_ptr<const Router> router);

  struct Impl;
  const Impl& GetImpl() const { return *impl_; }

 private:
  void ServeOrAdmit(Request& req, Response& res, bool* reached) const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace veyra::http
