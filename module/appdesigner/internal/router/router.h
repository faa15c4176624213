// The designer's REST API, mounted at "/api/x/apps-api": the version record without a token;
// below "/v1/apps" the apps, their models, samples, media resources, releases, QR codes and
// bundles, each route guarded by the authority in the scope WEB_APPS; below "/v1/templates" the
// templates, guarded in the scope WEB_APPS_TEMPLATES.
#pragma once

#include <memory>
#include <string>

#include "common/authorization/authorize.h"
#include "common/boot/logger/logger.h"
#include "module/appdesigner/internal/records.h"
#include "module/appdesigner/internal/repository/repository.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"
#include "platform/multipart/form.h"

namespace veyra::module::appdesigner::router {

inline const Error kErrUnsupportedMediaType = Error::New("unsupported media type");
// Bodies of the upload routes: room for an image of 50,000,000 bytes in a multipart form.
inline constexpr uint64_t kBodyLimit = 64ull << 20;
// Bodies of a template import.
inline constexpr uint64_t kTemplateBodyLimit = 128ull << 20;

// The body of a request as the binder sees it: JSON, a form (URL-encoded or multipart) or none.
class Body {
 public:
  static Result<Body> Read(const http::Request& req, const multipart::Options& options);

  bool IsJson() const { return json_.has_value(); }
  const nlohmann::json& Json() const { return *json_; }
  bool IsForm() const { return form_ != nullptr; }
  // A form value by key: the exact key first, otherwise the first key equal to it without regard
  // to letter case; the first value counts.
  std::optional<std::string> Value(std::string_view key) const;
  // A form number: decimal, an empty value 0; a value that is no number fails.
  Status Number(std::string_view key, uint64_t& out) const;
  // The first file part of that name; it keeps the form's temporary files until it goes.
  FilePtr File(std::string_view key) const;

 private:
  std::optional<nlohmann::json> json_;
  std::shared_ptr<const multipart::Form> form_;
};

Result<AppRequest> BindAppRequest(const Body& body);
Result<AppDescriptor> BindAppDescriptor(const Body& body);
Result<ModelDescriptor> BindModel(const Body& body);
Result<ResourceRequest> BindResourceRequest(const Body& body);
Result<ReleaseRequest> BindReleaseRequest(const Body& body);
Result<TemplateRequest> BindTemplateRequest(const Body& body);
// An update takes JSON only; no body at all is an empty request.
Result<TemplateRequest> BindTemplateUpdate(const Body& body);

// `text` in double quotes, with a backslash before '"' and '\' and escapes for control
// characters and bytes that are not UTF-8.
std::string QuoteFileName(std::string_view text);

struct Options {
  // File parts beyond 32 MiB per form go to temporary files.
  multipart::Options multipart{.max_memory = 32ull << 20, .temp_dir = {}, .field_limit = {}};
};

// The API's router; `apps` is bound to the scope WEB_APPS already, `templates` to the scope
// WEB_APPS_TEMPLATES.
std::shared_ptr<http::Router> New(authorization::Authorize apps, authorization::Authorize templates,
                                  std::shared_ptr<repository::Repository> controller,
                                  boot::Logger logger, Options options = {});

}  // namespace veyra::module::appdesigner::router
