/*
 * Builds wrappers around handlers: one turns an escaping exception into a 500 answer, one handles
 * cross-origin requests, one demands a secret header. Each factory returns a closure holding its
 * settings, which takes the next handler and returns the closure that runs per request. A wrapper
 * ends a request by returning without calling `next`. The exception wrapper copies the
 * cross-origin headers out of the failed response, which works because they are set before the
 * handler runs.
 */
#include "platform/http/middlewares.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/log.h"

namespace veyra::http {
namespace {

// Keep in step with kCorsMethodList: this array decides, that text is what the browser is told.
// OPTIONS is in neither, so an OPTIONS request that is no preflight gets no
// Access-Control-Allow-Origin.
constexpr std::array<std::string_view, 6> kCorsMethods = {"HEAD", "GET",   "POST",
                                                          "PUT",  "PATCH", "DELETE"};
constexpr std::string_view kCorsMethodList = "HEAD, GET, POST, PUT, PATCH, DELETE";

bool CorsMethodAllowed(std::string_view method) {
  std::string upper(method);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return std::find(kCorsMethods.begin(), kCorsMethods.end(), upper) != kCorsMethods.end();
}

bool HasPrefixIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

void ReportPanic(const Request& req, std::string_view what) {
  Log(LogLevel::kError, "http",
      "panic serving " + req.Remote() + ": " + std::string(req.Method()) + " " +
          std::string(req.Target()) + ": " + std::string(what));
}

}  // namespace

Middleware RequireSecret(std::string name, std::string secret) {
  return [name = std::move(name), secret = std::move(secret)](Handler next) -> Handler {
    return [name, secret, next = std::move(next)](Request& req, Response& res) {
      std::string_view given = req.Header(name);
      // CRYPTO_memcmp reads secret.size() bytes from both sides, so the lengths must match first.
      // An empty secret refuses every request; otherwise a missing header, which reads as empty,
      // would match it.
      if (secret.empty() || given.size() != secret.size() ||
          CRYPTO_memcmp(given.data(), secret.data(), secret.size()) != 0) {
        res.WriteHeader(401);
        return;
      }
      req.SetAuthenticated();
      next(req, res);
    };
  };
}

Middleware Recovery(PanicReport report) {
  // Calling an empty std::function throws, here from inside a catch block, so the default is
  // filled in up front.
  if (!report) report = ReportPanic;
  return [report = std::move(report)](Handler next) -> Handler {
    return [report, next = std::move(next)](Request& req, Response& res) {
      try {
        next(req, res);
        return;
      } catch (const std::exception& e) {
        report(req, e.what());
      } catch (...) {
        report(req, "unknown exception");
      }
      // What the handler wrote is dropped; the cross-origin headers stay so that a browser can
      // read the failure.
      std::vector<std::pair<std::string, std::string>> kept;
      // Names and values are copied because Reset clears the fields they live in.
      for (const auto& field : res.Headers()) {
        std::string name(field.name_string());
        if (HasPrefixIgnoringCase(name, "Access-Control-") || HasPrefixIgnoringCase(name, "Vary")) {
          kept.emplace_back(std::move(name), std::string(field.value()));
        }
      }
      // This also puts the status back to 0; otherwise a status the handler had already written
      // would win over the 500.
      res.Reset();
      for (auto& [name, value] : kept) res.Headers().insert(name, value);
      res.SetHeader("Content-Type", "text/plain; charset=utf-8");
      res.WriteHeader(500);
      res.Write("Internal Server Error");
    };
  };
}

Middleware Cors() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      std::string_view origin = req.Header("Origin");
      if (req.Method() == "OPTIONS" && !req.Header("Access-Control-Request-Method").empty()) {
        auto& h = res.Headers();
        h.insert("Vary", "Origin");
        h.insert("Vary", "Access-Control-Request-Method");
        h.insert("Vary", "Access-Control-Request-Headers");
        // A refused method still gets 204, only without the allow headers, and the browser then
        // withholds the real request.
        if (!origin.empty() && CorsMethodAllowed(req.Header("Access-Control-Request-Method"))) {
          res.SetHeader("Access-Control-Allow-Origin", "*");
          res.SetHeader("Access-Control-Allow-Methods", kCorsMethodList);
          std::string_view asked = req.Header("Access-Control-Request-Headers");
          if (!asked.empty()) res.SetHeader("Access-Control-Allow-Headers", asked);
        }
        res.WriteHeader(204);
        return;
      }
      // Added before `next` so that the header is already there if the handler throws.
      res.Headers().insert("Vary", "Origin");
      if (!origin.empty() && CorsMethodAllowed(req.Method())) {
        res.SetHeader("Access-Control-Allow-Origin", "*");
      }
      next(req, res);
    };
  };
}

std::shared_ptr<Router> NewRouter(PanicReport report) {
  auto router = std::make_shared<Router>(Flavor::kMain);
  router->SetStripSlashes(true);
  router->Use(Recovery(std::move(report)));
  router->Use(Cors());
  return router;
}

}  // namespace veyra::http
