// The information endpoint "/api" and what answers below "/api" when no module does: the API
// versions, the public address and the build, redirects for other API versions, 502 for
// unserved paths below "/api/v4/" and "/api/x/", and {"message":"Not Found"} for the rest.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/boot/version/version.h"
#include "common/database/connector.h"
#include "platform/http/router.h"
#include "platform/url/url.h"

namespace veyra::module::meta::version {

struct ApiVersion {
  std::string Default;
  std::vector<std::string> Supported;
};

// Built once at start and served unchanged.
struct Info {
  ApiVersion Api;
  std::string BaseProtocol;  // left out when empty
  std::string BaseUrl;       // the host name alone
  std::string BasePort;      // left out when empty
  boot::VersionRecord Version;
  bool SingleTenancy = false;  // left out when false

  nlohmann::ordered_json ToJson() const;
};

Info NewInfo(const std::optional<url::Url>& base_url, std::string_view current,
             const boot::VersionRecord& build, bool single_tenancy);

// The single-tenancy flag of the application row; false when there is no database or the row
// cannot be read.
bool ReadSingleTenancy(database::Connector* db);

struct RouterOptions {
  // The version served here ("v4"); other versions are redirected to "/api".
  std::string current = "v4";
  // Where the redirects point: the public address's text followed by "/api".
  std::string redirect_to;
  // Guards the unserved paths below the current version.
  http::Middleware authorization;
};

// The lighter router mounted at "/api".
std::shared_ptr<http::Router> NewRouter(Info info, RouterOptions options);

}  // namespace veyra::module::meta::version
