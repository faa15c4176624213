#include "common/rest/middleware.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/utils/clock.h"

namespace veyra::rest {
namespace {

// A password reset link carries its token in the path; the log never shows it.
std::string MaskSecrets(std::string_view uri) {
  constexpr std::string_view kResetPath = "/password-forgotten/";
  std::string out(uri);
  size_t query = out.find('?');
  size_t at = out.find(kResetPath);
  if (at == std::string::npos || (query != std::string::npos && at > query)) return out;
  size_t start = at + kResetPath.size();
  size_t end = out.find_first_of("/?", start);
  if (end == std::string::npos) end = out.size();
  if (end > start) out.replace(start, end - start, "REDACTED");
  return out;
}

}  // namespace

http::Middleware Middleware(const boot::Logger& logger) {
  return [logger](http::Handler next) -> http::Handler {
    return [logger, next = std::move(next)](http::Request& req, http::Response& res) {
      utils::TimePoint start = utils::Now();
      next(req, res);
      if (!logger.Enabled(boot::Level::kDebug)) return;
      logger.Debug(
          "REST request",
          {boot::F("method", req.Method()), boot::F("uri", MaskSecrets(req.Target())),
           boot::F("status", res.Status()), boot::F("remote", req.Remote()),
           boot::F("latency", std::chrono::duration_cast<Duration>(utils::Now() - start))});
    };
  };
}

http::Handler ItemsMiddleware(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& res) {
    std::vector<std::string> ids;
    const http::Query& query = req.QueryValues();
    for (const char* key : {"id", "name"}) {
      if (auto it = query.find(key); it != query.end()) {
        ids.insert(ids.end(), it->second.begin(), it->second.end());
      }
    }
    req.SetValue(kIdsKey, std::move(ids));
    next(req, res);
  };
}

}  // namespace veyra::rest
