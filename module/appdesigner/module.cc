#include "module/appdesigner/module.h"

#include <google/protobuf/struct.pb.h>

#include <vector>

#include "common/event/topics.h"
#include "common/rest/middleware.h"
#include "common/servlet/servlet.h"
#include "common/utils/patterns.h"
#include "module/appdesigner/internal/repository/repository.h"
#include "module/appdesigner/internal/router/router.h"
#include "module/appdesigner/internal/storage/blob_store.h"
#include "platform/protobuf/decode.h"

namespace veyra::module::appdesigner {

// Generated at build time from public/.
std::span<const EmbeddedFile> PublicFileList();

const servlet::FileSet& PublicFiles() {
  static const servlet::FileSet set(PublicFileList());
  return set;
}

void Reroute(std::string& path) {
  const std::string_view prefix = kFrontEndPath;
  if (path.compare(0, prefix.size(), prefix) == 0) path.erase(0, prefix.size());
  if (utils::MatchString(utils::RExpFile(), path)) return;
  if (path == "/preview/") return;
  path.clear();
}

namespace {

// Removes the folders of a deleted tenant's apps and the bundles of its templates; what cannot
// be removed is logged (the ids are never given again, so nobody else meets those files).
void RemoveTenantFiles(storage::BlobStore& store, const boot::Logger& logger,
                       const ::event::Event& e) {
  google::protobuf::Struct files;
  if (!protobuf::Decode(e.event(), files)) {
    logger.Error("could not remove the files of a deleted tenant",
                 {boot::F("tenant", static_cast<unsigned long long>(e.id().thingid())),
                  boot::F("error", "unreadable announcement")});
    return;
  }
  auto ids = [&](const char* key) {
    std::vector<uint64_t> out;
    auto it = files.fields().find(key);
    if (it == files.fields().end()) return out;
    for (const auto& v : it->second.list_value().values()) {
      if (v.number_value() >= 1) out.push_back(static_cast<uint64_t>(v.number_value()));
    }
    return out;
  };
  auto report = [&](const char* kind, uint64_t id, const Status& st) {
    if (st) return;
    logger.Error(
        "could not remove the files of a deleted tenant",
        {boot::F("tenant", static_cast<unsigned long long>(e.id().thingid())),
         boot::F(kind, static_cast<unsigned long long>(id)), boot::F("error", st.error())});
  };
  for (uint64_t app : ids("apps")) report("app", app, store.DeleteApp(app));
  for (uint64_t tpl : ids("templates")) report("template", tpl, store.DeleteTemplate(tpl));
}

}  // namespace

Status Module::Start(const Context& ctx) {
  auto handler = servlet::New(deps_.servlet.Serving, deps_.servlet.ServeDir, PublicFiles(), Reroute,
                              deps_.logger);
  if (!handler) return Fail(handler.error());
  if (*handler) deps_.router->Mount(kFrontEndPath, std::move(**handler));

  auto store = std::make_shared<storage::BlobStore>(deps_.data_dir, ctx);
  auto controller = std::make_shared<repository::Repository>(deps_.database, store, deps_.protocol,
                                                             deps_.base_url);
  auto api = router::New(deps_.auth.SetScope(::authorization::WEB_APPS),
                         deps_.auth.SetScope(::authorization::WEB_APPS_TEMPLATES), controller,
                         deps_.logger);
  api->Use(rest::Middleware(deps_.logger));
  deps_.router->Mount(kApiPath, api);

  if (deps_.bus) {
    auto sub = deps_.bus->SubscribeToTopic(
        event::kTenantDeletedTopic, [store, logger = deps_.logger](const bus::Bus::EventPtr& e) {
          RemoveTenantFiles(*store, logger, *e);
        });
    if (!sub) return Fail(sub.error());
    tenants_ = std::move(*sub);
  }
  return Ok();
}

void Module::Stop() {
  if (tenants_) {
    (void)tenants_.Unsubscribe();
    tenants_ = {};
  }
}

}  // namespace veyra::module::appdesigner
