/*
 * Wires the app designer into the program and keeps its file store in step with the database.
 * Start mounts the front end, clears out folders whose ids the database no longer knows, mounts
 * the API and then listens for deleted tenants. The blob store is shared between the API's
 * repository and the event handler, so both work on the same files. Failures to remove files are
 * logged and do not stop the module. Stop ends the subscription, and the destructor declared in
 * the header calls it too.
 */
#include "module/appdesigner/module.h"

#include <google/protobuf/struct.pb.h>

#include <charconv>
#include <filesystem>
#include <set>
#include <vector>

#include "common/database/connector.h"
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
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const servlet::FileSet set(PublicFileList());
  return set;
}

void Reroute(std::string& path) {
  const std::string_view prefix = kFrontEndPath;
  // The prefix has to go first, because the checks below look at the shortened path.
  // "/designer/js/app.js" becomes "/js/app.js" and is kept as a file; "/designer/apps/demo"
  // becomes "/apps/demo" and is then cleared.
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
  // The announcement carries a struct with the lists "apps" and "templates", holding the ids whose
  // files are to go.
  google::protobuf::Struct files;
  if (!protobuf::Decode(e.event(), files)) {
    logger.Error("could not remove the files of a deleted tenant",
                 {boot::F("tenant", static_cast<unsigned long long>(e.id().thingid())),
                  boot::F("error", "unreadable announcement")});
    return;
  }
  auto ids = [&](const char* key) {
    std::vector<uint64_t> out;
    // A missing key yields an empty list, so an announcement may name only apps or only templates.
    auto it = files.fields().find(key);
    if (it == files.fields().end()) return out;
    for (const auto& v : it->second.list_value().values()) {
      // Numbers in a protobuf Struct are doubles, and a value of another kind reads as 0. The test
      // for at least 1 drops those, as well as zero and negatives, before the conversion to
      // unsigned.
      if (v.number_value() >= 1) out.push_back(static_cast<uint64_t>(v.number_value()));
    }
    return out;
  };
  // Logs and returns, so one folder that cannot be removed does not keep the others from being
  // tried.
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

// Removes the folders of apps and templates that no longer exist: what an older release left
// behind (it kept them, and gave their ids again), or what a deletion could not remove. Runs
// before the routes serve anything.
void RemoveDeletedFiles(storage::BlobStore& store, database::Connector& database,
                        const boot::Logger& logger) {
  namespace fs = std::filesystem;
  auto on_disk = [](const fs::path& dir) {
    std::vector<uint64_t> out;
    std::error_code ec;
    // The error-code forms do not throw: a folder that does not exist simply gives an empty list.
    // The ids are collected before anything is deleted, so the directory does not change while it
    // is being read.
    for (fs::directory_iterator it(dir, ec), last; !ec && it != last; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      uint64_t id = 0;
      // The whole name must be a number: "12" counts, "12.tmp" does not. This also keeps
      // "templates", which lies beside the app folders, from being taken for an app.
      auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), id);
      // Kept apart from ec, which ends the loop; an entry whose type cannot be read is only
      // skipped.
      std::error_code type;
      if (err == std::errc() && end == name.data() + name.size() && it->is_directory(type)) {
        out.push_back(id);
      }
    }
    return out;
  };
  std::set<uint64_t> apps, templates;
  Status read = database.Simple([&](sql::Tx& tx) -> Status {
    for (auto [table, ids] :
         {std::pair{"web_apps", &apps}, std::pair{"web_apps_templates", &templates}}) {
      auto rows = tx.Query(std::string("SELECT id FROM ") + table);
      if (!rows) return Fail(rows.error());
      for (const auto& r : *rows) ids->insert(r.at(0).Uint());
    }
    return Ok();
  });
  // Must return before any deletion: with the id sets empty or half filled, folders of existing
  // apps would look deleted and be removed.
  if (!read) {
    logger.Error("could not look for the files of deleted apps", {boot::F("error", read.error())});
    return;
  }
  const fs::path base(store.Base());
  for (uint64_t app : on_disk(base)) {
    if (apps.count(app)) continue;
    if (Status st = store.DeleteApp(app); !st) {
      logger.Error(
          "could not remove the files of a deleted app",
          {boot::F("app", static_cast<unsigned long long>(app)), boot::F("error", st.error())});
    }
  }
  for (uint64_t tpl : on_disk(base / "templates")) {
    if (templates.count(tpl)) continue;
    if (Status st = store.DeleteTemplate(tpl); !st) {
      logger.Error("could not remove the files of a deleted template",
                   {boot::F("template", static_cast<unsigned long long>(tpl)),
                    boot::F("error", st.error())});
    }
  }
}

}  // namespace

Status Module::Start(const Context& ctx) {
  auto handler = servlet::New(deps_.servlet.Serving, deps_.servlet.ServeDir, PublicFiles(), Reroute,
                              deps_.logger);
  if (!handler) return Fail(handler.error());
  // With serving "none" the handler is empty and no front end is mounted, but the API still is.
  if (*handler) deps_.router->Mount(kFrontEndPath, std::move(**handler));

  auto store = std::make_shared<storage::BlobStore>(deps_.data_dir, ctx);
  // Has to come before the API is mounted. An app created after the ids were read would be missing
  // from the set, and its new folder would be removed.
  if (deps_.database) RemoveDeletedFiles(*store, *deps_.database, deps_.logger);
  auto controller = std::make_shared<repository::Repository>(deps_.database, store, deps_.protocol,
                                                             deps_.base_url);
  auto api = router::New(deps_.auth.SetScope(::authorization::WEB_APPS),
                         deps_.auth.SetScope(::authorization::WEB_APPS_TEMPLATES), controller,
                         deps_.logger);
  api->Use(rest::Middleware(deps_.logger));
  deps_.router->Mount(kApiPath, api);

  if (deps_.bus) {
    // The handler holds its own share of the store and a copy of the logger instead of the module,
    // so it does not depend on the module's members.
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
    (void)tenants_.Unsubscribe();  // at stop; nothing to undo
    // Emptying the member makes a second call harmless, such as the destructor's after an explicit
    // Stop.
    tenants_ = {};
  }
}

}  // namespace veyra::module::appdesigner
