/*
 * Turns route patterns into lists of segments at start-up and, for a request, finds the most
 * specific route or mount and runs it behind its middlewares. Handle and Mount store parsed
 * entries in Impl. A request passes from ServeOrAdmit through the serving router's middlewares
 * into Dispatch, where Search walks that router and those mounted below it and keeps the
 * candidates with the highest key. Body limits reuse the search through RouteOf, running no
 * middlewares, and the process-wide `limited_methods` bits let it be skipped. Candidates point
 * into Impl's vectors, so registration must be finished before requests are served.
 */
#include "platform/http/router.h"

#include <re2/re2.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/base/log.h"
#include "platform/http/admission.h"
#include "platform/http/routes.h"

namespace veyra::http {
namespace {

// How strongly a pattern segment claims a path segment; higher wins.
enum Rank : uint8_t { kRest = 0, kParam = 1, kPattern = 2, kLiteral = 3 };

// `rank` decides which of the other fields is filled; a default segment is an empty literal, which
// matches an empty path segment.
struct Segment {
  Rank rank = kLiteral;
  std::string literal;      // kLiteral
  std::string name;         // kParam
  // RE2 objects cannot be copied, so sharing the compiled expression keeps Segment copyable.
  std::shared_ptr<RE2> re;  // kPattern: named groups are the parameters
};

// Without segments and without `rest` it matches the root path alone as a route, and any path as a
// mount prefix.
struct Pattern {
  std::vector<Segment> segments;
  bool rest = false;  // ends in "*"
};

[[noreturn]] void BadPattern(std::string_view pattern, std::string_view why) {
  Log(LogLevel::kError, "http router",
      "bad pattern \"" + std::string(pattern) + "\": " + std::string(why));
  std::abort();
}

// The name goes unquoted into "(?P<name>...)", so a character outside this set could change the
// expression built around it.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Splits on "/" outside braces, so that "{id:[a-z/]+}" stays whole.
std::vector<std::string_view> SplitPattern(std::string_view pattern, std::string_view whole) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '{') ++depth;
    // Checking at each "}" catches "a}{b", whose count is back at zero by the end.
    if (c == '}' && --depth < 0) BadPattern(whole, "unbalanced braces");
    if (c == '/' && depth == 0) {
      out.push_back(pattern.substr(start, i - start));
      start = i + 1;
    }
  }
  if (depth != 0) BadPattern(whole, "unbalanced braces");
  // The last piece is kept even when empty: "a/" gives "a" and "", so the route "/a/" matches the
  // path "/a/" but not "/a".
  out.push_back(pattern.substr(start));
  return out;
}

// Yields a literal for text without braces, a plain parameter for "{name}", and a compiled
// expression for the rest. `whole` serves error messages only.
Segment ParseSegment(std::string_view text, std::string_view whole) {
  Segment seg;
  if (text.find('{') == std::string_view::npos) {
    if (text.find('}') != std::string_view::npos) BadPattern(whole, "unbalanced braces");
    seg.literal = std::string(text);
    return seg;
  }
  // One parameter as the whole segment, without a pattern: the common case, matched without RE2.
  if (text.front() == '{' && text.back() == '}' && text.find(':') == std::string_view::npos &&
      text.find('{', 1) == std::string_view::npos) {
    seg.rank = kParam;
    seg.name = std::string(text.substr(1, text.size() - 2));
    if (!ValidName(seg.name)) BadPattern(whole, "bad parameter name");
    return seg;
  }
  // Mixed text, several parameters and explicit patterns end up here: "v{version}" becomes
  // "v(?P<version>.+)". "{a}{b}" does too, because its second "{" rules out the plain form above.
  std::string re;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('{', i);
    if (open == std::string_view::npos) {
      re += RE2::QuoteMeta(text.substr(i));
      break;
    }
    // Text around parameters is quoted so that it matches literally: in "{name}.json" the dot
    // stands for a dot, not for any character.
    re += RE2::QuoteMeta(text.substr(i, open - i));
    int depth = 0;
    // Counting depth finds the brace that closes the parameter, not one inside its expression: for
    // "{id:[0-9]{2}}" the depth goes 1, 2, 1, 0 and `inner` is "id:[0-9]{2}". SplitPattern has
    // already checked the balance, so a closing brace exists.
    size_t close = open;
    for (; close < text.size(); ++close) {
      if (text[close] == '{') ++depth;
      if (text[close] == '}' && --depth == 0) break;
    }
    std::string_view inner = text.substr(open + 1, close - open - 1);
    // The first colon ends the name and later ones belong to the expression: "{t:\d+:\d+}" has the
    // name "t" and the expression "\d+:\d+". Without a colon, substr takes all of `inner` as the
    // name.
    size_t colon = inner.find(':');
    std::string_view name = inner.substr(0, colon);
    std::string_view expr = colon == std::string_view::npos ? ".+" : inner.substr(colon + 1);
    if (!ValidName(name)) BadPattern(whole, "bad parameter name");
    if (expr.empty()) BadPattern(whole, "empty parameter pattern");
    re += "(?P<" + std::string(name) + ">" + std::string(expr) + ")";
    i = close + 1;
  }
  seg.rank = kPattern;
  // Quiet stops RE2 from logging a bad expression itself; BadPattern reports it below. Two
  // parameters of the same name in one segment fail here too, as RE2 refuses duplicate group
  // names.
  seg.re = std::make_shared<RE2>(re, RE2::Quiet);
  if (!seg.re->ok()) BadPattern(whole, seg.re->error());
  return seg;
}

