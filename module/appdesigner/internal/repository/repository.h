// The designer's back end: apps, their media resources, their releases and templates, kept in the
// SQL database (rows) and the file store (files). Every writing operation runs its database steps
// and the file-store calls that belong to them in one transaction; a row that is not there is
// reported as "not found". The repositories keep no state between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/boot/registry/registry.h"
#include "module/appdesigner/internal/records.h"
#include "module/appdesigner/internal/storage/blob_store.h"
#include "platform/url/url.h"

namespace veyra::database {
class Connector;
namespace models {
struct WebApps;
}
}  // namespace veyra::database

namespace veyra::sql {
class Tx;
}

namespace veyra::module::appdesigner::repository {

inline const Error kErrNotImplemented = Error::New("not yet implemented");

// The scheme of `base_url` ("https" when it has none), "://" and its host with any port.
std::string PublicBaseUrl(const std::optional<url::Url>& base_url);

class Repository {
 public:
  Repository(std::shared_ptr<database::Connector> db, std::shared_ptr<storage::Storage> store,
             boot::ServiceQuery query, std::optional<url::Url> base_url);

  // Apps.
  Result<std::vector<AppDescriptor>> GetApps(const std::vector<uint64_t>& ids);
  Result<AppDescriptor> GetApp(uint64_t id);
  Result<AppDescriptor> CreateApp(const AppRequest& request, uint64_t tenant);
  Result<AppDescriptor> UpdateApp(uint64_t id, const AppDescriptor& descriptor);
  Status DeleteApp(uint64_t id);
  Result<ModelDescriptor> GetModel(uint64_t id);
  Result<ModelDescriptor> UpdateModel(uint64_t id, const ModelDescriptor& model);
  Result<std::string> GetSample(uint64_t id);
  Status UpdateSample(uint64_t id, const ResourceRequest& request);
  Status DeleteSample(uint64_t id);

  // Media resources; `resource` is the path's text, a decimal id.
  Result<std::vector<ResourceDescriptor>> GetResources(uint64_t app);
  Result<std::string> GetResource(uint64_t app, std::string_view resource, bool thumbnail);
  Result<ResourceDescriptor> AddResource(uint64_t app, const ResourceRequest& request);
  Result<ResourceDescriptor> UpdateResource(uint64_t app, std::string_view resource,
                                            const ResourceRequest& request);
  Status DeleteResource(uint64_t app, std::string_view resource);

  // Releases; `selector` is "dev", "latest" or a release number.
  Result<std::vector<ReleaseDescriptor>> GetReleases(uint64_t app);
  Result<ReleaseDescriptor> GetRelease(uint64_t app, std::string_view selector);
  Result<std::string> GetBundle(uint64_t app, std::string_view selector);
  Result<QRCode> GetQRCode(uint64_t app, std::string_view selector);
  Result<ReleaseDescriptor> AddRelease(uint64_t app, const ReleaseRequest& request);
  Status DeleteRelease(uint64_t app, std::string_view selector);

  // Templates: made from an app of the tenant ("FromApp") or imported from a bundle
  // ("FromFile"); an update changes the row only, never the stored bundle.
  Result<std::vector<TemplateDescriptor>> GetTemplates(const std::vector<uint64_t>& ids);
  Result<TemplateDescriptor> GetTemplate(uint64_t id);
  Result<TemplateDescriptor> AddTemplate(const TemplateRequest& request, uint64_t tenant);
  Result<TemplateDescriptor> UpdateTemplate(uint64_t id, const TemplateRequest& request);
  Result<std::string> ExportTemplate(uint64_t id);
  Status DeleteTemplate(uint64_t id);

  // The API's version record; waits up to the registry's standard interval for the app service.
  Version GetVersion() const;

 private:
  std::string BaseUrl() const { return PublicBaseUrl(base_url_); }
  // Fails with kErrNotFound when no app has the id.
  Status AppExists(uint64_t id);
  // The steps of an app made from the tenant's template `name`; `row` is the new app.
  Result<AppDescriptor> CreateFromTemplate(database::models::WebApps& row, const std::string& name);
  Result<TemplateDescriptor> TemplateFromApp(const TemplateRequest& request, uint64_t tenant);
  Result<TemplateDescriptor> TemplateFromFile(const TemplateRequest& request, uint64_t tenant);

  std::shared_ptr<database::Connector> db_;
  std::shared_ptr<storage::Storage> store_;
  boot::ServiceQuery query_;
  std::optional<url::Url> base_url_;
};

}  // namespace veyra::module::appdesigner::repository
