#include "common/rest/middleware.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/utils/clock.h"
#include "platform/http/request.h"

namespace veyra::rest {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A password reset link carries its token in the path: the segment after "/password-forgotten/",
// found in the decoded path so that escapes do not hide it, is masked up to the next slash as
// sent.
void MaskResetToken(std::string& path) {
  constexpr std::string_view kResetPath = "/password-forgotten/";
  std::string decoded;
  std::vector<size_t> at_raw;  // where each decoded character starts in `path`
  for (size_t i = 0; i < path.size(); ++i) {
    at_raw.push_back(i);
    if (path[i] == '%' && i + 2 < path.size() && HexValue(path[i + 1]) >= 0 &&
        HexValue(path[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2])));
      i += 2;
    } else {
      decoded.push_back(path[i]);
    }
  }
  size_t found = decoded.find(kResetPath);
  if (found == std::string::npos || found + kResetPath.size() >= decoded.size()) return;
  size_t start = at_raw[found + kResetPath.size()];
  size_t end = path.find('/', start);
  if (end == std::string::npos) end = path.size();
  path.replace(start, end - start, "REDACTED");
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