// The leading slash is optional. Mounts pass `allow_rest` as false, since a mount takes the rest
// of the path anyway.
Pattern ParsePattern(std::string_view pattern, bool allow_rest) {
  std::string_view whole = pattern;
  if (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
  Pattern out;
  if (pattern.empty()) return out;
  auto parts = SplitPattern(pattern, whole);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "*") {
      // "*" is special just as a whole segment; "a*" goes to ParseSegment and becomes a literal.
      if (!allow_rest || i + 1 != parts.size()) BadPattern(whole, "\"*\" only ends a route");
      out.rest = true;
      break;
    }
    out.segments.push_back(ParseSegment(parts[i], whole));
  }
  return out;
}

// The path split into segments, each with its raw and its decoded form.
struct PathSegments {
  // Views into the string given to SplitPath, which must outlive this object. `raw` and `decoded`
  // have the same length and share their indexes.
  std::vector<std::string_view> raw;
  std::vector<std::string> decoded;
  std::string_view path;
};

// "/" and the empty path give no segments, while empty segments inside a path are kept: "/a//b"
// gives "a", "" and "b".
PathSegments SplitPath(std::string_view path) {
  PathSegments out;
  out.path = path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view raw =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    out.raw.push_back(raw);
    // When Unescape yields nothing, the segment is matched as it was sent, so a bad escape does
    // not end the request here.
    out.decoded.push_back(Unescape(raw, false).value_or(std::string(raw)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Matches `pattern` on the segments from `at`. With `whole`, the pattern must take every segment
// (a "*" takes the rest); without, it only needs to be a prefix. Appends ranks and parameters.
bool MatchPattern(const Pattern& pattern, const PathSegments& path, size_t at, bool whole,
                  std::vector<uint8_t>& ranks, PathParams& params) {
  // On a mismatch `ranks` and `params` may already hold entries from earlier segments, so callers
  // hand in copies they can throw away.
  size_t n = path.raw.size();
  // Also keeps the index `at + j` below within the path.
  if (at + pattern.segments.size() > n) return false;
  for (size_t j = 0; j < pattern.segments.size(); ++j) {
    const Segment& seg = pattern.segments[j];
    const std::string& value = path.decoded[at + j];
    switch (seg.rank) {
      case kLiteral:
        if (value != seg.literal) return false;
        break;
      case kParam:
        // So "/things/", whose last segment is empty, does not match "/things/{thing}".
        if (value.empty()) return false;
        params[seg.name] = value;
        break;
      case kPattern: {
        // One more slot than there are groups, because slot 0 holds the whole match.
        int groups = seg.re->NumberOfCapturingGroups();
        std::vector<re2::StringPiece> sub(static_cast<size_t>(groups) + 1);
        if (!seg.re->Match(value, 0, value.size(), RE2::ANCHOR_BOTH, sub.data(), groups + 1)) {
          return false;
        }
        // Values are looked up by group index because unnamed groups in an expression count as
        // well: in "{kind:(a|b)}-{id}" `kind` is group 1 and `id` is group 3.
        for (const auto& [name, index] : seg.re->NamedCapturingGroups()) {
          params[name] = std::string(sub[static_cast<size_t>(index)]);
        }
        break;
      }
      // ParseSegment does not produce this rank; it enters keys through the inserts for "*",
      // mounts and fallbacks.
      case kRest:
        break;
    }
    ranks.push_back(seg.rank);
  }
  size_t used = at + pattern.segments.size();
  if (pattern.rest) {
    std::string_view rest;
    if (used < n) {
      const char* begin = path.raw[used].data();
      rest =
          std::string_view(begin, static_cast<size_t>(path.path.data() + path.path.size() - begin));
    }
    params["*"] = Unescape(rest, false).value_or(std::string(rest));
    // One rank for each segment taken keeps keys for the same path equally long, so that they
    // compare position by position.
    ranks.insert(ranks.end(), n - used, kRest);
    return true;
  }
  return !whole || used == n;
}

// A cheap first look before `MatchPattern`: the segment count and the literal segments, so that
// the ranks and parameters are only copied for routes that may match.
bool MayMatch(const Pattern& pattern, const PathSegments& path, size_t at, bool whole) {
  // Must let through whatever MatchPattern would accept, since a route turned down here is not
  // tried further. Parameters and expressions are not checked, so true means no more than maybe.
  size_t n = path.raw.size();
  size_t used = at + pattern.segments.size();
  if (used > n || (whole && !pattern.rest && used != n)) return false;
  for (size_t j = 0; j < pattern.segments.size(); ++j) {
    const Segment& seg = pattern.segments[j];
    if (seg.rank == kLiteral && path.decoded[at + j] != seg.literal) return false;
  }
  return true;
}

// One method of a pattern. `body_limit` and `too_large` stay empty until SetBodyLimit fills them.
struct RouteEntry {
  std::string method;
  Handler handler;
  std::vector<Middleware> middlewares;
  BodyLimit body_limit;
  Handler too_large;
};

// The methods of the routes with a body limit of their own, in every router of the process, as
// bits: a request head of another method needs no route search before its body is read.
std::atomic<uint32_t> limited_methods{0};

// The listed methods get the bits 1, 2, 4, 8 and 16, and all others share 32. A limit on one of
// those others thus makes the rest of them run the search too, which costs time but does not
// change the answer.
uint32_t MethodBit(std::string_view method) {
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  for (size_t i = 0; i < std::size(kMethods); ++i) {
    if (method == kMethods[i]) return 1u << i;
  }
  return 1u << std::size(kMethods);
}

// Entries registered under the same pattern text. Patterns that differ just in a parameter name,
// such as "/{a}" and "/{b}", form separate groups whose candidates tie.
struct RouteGroup {
  std::string text;
  Pattern pattern;
  std::vector<RouteEntry> entries;
};

// `router` decides the kind: when it is null, `handler` serves the paths. `middlewares` belongs to
// a mounted handler; a mounted router brings its own.
struct MountEntry {
  std::string text;
  Pattern prefix;
  std::shared_ptr<Router> router;  // or
  Handler handler;
  std::vector<Middleware> middlewares;
};

}  // namespace

struct Router::Impl {
  Flavor flavor;
  bool strip_slashes = false;
  std::vector<Middleware> middlewares;
  std::vector<RouteGroup> groups;
  std::vector<MountEntry> mounts;
  Handler not_found;
  Handler method_not_allowed;
};

namespace {

// One way a path can be served. Candidates compare by `key`: the ranks of the path's segments,
// then whether the path was taken without a "*" or mount rest, then whether it is a real route
// (and not the not-found answer of a router whose prefix matched).
struct Candidate {
  std::vector<uint8_t> key;
  std::vector<const Router::Impl*> routers;  // from the root to the owner
  // With both `group` and `mount` null, the candidate is the not-found answer of the last router
  // in `routers`.
  const RouteGroup* group = nullptr;
  const MountEntry* mount = nullptr;  // a mounted handler
  PathParams params;
};

// Ties are kept because the method is not looked at yet: two modules may register "/a" for
// different methods. `path` is a reference and must outlive the search.
struct Search {
  const PathSegments& path;
  std::vector<Candidate> best;  // every candidate with the highest key, in registration order

  // The candidates in `best` have equal keys, so comparing with the first is enough. A lower key
  // is dropped, a higher one empties the list, and an equal one joins at the end.
  void Offer(Candidate c) {
    if (!best.empty()) {
      if (c.key < best.front().key) return;
      if (best.front().key < c.key) best.clear();
    }
    best.push_back(std::move(c));
  }

  // Walks the router and its mounts depth first. `ranks` and `params` describe the path up to
  // `at`, with one rank per segment, and `routers` is restored before returning.
  void Collect(const Router::Impl& router, size_t at, std::vector<uint8_t>& ranks,
               PathParams& params, std::vector<const Router::Impl*>& routers) {
    size_t n = path.raw.size();
    routers.push_back(&router);
    {
      Candidate fallback{.key = ranks, .routers = routers, .params = params};
      fallback.key.insert(fallback.key.end(), n - at, kRest);
      fallback.key.push_back(0);
      fallback.key.push_back(0);
      Offer(std::move(fallback));
    }
    for (const RouteGroup& group : router.groups) {
      if (!MayMatch(group.pattern, path, at, true)) continue;
      // Each route starts from its own copy, so that what one match appends does not leak into the
      // next.
      std::vector<uint8_t> key = ranks;
      PathParams p = params;
      if (!MatchPattern(group.pattern, path, at, true, key, p)) continue;
      key.push_back(group.pattern.rest ? 0 : 1);
      key.push_back(1);
      Offer(Candidate{.key = std::move(key), .routers = routers, .group = &group, .params = p});
    }
    for (const MountEntry& mount : router.mounts) {
      if (!MayMatch(mount.prefix, path, at, false)) continue;
      std::vector<uint8_t> key = ranks;
      PathParams p = params;
      if (!MatchPattern(mount.prefix, path, at, false, key, p)) continue;
      size_t next = at + mount.prefix.segments.size();
      if (mount.router) {
        // The prefix's ranks and parameters are handed down, so a route in the mounted router
        // competes with its whole path and sees the prefix's parameters too.
        Collect(mount.router->GetImpl(), next, key, p, routers);
        continue;
      }
      key.insert(key.end(), n - next, kRest);
      // A path equal to the prefix leaves no rest, so a mounted handler ranks there like a route
      // with that exact pattern.
      key.push_back(next == n ? 1 : 0);
      key.push_back(1);
      Offer(Candidate{.key = std::move(key), .routers = routers, .mount = &mount, .params = p});
    }
    routers.pop_back();
  }
};

}  // namespace

Router::Router(Flavor flavor) : impl_(std::make_unique<Impl>()) { impl_->flavor = flavor; }

// Defined here because destroying the unique_ptr needs the complete Impl.
Router::~Router() = default;

// The serving router's middlewares are run by ServeOrAdmit, those of a mounted router by
// RunBehind.
void Router::Use(Middleware middleware) { impl_->middlewares.push_back(std::move(middleware)); }

// Methods on the same pattern text share one group, which is how Dispatch tells a wrong method
// from an unknown path. A repeated method is appended as well, but FindEntry returns the earlier
// entry.
void Router::Handle(std::string_view method, std::string_view pattern, Handler handler,
                    std::vector<Middleware> middlewares) {
  std::string text(pattern.empty() ? "/" : pattern);
  RouteEntry entry{std::string(method), std::move(handler), std::move(middlewares)};
  for (RouteGroup& group : impl_->groups) {
    if (group.text == text) {
      group.entries.push_back(std::move(entry));
      return;
    }
  }
  RouteGroup group{text, ParsePattern(text, true), {}};
  group.entries.push_back(std::move(entry));
  impl_->groups.push_back(std::move(group));
}

void Router::Get(std::string_view p, Handler h, std::vector<Middleware> m) {
  Handle("GET", p, std::move(h), std::move(m));
}
void Router::Post(std::string_view p, Handler h, std::vector<Middleware> m) {
  Handle("POST", p, std::move(h), std::move(m));
}
void Router::Put(std::string_view p, Handler h, std::vector<Middleware> m) {
  Handle("PUT", p, std::move(h), std::move(m));
}
void Router::Patch(std::string_view p, Handler h, std::vector<Middleware> m) {
  Handle("PATCH", p, std::move(h), std::move(m));
}
void Router::Delete(std::string_view p, Handler h, std::vector<Middleware> m) {
  Handle("DELETE", p, std::move(h), std::move(m));
}
void Router::Any(std::string_view p, Handler h, std::vector<Middleware> m) {
  Handle(kAnyMethod, p, std::move(h), std::move(m));
}

void Router::Mount(std::string_view prefix, std::shared_ptr<Router> router) {
  // An untrimmed "/api/" would parse to "api" and an empty literal, and so miss "/api/x". A lone
  // "/" is kept and parses to no segments.
  std::string_view trimmed = prefix;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  impl_->mounts.push_back(
      MountEntry{std::string(trimmed), ParsePattern(trimmed, false), std::move(router), {}, {}});
}

void Router::Mount(std::string_view prefix, Handler handler, std::vector<Middleware> middlewares) {
  std::string_view trimmed = prefix;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  impl_->mounts.push_back(MountEntry{std::string(trimmed), ParsePattern(trimmed, false), nullptr,
                                     std::move(handler), std::move(middlewares)});
}

void Router::SetBodyLimit(std::string_view method, std::string_view pattern, BodyLimit limit,
                          Handler too_large) {
  // Same default as in Handle, because groups are found by their text. The method must also equal
  // the registered one: a route added with kAnyMethod is not found under "GET".
  std::string text(pattern.empty() ? "/" : pattern);
  for (RouteGroup& group : impl_->groups) {
    if (group.text != text) continue;
    for (RouteEntry& e : group.entries) {
      if (e.method != method) continue;
      // A route for any method sets all bits, as any request may reach it. Bits are added and not
      // cleared, so they outlast the router that set them.
      limited_methods.fetch_or(method == kAnyMethod ? ~0u : MethodBit(method),
                               std::memory_order_relaxed);
      e.body_limit = std::move(limit);
      e.too_large = std::move(too_large);
      return;
    }
  }
  BadPattern(text, "no route for " + std::string(method) + " to limit");
}

void Router::SetNotFound(Handler handler) { impl_->not_found = std::move(handler); }
void Router::SetMethodNotAllowed(Handler handler) {
  impl_->method_not_allowed = std::move(handler);
}
void Router::SetStripSlashes(bool strip) { impl_->strip_slashes = strip; }

namespace {

void DefaultNotFound(Flavor flavor, Request& req, Response& res) {
  if (flavor == Flavor::kMain) {
    WriteError(res, "404 page not found", 404);
  } else if (req.Method() == "HEAD") {
    res.WriteHeader(404);
  } else {
    WriteJson(req, res, 404, nlohmann::ordered_json{{"message", "Not Found"}});
  }
}

void DefaultMethodNotAllowed(Flavor flavor, Request& req, Response& res) {
  if (flavor == Flavor::kMain || req.Method() == "HEAD") {
    res.WriteHeader(405);
  } else {
    WriteJson(req, res, 405, nlohmann::ordered_json{{"message", "Method Not Allowed"}});
  }
}

// An exact method wins over kAnyMethod whatever their order. Null means the path is known but not
// for this method.
const RouteEntry* FindEntry(const RouteGroup& group, std::string_view method) {
  const RouteEntry* any = nullptr;
  for (const RouteEntry& e : group.entries) {
    if (e.method == method) return &e;
    if (e.method == kAnyMethod && any == nullptr) any = &e;
  }
  return any;
}

// Runs `last` behind the middlewares of the routers below the root on the way to the match.
// The chain is built from the inside out without copying the middlewares themselves.
void RunBehind(const Candidate& c, const std::vector<Middleware>& extra, Handler last, Request& req,
               Response& res) {
  Handler handler = Chain(extra, std::move(last));
  // Index 0 is the serving router, whose middlewares already surround Dispatch. For the routers
  // root, a, b the loop wraps b and then a, so a runs outermost.
  for (size_t i = c.routers.size(); i-- > 1;) {
    handler = Chain(c.routers[i]->middlewares, std::move(handler));
  }
  handler(req, res);
}

// With `reached` set, the handler of a route or mount is replaced by one that sets it.
void Dispatch(const Router::Impl& root, Request& req, Response& res, bool* reached = nullptr) {
  // The not-found and method-not-allowed handlers below bypass this, so they write their answer
  // even when `reached` is set and leave it false.
  auto target = [reached](const Handler& handler) -> Handler {
    if (reached == nullptr) return handler;
    return [reached](Request&, Response&) { *reached = true; };
  };
  PathSegments path = SplitPath(req.RoutingPath());
  Search search{path, {}};
  std::vector<uint8_t> ranks;
  PathParams params;
  std::vector<const Router::Impl*> routers;
  search.Collect(root, 0, ranks, params, routers);

  std::string_view method = req.Method();
  const Candidate* route_without_method = nullptr;
  // The first tied candidate that can take the method wins, and a mounted handler takes any. If
  // "/a" is registered for GET and, in a mounted router, for POST, a POST passes over the first
  // and reaches the second.
  for (const Candidate& c : search.best) {
    if (c.mount != nullptr) {
      // Set before RunBehind, so that middlewares of mounted routers and of the route can read the
      // parameters. The serving router's own have already started by then.
      req.SetParams(c.params);
      RunBehind(c, c.mount->middlewares, target(c.mount->handler), req, res);
      return;
    }
    // A fallback's key ends in 0 and a route's in 1, so fallbacks tie with nothing but other
    // fallbacks.
    if (c.group == nullptr) continue;
    if (const RouteEntry* e = FindEntry(*c.group, method)) {
      req.SetParams(c.params);
      RunBehind(c, e->middlewares, target(e->handler), req, res);
      return;
    }
    if (route_without_method == nullptr) route_without_method = &c;
  }
  if (route_without_method != nullptr) {
    const Candidate& c = *route_without_method;
    const Router::Impl& owner = *c.routers.back();
    Handler h = owner.method_not_allowed;
    if (!h)
      h = [flavor = owner.flavor](Request& q, Response& s) {
        DefaultMethodNotAllowed(flavor, q, s);
      };
    req.SetParams(c.params);
    RunBehind(c, {}, std::move(h), req, res);
    return;
  }
  // Only routers whose prefix matched are left: the closest one answers.
  const Candidate& c = search.best.front();
  // A router mounted at "/" ties with its parent here, and the parent, offered first, answers.
  const Router::Impl& owner = *c.routers.back();
  Handler h = owner.not_found;
  if (!h) h = [flavor = owner.flavor](Request& q, Response& s) { DefaultNotFound(flavor, q, s); };
  req.SetParams(c.params);
  RunBehind(c, {}, std::move(h), req, res);
}

}  // namespace

void Router::Serve(Request& req, Response& res) const { ServeOrAdmit(req, res, nullptr); }

bool Router::Admit(Request& head, Response& res) const {
  // Set before the chain runs, so that middlewares can find it on the request.
  head.SetValue(std::string(kBodyPending), true);
  bool reached = false;
  ServeOrAdmit(head, res, &reached);
  return reached;
}

void Router::ServeOrAdmit(Request& req, Response& res, bool* reached) const {
  if (impl_->strip_slashes) {
    const std::string& path = req.Path();
    // Takes off a single slash, so "/a//" is routed as "/a/"; the size check leaves "/" alone.
    if (path.size() > 1 && path.back() == '/') {
      req.SetRoutingPath(path.substr(0, path.size() - 1));
    } else {
      req.SetRoutingPath(path);
    }
  }
  const Impl& impl = *impl_;
  // Routing happens inside the middlewares, so they also run for requests that end in 404 or 405,
  // and one that answers by itself saves the search.
  Chain(impl.middlewares,
        [&impl, reached](Request& q, Response& s) { Dispatch(impl, q, s, reached); })(req, res);
}

namespace {

// The route that dispatching `head` would choose, with its parameters set into `head`; none
// when a mount serves it.
const RouteEntry* RouteOf(const Router::Impl& impl, Request& head) {
  // A copy, because the segments are views into it. The slash rule has to stay the same as in
  // ServeOrAdmit, or the limit could come from another route than the one that serves.
  std::string path = head.Path();
  if (impl.strip_slashes && path.size() > 1 && path.back() == '/') path.pop_back();
  PathSegments segments = SplitPath(path);
  Search search{segments, {}};
  std::vector<uint8_t> ranks;
  PathParams params;
  std::vector<const Router::Impl*> routers;
  search.Collect(impl, 0, ranks, params, routers);
  // Follows the choice made in Dispatch, so the two loops must change together. The entry returned
  // lies in `impl` and stays valid after the search is gone.
  for (const Candidate& c : search.best) {
    if (c.mount != nullptr) return nullptr;
    if (c.group == nullptr) continue;
    const RouteEntry* e = FindEntry(*c.group, head.Method());
    if (e == nullptr) continue;
    head.SetParams(c.params);
    return e;
  }
  return nullptr;
}

// False rules out a limit for the method; true just means that the search is worth running.
bool MayBeLimited(std::string_view method) {
  return (limited_methods.load(std::memory_order_relaxed) & MethodBit(method)) != 0;
}

}  // namespace

std::optional<uint64_t> Router::BodyLimitFor(std::string_view method,
                                             std::string_view target) const {
  if (!MayBeLimited(method)) return std::nullopt;
  Request head(method, target);
  const RouteEntry* e = RouteOf(*impl_, head);
  // No route, a mounted handler and a route without a limit all end the same way.
  if (e == nullptr || !e->body_limit) return std::nullopt;
  return e->body_limit(head);
}

bool Router::AnswerTooLarge(std::string_view method, std::string_view target, Response& res) const {
  if (!MayBeLimited(method)) return false;
  Request head(method, target);
  const RouteEntry* e = RouteOf(*impl_, head);
  if (e == nullptr || !e->too_large) return false;
  // Called directly, without the middlewares on the way to the route. When false is returned,
  // `res` has not been touched.
  e->too_large(head, res);
  return true;
}

namespace {

// `prefix` and `tail` joined by one slash.
std::string JoinPattern(std::string_view prefix, std::string_view tail) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
  // "/api" and "/things" give "/api/things"; "/api" and "/" give "/api/", since the tail loses its
  // slashes.
  return std::string(prefix) + "/" + std::string(tail);
}

// Lists a router's own routes before descending into its mounts. Methods of one pattern appear
// together, at the place where the pattern was first added.
void CollectRoutes(const Router::Impl& router, std::string_view prefix,
                   std::vector<RouteInfo>& out) {
  for (const RouteGroup& group : router.groups) {
    for (const RouteEntry& e : group.entries)
      out.push_back({e.method, JoinPattern(prefix, group.text)});
  }
  for (const MountEntry& mount : router.mounts) {
    std::string below = JoinPattern(prefix, mount.text);
    if (mount.router) {
      CollectRoutes(mount.router->GetImpl(), below, out);
    } else {
      out.push_back({std::string(kAnyMethod), JoinPattern(below, "*")});
    }
  }
}

}  // namespace

std::vector<RouteInfo> ListRoutes(const Router& router) {
  std::vector<RouteInfo> out;
  CollectRoutes(router.GetImpl(), "", out);
  return out;
}

Handler Router::AsHandler(std::shared_ptr<const Router> router) {
  // Going through Serve makes the router a root of its own: it applies its own slash setting and
  // matches the whole path, even when the handler is mounted under a prefix.
  return [router = std::move(router)](Request& req, Response& res) { router->Serve(req, res); };
}

}  // namespace veyra::http
