#include "common/rest/middleware.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/utils/clock.h"
#include "platform/http/admission.h"
#include "platform/http/request.h"

namespace veyra::rest {
namespace {

// A password reset link carries its token in the path, in the segment after
// "/password-forgotten/". The segments are compared decoded, so that escapes do not hide the
// token; a segment that holds the marker and more behind an escaped slash is masked whole.
void MaskResetToken(std::string& path) {
  constexpr std::string_view kMarker = "/password-forgotten";
  std::string out;
  bool after_marker = false;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    std::string_view raw(path.data() + begin, end - begin);
    std::string decoded = "/" + http::Unescape(raw, false).value_or(std::string(raw));
    bool hides_token = decoded.find(std::string(kMarker) + "/") != std::string::npos &&
                       !decoded.ends_with(std::string(kMarker) + "/");
    if (begin > 0) out.push_back('/');
    out.append((after_marker && !raw.empty()) || hides_token ? std::string_view("REDACTED") : raw);
    after_marker = decoded.ends_with(kMarker);
    begin = end + 1;
  }
  path = std::move(out);
}

// The values of the query parameters that carry tokens are masked.
void MaskQueryTokens(std::string& query) {
  constexpr std::string_view kSecret[] = {"access_token", "token", "refresh_token"};
  std::string out;
  size_t begin = 0;
  while (begin <= query.size()) {
    size_t end = query.find('&', begin);
    if (end == std::string::npos) end = query.size();
    std::string_view pair(query.data() + begin, end - begin);
    size_t eq = pair.find('=');
    if (begin > 0) out.push_back('&');
    std::optional<std::string> key =
        eq == std::string_view::npos ? std::nullopt : http::Unescape(pair.substr(0, eq), true);
    if (key && std::find(std::begin(kSecret), std::end(kSecret), *key) != std::end(kSecret)) {
      out.append(pair.substr(0, eq + 1)).append("REDACTED");
    } else {
      out.append(pair);
    }
    begin = end + 1;
  }
  query = std::move(out);
}

// The request target as sent, without the secrets it may carry.
std::string MaskSecrets(std::string_view target) {
  size_t mark = target.find('?');
  std::string path(target.substr(0, mark));
  MaskResetToken(path);
  if (mark == std::string_view::npos) return path;
  std::string query(target.substr(mark + 1));
  MaskQueryTokens(query);
  return path + "?" + query;
}

}  // namespace

http::Middleware Middleware(const boot::Logger& logger) {
  return [logger](http::Handler next) -> http::Handler {
    return [logger, next = std::move(next)](http::Request& req, http::Response& res) {
      utils::TimePoint start = utils::Now();
      next(req, res);
      // A head let in before its body is read is logged once, when it is served with its body.
      if (http::BodyPending(req) && !res.Written()) return;
      if (!logger.Enabled(boot::Level::kDebug)) return;
      logger.Debug(
          "REST request",
          {boot::F("method", req.Method()), boot::F("uri", MaskSecrets(req.Target())),
           boot::F("status", res.Status()), boot::F("remote", req.Remote()),
           boot::F("latency", std::chrono::duration_cast<Duration>(utils::Now() - start))});
    };
  };
}

http::PanicReport LogPanics(const boot::Logger& logger) {
  return [logger](const http::Request& req, std::string_view what) {
    logger.Error("internal error raised in router",
                 {boot::F("method", req.Method()), boot::F("uri", MaskSecrets(req.Target())),
                  boot::F("error", what)});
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
