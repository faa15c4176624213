/*
 * Builds the information document and serves it from a router that also answers the paths around
 * it. NewInfo gathers the values, ToJson shapes them, and NewRouter does that conversion once and
 * shares the constant result with the root handler. A flag or address that changes later therefore
 * shows up only after a new router is built.
 */
#include "module/meta/internal/version/info.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "common/rest/rest_error.h"
#include "platform/http/response.h"

namespace veyra::module::meta::version {

// The members come out in the order they are assigned here, so moving a statement changes the
// answer's text.
nlohmann::ordered_json Info::ToJson() const {
  nlohmann::ordered_json out;
  out["api_version"] = {{"default", Api.Default}, {"supported", Api.Supported}};
  if (!BaseProtocol.empty()) out["base_protocol"] = BaseProtocol;
  out["base_url"] = BaseUrl;
  if (!BasePort.empty()) out["base_port"] = BasePort;
  out["version"] = {{"version", Version.version},
                    {"commit", Version.commit},
                    {"built", Version.built},
                    {"platform", Version.platform}};
  if (SingleTenancy) out["single_tenancy"] = true;
  return out;
}

// Without a base URL the address fields stay empty; ToJson then drops the protocol and port but
// still writes base_url as an empty text.
Info NewInfo(const std::optional<url::Url>& base_url, std::string_view current,
             const boot::VersionRecord& build, bool single_tenancy) {
  Info info;
  info.Api = {std::string(current), {std::string(current)}};
  if (base_url) {
    info.BaseProtocol = base_url->scheme;
    info.BaseUrl = base_url->Hostname();
    info.BasePort = base_url->Port();
  }
  info.Version = build;
  info.SingleTenancy = single_tenancy;
  return info;
}

bool ReadSingleTenancy(database::Connector* db) {
  if (db == nullptr) return false;
  bool single = false;
  auto st = db->Simple([&](sql::Tx& tx) -> Status {
    // Sorting by id keeps the choice of row independent of the database's own row order.
    auto row = tx.QueryOne("SELECT single_tenancy FROM apps ORDER BY id");
    if (!row) return Fail(row.error());
    single = (*row)["single_tenancy"].Bool();
    return Ok();
  });
  return st.has_value() && single;
}

std::shared_ptr<http::Router> NewRouter(Info info, RouterOptions options) {
  auto router = std::make_shared<http::Router>(http::Flavor::kLight);
  auto body = std::make_shared<const nlohmann::ordered_json>(info.ToJson());

  router->Any("/", [body](http::Request& req, http::Response& res) {
    http::WriteJson(req, res, 200, *body);
  });
  router->Get("/" + options.current,
              [](http::Request&, http::Response& res) { res.WriteHeader(200); });
  auto bad_gateway = [](http::Request&, http::Response& res) { res.WriteHeader(502); };
  std::vector<http::Middleware> guard;
  if (options.authorization) guard.push_back(options.authorization);
  router->Any("/" + options.current + "/*", bad_gateway, guard);
  router->Any("/x/*", bad_gateway);
  router->Any("/v{version}/*", [redirect_to = options.redirect_to](http::Request& req,
                                                                   http::Response& res) {
    std::string version = req.Param("version");
    uint64_t number = 0;
    auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), number);
    // The whole text must be one number that fits 64 bits. "007" parses to the end and is
    // redirected; "2x" stops at the x, "-1" has no unsigned digits and 18446744073709551616
    // overflows, so these get 404.
    if (ec != std::errc() || end != version.data() + version.size()) {
      http::WriteJson(req, res, 404, nlohmann::ordered_json{{"message", "Not Found"}});
      return;
    }
    res.SetHeader("Location", redirect_to);
    // Repeats the version as it was sent, not the parsed number, so "007" keeps its zeros.
    rest::Response({"unsupported API version: " + version, 301}, res);
  });
  return router;
}

}  // namespace veyra::module::meta::version
