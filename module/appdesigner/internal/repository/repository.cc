/*
 * Carries out the designer's operations on apps, media, releases and templates, keeping database
 * rows and the files of the blob store in step. Read and Write run a body in a plain pass or a
 * transaction and hand back its value, and the Find helpers turn a missing row into kErrNotFound.
 * Where a store call sits inside a transaction, its failure fails the transaction too. Bundles of
 * releases and templates are prepared ahead of the transaction, which then writes the rows and
 * commits the file last. Release version 0 is the dev release; LastRelease holds the highest
 * number given out and LatestRelease the one "latest" stands for.
 */
#include "module/appdesigner/internal/repository/repository.h"

#include <algorithm>
#include <utility>

#include "common/database/connector.h"
#include "common/database/models/identity_writes.h"
#include "common/database/models/records.h"
#include "common/utils/patterns.h"
#include "common/utils/random.h"
#include "platform/json/writer.h"
#include "platform/sql/model.h"

namespace veyra::module::appdesigner::repository {
namespace {

using database::models::WebApps;
using database::models::WebAppsReleases;
using database::models::WebAppsResources;
using database::models::WebAppsTemplates;

// A "latest" selector of an app without a latest release; it never leaves this file.
inline const Error kErrAppButNoRelease = Error::New("found app, but no release");

// Selector numbers that match no release row.
constexpr int64_t kNoRelease = -1;
// Kept apart from kNoRelease so that FindRelease can tell "latest without a release" from a
// selector that names nothing. As stored versions are 0 or more, a query with either number finds
// no row.
constexpr int64_t kNoLatest = -2;

// Replaces the database's own missing-row error by the one callers of the repository test for;
// other errors pass through unchanged.
Error NotFound(const Error& err) { return err.Is(sql::kErrNotFound) ? kErrNotFound : err; }

template <typename T>
Result<T> MapNotFound(Result<T> r) {
  if (!r) return Fail(NotFound(r.error()));
  return r;
}
Status MapNotFound(Status s) {
  if (!s) return Fail(NotFound(s.error()));
  return s;
}

AppDescriptor ToAppDescriptor(const WebApps& row) {
  AppDescriptor a;
  a.Name = row.Name;
  a.Title = row.Title;
  a.Description = row.Description;
  a.ModelVersion = row.AppModel.ModelVersion;
  a.Version = row.Version;
  // The count survives the deletion of the dev release and is merely hidden while there is none.
  // After three dev releases and a deletion this gives 0, and the next dev release shows 4.
  a.DevVersion = row.HasDevRelease ? row.DevReleaseCount : 0;
  a.Identifier = row.UUID;
  return a;
}

ResourceDescriptor ToResourceDescriptor(const WebAppsResources& row) {
  ResourceDescriptor r;
  r.ID = std::to_string(row.ID);
  r.Title = row.Title;
  r.MimeType = row.MimeType;
  r.Length = row.Length;
  r.Version = row.Version;
  // Zero means that the resource has no template id, either because it was uploaded or because
  // UpdateModel has cleared the id.
  if (row.OldIDFromTemplate != 0) r.OldId = std::to_string(row.OldIDFromTemplate);
  return r;
}

std::vector<ResourceDescriptor> ToResourceDescriptors(const std::vector<WebAppsResources>& rows) {
  std::vector<ResourceDescriptor> out;
  for (const auto& row : rows) out.push_back(ToResourceDescriptor(row));
  return out;
}

ModelDescriptor ToModelDescriptor(const WebApps& row, const std::vector<WebAppsResources>& used) {
  ModelDescriptor m;
  m.Model = row.AppModel.Model;
  m.Valid = row.AppModel.Valid;
  m.FromTemplate = row.AppModel.FromTemplate;
  for (const auto& r : used) {
    // The list comes from the flags of the rows, not from the model text, so callers may pass all
    // resources of the app or just the used ones.
    if (r.Used) m.Resources.push_back(std::to_string(r.ID));
  }
  return m;
}

ReleaseDescriptor ToReleaseDescriptor(const WebAppsReleases& row) {
  return ReleaseDescriptor{row.Version, row.Name, row.Title, row.Description, row.ModelVersion};
}

TemplateDescriptor ToTemplateDescriptor(const WebAppsTemplates& row) {
  return TemplateDescriptor{row.Name, row.Title, row.Description, row.ModelVersion};
}

// Rows of `table` with that name in the tenant.
Result<uint64_t> CountNamed(sql::Tx& tx, const char* table, const std::string& name,
                            uint64_t tenant) {
  VEYRA_TRY_ASSIGN(count, tx.QueryOne("SELECT COUNT(*) AS n FROM " + std::string(table) +
                                          " WHERE name = ? AND tenant_id = ?",
                                      {name, tenant}));
  return count["n"].Uint();
}

// Nearly all app operations enter through this lookup, which is what makes an unknown app id a
// kErrNotFound.
Result<WebApps> FindApp(sql::Tx& tx, uint64_t id) {
  return MapNotFound(sql::First<WebApps>(tx, "id = ?", {id}));
}

Result<std::vector<WebAppsResources>> UsedResources(sql::Tx& tx, uint64_t app) {
  return sql::Find<WebAppsResources>(tx, "web_apps_id = ? AND used = ?", {app, true});
}

// The resource `text` names within `app`; a text that is no decimal id names none.
Result<WebAppsResources> FindResource(sql::Tx& tx, uint64_t app, std::string_view text) {
  auto id = ParseId(text);
  if (!id) return Fail(kErrNotFound);
  // The app's id is part of the condition, so an id that belongs to a resource of another app is
  // not found.
  return MapNotFound(sql::First<WebAppsResources>(tx, "id = ? AND web_apps_id = ?", {*id, app}));
}

// Turns a selector into the version to query: "dev" gives 0, "latest" the app's latest number, "7"
// gives 7.
int64_t ToVersion(std::string_view selector, uint64_t latest) {
  if (selector == "dev") return 0;
  if (selector == "latest") return latest == 0 ? kNoLatest : static_cast<int64_t>(latest);
  auto n = ParseId(selector);
  // "0" is refused here because 0 would match the dev release, which is reachable as "dev" only.
  // Numbers above INT64_MAX are refused before the cast, which could make them negative.
  if (!n || *n == 0 || *n > static_cast<uint64_t>(INT64_MAX)) return kNoRelease;
  return static_cast<int64_t>(*n);
}

// A Found that FindRelease returns has its release set. GetQRCode builds the one kind without a
// release, for "latest".
struct Found {
  WebApps app;
  std::optional<WebAppsReleases> release;
};

// The app and the release the selector names. Without a release row: kErrAppButNoRelease for
// "latest" without a latest release, kErrNoDevRelease for "dev", otherwise not found.
Result<Found> FindRelease(sql::Tx& tx, uint64_t app, std::string_view selector) {
  VEYRA_TRY_ASSIGN(row, FindApp(tx, app));
  int64_t version = ToVersion(selector, row.LatestRelease);
  auto release =
      sql::First<WebAppsReleases>(tx, "version = ? AND web_apps_id = ?", {version, row.ID});
  Found found{row, std::nullopt};
  if (release) {
    found.release = *release;
    return found;
  }
  // Only a missing row is translated below; a failing query keeps its own error, so it is not
  // mistaken for a missing release.
  if (!release.error().Is(sql::kErrNotFound)) return Fail(release.error());
  // Tested by the version number, not by the selector. An app whose latest number points at a
  // deleted release has a positive version here and gets kErrNotFound.
  if (version == kNoLatest) return Fail(kErrAppButNoRelease);
  if (version == 0) return Fail(kErrNoDevRelease);
  return Fail(kErrNotFound);
}

// Runs `fn` through `run` (a plain pass or a transaction) and returns the value it produced.
template <typename T, typename F>
Result<T> Collect(const std::function<Status(const std::function<Status(sql::Tx&)>&)>& run, F fn) {
  // The body passed to `run` can return a Status only, so the value travels through this variable.
  // It is set as the body's last step, and the dereference at the end relies on `run` succeeding
  // only after the body did.
  std::optional<T> out;
  VEYRA_TRY(run([&](sql::Tx& tx) -> Status {
    VEYRA_TRY_ASSIGN(v, fn(tx));
    out = std::move(v);
    return Ok();
  }));
  return std::move(*out);
}

template <typename T, typename F>
Result<T> Read(database::Connector& db, F fn) {
  // For bodies that change nothing. A lookup made here may be outdated by the time a later
  // transaction runs, which is why several writers look again inside theirs.
  return Collect<T>([&db](const auto& body) { return db.Simple(body); }, fn);
}

template <typename T, typename F>
Result<T> Write(database::Connector& db, F fn) {
  // For bodies that write: an error returned from `fn` reaches the transaction as its Status, so
  // returning Fail is the way to give up the rows written so far.
  return Collect<T>([&db](const auto& body) { return db.Transaction(body); }, fn);
}

// The rows with these ids, converted; no ids read nothing.
template <typename Row, typename T>
Result<std::vector<T>> ReadByIds(database::Connector& db, const std::vector<uint64_t>& ids,
                                 T (*convert)(const Row&)) {
  // An empty list is answered without a query, so no IN list without entries is built.
  if (ids.empty()) return std::vector<T>{};
  return Read<std::vector<T>>(db, [&](sql::Tx& tx) -> Result<std::vector<T>> {
    VEYRA_TRY_ASSIGN(in, sql::InList(ids.size()));
    sql::Params params(ids.begin(), ids.end());
    // Ids without a row are left out and cause no failure, and the result need not follow the
    // order of `ids`.
    VEYRA_TRY_ASSIGN(rows, sql::Find<Row>(tx, "id IN " + in, params));
    std::vector<T> out;
    for (const auto& row : rows) out.push_back(convert(row));
    return out;
  });
}

}  // namespace

// Keeps the scheme and the host of the configured URL and drops the rest, such as a path. A URL
// without a scheme counts as https.
std::string PublicBaseUrl(const std::optional<url::Url>& base_url) {
  if (!base_url) return "https://";
  return (base_url->scheme.empty() ? std::string("https") : base_url->scheme) + "://" +
         base_url->host;
}

Repository::Repository(std::shared_ptr<database::Connector> db,
                       std::shared_ptr<storage::Storage> store, boot::ServiceQuery query,
                       std::optional<url::Url> base_url)
    : db_(std::move(db)),
      store_(std::move(store)),
      query_(std::move(query)),
      base_url_(std::move(base_url)) {}

// --- apps -------------------------------------------------------------------------------------

Result<std::vector<AppDescriptor>> Repository::GetApps(const std::vector<uint64_t>& ids) {
  return ReadByIds<WebApps>(*db_, ids, ToAppDescriptor);
}

Result<AppDescriptor> Repository::GetApp(uint64_t id) {
  return Read<AppDescriptor>(*db_, [&](sql::Tx& tx) -> Result<AppDescriptor> {
    VEYRA_TRY_ASSIGN(row, FindApp(tx, id));
    return ToAppDescriptor(row);
  });
}

Result<AppDescriptor> Repository::CreateApp(const AppRequest& request, uint64_t tenant) {
  // Tested before anything else, so a bad name fails the same way for each request type.
  if (!utils::MatchString(utils::RExpName(), request.App.Name)) return Fail(kErrNameInvalid);
  WebApps row;
  VEYRA_TRY_ASSIGN(uuid, utils::Uuid());
  row.UUID = uuid;
  row.Name = request.App.Name;
  row.Title = request.App.Title;
  row.Description = request.App.Description;
  row.TenantID = tenant;
  bool from_file = false;
  if (request.Type == "Empty") {
    // CheckModel lets an empty model pass, so the missing one has to be caught before it.
    if (request.Model.empty()) return Fail(kErrMissingModel);
    VEYRA_TRY(CheckModel(request.Model));
    row.AppModel.Model = request.Model;
    row.AppModel.ModelVersion = request.App.ModelVersion;
  } else if (request.Type == "FromTemplate") {
    if (request.Template.empty()) return Fail(kErrPayloadInvalid);
    // `row` is handed over with name, tenant and UUID filled in; CreateFromTemplate adds the model
    // and runs its own transaction, so the one below is skipped.
    return MapNotFound(CreateFromTemplate(row, request.Template));
  } else if (request.Type == "FromFile") {
    from_file = true;
  } else {
    return Fail(kErrPayloadInvalid);
  }
  return Write<AppDescriptor>(*db_, [&](sql::Tx& tx) -> Result<AppDescriptor> {
    // Counted in the same transaction as the insert. Names are unique per tenant: two tenants may
    // each have an app of the same name.
    VEYRA_TRY_ASSIGN(count, CountNamed(tx, "web_apps", row.Name, tenant));
    if (count > 0) return Fail(kErrAlreadyExists);
    // Called in the transactions that create or delete an app or a template. Updates of existing
    // rows do not call it.
    database::models::writes::PermissionsChanged(tx);
    VEYRA_TRY(sql::Create(tx, row));
    if (from_file) return Fail(kErrNotImplemented);
    // A new app starts with no files, whatever a deleted owner of the id may have left.
    VEYRA_TRY(store_->DeleteApp(row.ID));
    return ToAppDescriptor(row);
  });
}

// The template's bundle is unpacked before the transaction and its media copied after it, so that
// the database's write lock is held for the rows only. A template's bundle never changes under its
// id; an app whose media cannot be copied is deleted again.
Result<AppDescriptor> Repository::CreateFromTemplate(WebApps& row, const std::string& name) {
  // Used twice: once to find the bundle to unpack, and again inside the transaction to see whether
  // the name still means the same template.
  auto find_template = [&](sql::Tx& tx) {
    return MapNotFound(
        sql::First<WebAppsTemplates>(tx, "name = ? AND tenant_id = ?", {name, row.TenantID}));
  };
  VEYRA_TRY_ASSIGN(tpl, Read<WebAppsTemplates>(*db_, find_template));
  VEYRA_TRY_ASSIGN(bundle, store_->ExtractFromTemplate(tpl.ID));
  TemplateBundleDescriptor descriptor;
  if (bundle.descriptor) {
    VEYRA_TRY_ASSIGN(d, TemplateBundleDescriptorFromJson(*bundle.descriptor));
    descriptor = std::move(d);
  }
  storage::Storage::IdPairs ids;
  VEYRA_TRY_ASSIGN(
      app, Write<AppDescriptor>(*db_, [&](sql::Tx& tx) -> Result<AppDescriptor> {
        VEYRA_TRY_ASSIGN(now, find_template(tx));
        // The template may have been deleted and another one stored under its name while the
        // bundle was unpacked. The id tells them apart; going on would mix the new template's row
        // with the old one's media.
        if (now.ID != tpl.ID) return Fail(kErrNotFound);
        VEYRA_TRY_ASSIGN(count, CountNamed(tx, "web_apps", row.Name, row.TenantID));
        if (count > 0) return Fail(kErrAlreadyExists);
        database::models::writes::PermissionsChanged(tx);
        row.AppModel.Model = bundle.model;
        row.AppModel.ModelVersion = tpl.ModelVersion;
        // The app starts out invalid, so PlanRelease refuses to release it until UpdateModel has
        // stored a model marked valid.
        row.AppModel.Valid = false;
        row.AppModel.FromTemplate = true;
        VEYRA_TRY(sql::Create(tx, row));
        // Emptied at the start so that the pairs always belong to the rows of this run of the
        // body, even if it should run again.
        ids.clear();
        for (const auto& resource : bundle.resources.value_or(std::vector<ResourceDescriptor>{})) {
          WebAppsResources r;
          r.WebAppsID = row.ID;
          r.Title = resource.Title;
          r.MimeType = resource.MimeType;
          r.Length = resource.Length;
          r.Version = resource.Version;
          // Compares the ids as text: a resource "12" is marked used when the descriptor lists
          // "12".
          r.Used = std::find(descriptor.Resources.begin(), descriptor.Resources.end(),
                             resource.ID) != descriptor.Resources.end();
          // The copied model still refers to the template's ids, so each resource keeps its old
          // one, which ToResourceDescriptor passes on as oldId. An id that is no number becomes 0,
          // meaning none.
          r.OldIDFromTemplate = ParseId(resource.ID).value_or(0);
          VEYRA_TRY(sql::Create(tx, r));
          // Pairs the id in the template with the id of the new row: resource "12" stored as row
          // 40 gives (12, 40), which tells the copy below where each file goes.
          if (r.OldIDFromTemplate != 0) ids.emplace_back(r.OldIDFromTemplate, r.ID);
        }
        return ToAppDescriptor(row);
      }));
  // A new app starts with no files, whatever a deleted owner of the id may have left.
  Status copied = store_->DeleteApp(row.ID);
  // The rows are committed by now. `row` is a reference that sql::Create has filled, so its ID is
  // known outside the transaction.
  if (copied) copied = store_->AddResourcesFromTemplate(row.ID, tpl.ID, ids);
  if (!copied) {
    (void)DeleteApp(row.ID);  // undo; the copy's error is told
    return Fail(copied.error());
  }
  return app;
}

// Empty texts and a zero model version mean "leave as is", so this call cannot clear a field. Name
// and identifier in the descriptor are not looked at.
Result<AppDescriptor> Repository::UpdateApp(uint64_t id, const AppDescriptor& descriptor) {
  return Write<AppDescriptor>(*db_, [&](sql::Tx& tx) -> Result<AppDescriptor> {
    VEYRA_TRY_ASSIGN(row, FindApp(tx, id));
    bool changed = false;
    if (!descriptor.Title.empty() && descriptor.Title != row.Title) {
      row.Title = descriptor.Title;
      changed = true;
    }
    if (!descriptor.Description.empty() && descriptor.Description != row.Description) {
      row.Description = descriptor.Description;
      changed = true;
    }
    if (descriptor.ModelVersion != 0 && descriptor.ModelVersion != row.AppModel.ModelVersion) {
      row.AppModel.ModelVersion = descriptor.ModelVersion;
      changed = true;
    }
    // A request that changes nothing writes nothing and leaves the version number alone, so
    // clients do not see a new version without a difference.
    if (changed) {
      ++row.Version;
      VEYRA_TRY(sql::Update(tx, row));
    }
    return ToAppDescriptor(row);
  });
}

Status Repository::DeleteApp(uint64_t id) {
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    VEYRA_TRY_ASSIGN(row, FindApp(tx, id));
    database::models::writes::PermissionsChanged(tx);
    VEYRA_TRY(sql::Delete<WebApps>(tx, "id = ?", {row.ID}));
    // Comes last: if deleting the row fails, the files are still there, and if the store fails,
    // the transaction fails with it.
    return store_->DeleteApp(row.ID);
  });
}

Result<ModelDescriptor> Repository::GetModel(uint64_t id) {
  return Read<ModelDescriptor>(*db_, [&](sql::Tx& tx) -> Result<ModelDescriptor> {
    VEYRA_TRY_ASSIGN(row, FindApp(tx, id));
    VEYRA_TRY_ASSIGN(used, UsedResources(tx, row.ID));
    return ToModelDescriptor(row, used);
  });
}

Result<ModelDescriptor> Repository::UpdateModel(uint64_t id, const ModelDescriptor& model) {
  if (model.Model.empty()) return Fail(kErrMissingModel);
  VEYRA_TRY(CheckModel(model.Model));
  return Write<ModelDescriptor>(*db_, [&](sql::Tx& tx) -> Result<ModelDescriptor> {
    VEYRA_TRY_ASSIGN(row, FindApp(tx, id));
    // Has to be worked out before the row takes over the new flag a few lines below; after that
    // the old value is gone.
    const bool template_phase_ends = row.AppModel.FromTemplate && !model.FromTemplate;
    // Unlike UpdateApp, each stored model counts as a new version, even when its text is the same.
    ++row.Version;
    row.AppModel.Model = model.Model;
    row.AppModel.Valid = model.Valid;
    row.AppModel.FromTemplate = model.FromTemplate;
    VEYRA_TRY(sql::Update(tx, row));

    // The ids were bound as numbers; none at all matches no resource.
    sql::Params ids;
    for (const auto& text : model.Resources) {
      if (auto n = ParseId(text)) ids.push_back(*n);
    }
    // Keeps both statements below valid with an empty list. As no row has the id -1, IN (-1)
    // selects nothing and NOT IN (-1) selects all resources of the app, which marks them all
    // unused.
    if (ids.empty()) ids.push_back(int64_t{-1});
    VEYRA_TRY_ASSIGN(in, sql::InList(ids.size()));
    // Added to both statements, so that each resource of the app loses its template id once the
    // model no longer refers to them. From then on oldId is missing in the descriptors.
    const std::string extra = template_phase_ends ? ", old_id_from_template = NULL" : "";
    sql::Params used = {true, row.ID};
    used.insert(used.end(), ids.begin(), ids.end());
    // Together the two updates cover each resource of the app once. With resources 4, 5 and 6 and
    // a model that names 5, this one sets 5 to used and the next sets 4 and 6 to unused. The order
    // of `used` follows the placeholders: flag, app, ids.
    VEYRA_TRY(tx.Exec(
        "UPDATE web_apps_resources SET used = ?" + extra + " WHERE web_apps_id = ? AND id IN " + in,
        used));
    sql::Params unused = {false, row.ID};
    unused.insert(unused.end(), ids.begin(), ids.end());
    VEYRA_TRY(tx.Exec("UPDATE web_apps_resources SET used = ?" + extra +
                          " WHERE web_apps_id = ? AND id NOT IN " + in,
                      unused));
    // Read back instead of echoing the request, so the answer leaves out ids that are unknown or
    // belong to another app.
    VEYRA_TRY_ASSIGN(now_used, UsedResources(tx, row.ID));
    return ToModelDescriptor(row, now_used);
  });
}

// The sample lives in the blob store alone: the app must exist before it is looked at there.
Status Repository::AppExists(uint64_t id) {
  // The row itself is of no interest, hence the bool; an unknown id comes out as kErrNotFound.
  auto found = Read<bool>(*db_, [&](sql::Tx& tx) -> Result<bool> {
    VEYRA_TRY(FindApp(tx, id));
    return true;
  });
  if (!found) return Fail(found.error());
  return Ok();
}

Result<std::string> Repository::GetSample(uint64_t id) {
  VEYRA_TRY(AppExists(id));
  // Only a missing sample is "not yet available"; any other failure of the store stays one.
  return store_->GetSample(id);
}

Status Repository::UpdateSample(uint64_t id, const ResourceRequest& request) {
  // The test and the store call are separate steps with no transaction around them; the test
  // serves to give an unknown app its proper error.
  VEYRA_TRY(AppExists(id));
  return store_->StoreSample(id, request.File);
}

Status Repository::DeleteSample(uint64_t id) {
  VEYRA_TRY(AppExists(id));
  return store_->DeleteSample(id);
}

// --- media ------------------------------------------------------------------------------------

Result<std::vector<ResourceDescriptor>> Repository::GetResources(uint64_t app) {
  return Read<std::vector<ResourceDescriptor>>(
      *db_, [&](sql::Tx& tx) -> Result<std::vector<ResourceDescriptor>> {
        VEYRA_TRY_ASSIGN(row, FindApp(tx, app));
        VEYRA_TRY_ASSIGN(rows, sql::Find<WebAppsResources>(tx, "web_apps_id = ?", {row.ID}));
        return ToResourceDescriptors(rows);
      });
}

Result<std::string> Repository::GetResource(uint64_t app, std::string_view resource,
                                            bool thumbnail) {
  // The database decides whether the resource belongs to the app before the store is asked. The
  // image is then read after the database pass has ended, so a large file does not prolong it.
  VEYRA_TRY_ASSIGN(row, Read<WebAppsResources>(*db_, [&](sql::Tx& tx) -> Result<WebAppsResources> {
                     VEYRA_TRY_ASSIGN(a, FindApp(tx, app));
                     return FindResource(tx, a.ID, resource);
                   }));
  return store_->GetImage(row.WebAppsID, row.ID, thumbnail);
}

Result<ResourceDescriptor> Repository::AddResource(uint64_t app, const ResourceRequest& request) {
  return Write<ResourceDescriptor>(*db_, [&](sql::Tx& tx) -> Result<ResourceDescriptor> {
    VEYRA_TRY_ASSIGN(a, FindApp(tx, app));
    WebAppsResources row;
    row.WebAppsID = a.ID;
    // The row is inserted nearly empty because the image is stored under its id, which exists only
    // after the insert. Size and type are known once StoreImage has looked at the file, and the
    // update below adds them.
    VEYRA_TRY(sql::Create(tx, row));
    VEYRA_TRY_ASSIGN(store, store_->StoreImage(a.ID, row.ID, request.File, false));
    row.Length = store.Length;
    row.MimeType = store.MimeType;
    row.Title = request.Title;
    VEYRA_TRY(sql::Update(tx, row, {"length", "mime_type", "title"}));
    // Saved as the last step that can fail: an error in the row's update leaves the image unsaved,
    // and a failing save fails the transaction with the new row.
    VEYRA_TRY(store.Save());
    return ToResourceDescriptor(row);
  });
}

Result<ResourceDescriptor> Repository::UpdateResource(uint64_t app, std::string_view resource,
                                                      const ResourceRequest& request) {
  return Write<ResourceDescriptor>(*db_, [&](sql::Tx& tx) -> Result<ResourceDescriptor> {
    VEYRA_TRY_ASSIGN(a, FindApp(tx, app));
    VEYRA_TRY_ASSIGN(row, FindResource(tx, a.ID, resource));
    // Without a file only the title changes; size and type keep their stored values and are
    // written back as they were.
    if (request.File) {
      VEYRA_TRY_ASSIGN(store, store_->StoreImage(a.ID, row.ID, request.File, true));
      VEYRA_TRY(store.Save());
      row.Length = store.Length;
      row.MimeType = store.MimeType;
    }
    // The title is taken as given, so an empty one clears the stored title, unlike in UpdateApp.
    row.Title = request.Title;
    // Rises with each update. The number is part of the resource list that release and template
    // plans compare, so an image replaced while a bundle is packed shows up as a change.
    ++row.Version;
    VEYRA_TRY(sql::Update(tx, row, {"length", "mime_type", "title", "version"}));
    return ToResourceDescriptor(row);
  });
}

Status Repository::DeleteResource(uint64_t app, std::string_view resource) {
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    VEYRA_TRY_ASSIGN(a, FindApp(tx, app));
    VEYRA_TRY_ASSIGN(row, FindResource(tx, a.ID, resource));
    VEYRA_TRY(sql::Delete<WebAppsResources>(tx, "id = ?", {row.ID}));
    VEYRA_TRY(store_->DeleteImage(row.WebAppsID, row.ID));
    // The model still refers to a used resource, so without it the app no longer counts as valid.
    // PlanRelease then refuses new releases from the model until UpdateModel stores a valid one.
    if (row.Used && a.AppModel.Valid) {
      VEYRA_TRY(tx.Exec("UPDATE web_apps SET valid = ? WHERE id = ?", {false, a.ID}));
    }
    return Ok();
  });
}

// --- releases ---------------------------------------------------------------------------------

Result<std::vector<ReleaseDescriptor>> Repository::GetReleases(uint64_t app) {
  return Read<std::vector<ReleaseDescriptor>>(
      *db_, [&](sql::Tx& tx) -> Result<std::vector<ReleaseDescriptor>> {
        VEYRA_TRY_ASSIGN(a, FindApp(tx, app));
        // Leaves out version 0, the dev release, which is reached through the "dev" selector
        // instead.
        VEYRA_TRY_ASSIGN(rows, sql::Find<WebAppsReleases>(tx, "web_apps_id = ? AND version > ?",
                                                          {a.ID, uint64_t{0}}));
        std::vector<ReleaseDescriptor> out;
        for (const auto& row : rows) out.push_back(ToReleaseDescriptor(row));
        return out;
      });
}

Result<ReleaseDescriptor> Repository::GetRelease(uint64_t app, std::string_view selector) {
  return Read<ReleaseDescriptor>(*db_, [&](sql::Tx& tx) -> Result<ReleaseDescriptor> {
    auto found = FindRelease(tx, app, selector);
    if (!found) {
      // To a caller that wants a release, an app without a latest one is simply not found. The
      // special error matters to GetQRCode alone.
      return Fail(found.error().Is(kErrAppButNoRelease) ? kErrNotFound : found.error());
    }
    return ToReleaseDescriptor(*found->release);
  });
}

Result<std::string> Repository::GetBundle(uint64_t app, std::string_view selector) {
  auto found = Read<Found>(*db_, [&](sql::Tx& tx) { return FindRelease(tx, app, selector); });
  if (!found) return Fail(found.error().Is(kErrAppButNoRelease) ? kErrNotFound : found.error());
  // Uses the version of the row, not the selector, so the store is asked for a number even when
  // the caller said "latest".
  return store_->GetRelease(found->app.ID, found->release->Version);
}

Result<QRCode> Repository::GetQRCode(uint64_t app, std::string_view selector) {
  std::optional<Found> found;
  auto st = db_->Simple([&](sql::Tx& tx) -> Status {
    auto f = FindRelease(tx, app, selector);
    if (f) {
      found = std::move(*f);
      return Ok();
    }
    // Any error except the missing latest release ends the call, so beyond this point the selector
    // is "latest" and an empty release is legitimate.
    if (!f.error().Is(kErrAppButNoRelease)) return Fail(f.error());
    // "latest" of an app that has no latest release still points at the app.
    VEYRA_TRY_ASSIGN(a, FindApp(tx, app));
    found = Found{a, std::nullopt};
    return Ok();
  });
  VEYRA_TRY(st);
  QRCode code;
  code.Content.BaseURL = BaseUrl();
  code.Content.UUID = found->app.UUID;
  code.Content.Name = found->app.Name;
  code.Content.Tenant = found->app.TenantID;
  if (selector == "dev") {
    code.Content.ReleaseType = "Dev";
    // The release is set here and in the numbered case below, because FindRelease fails for those
    // selectors when there is no row. Only "latest" may come without one, and its branch does not
    // touch it.
    code.Content.ModelVersion = found->release->ModelVersion;
  } else if (selector == "latest") {
    // The code names no version, so it stays good when a newer release follows. With both numbers
    // at zero, ToJson leaves their keys out.
    code.Content.ReleaseType = "Latest";
  } else {
    code.Content.ReleaseType = "Release";
    code.Content.ModelVersion = found->release->ModelVersion;
    code.Content.VersionNr = found->release->Version;
  }
  return code;
}

namespace {

// What a release is made of, read from the database: the app, the new release row and the
// bundle request.
struct ReleasePlan {
  WebApps app;
  WebAppsReleases row;
  BundleRequest bundle;

  // Plans from the same rows write the same bundle.
  bool operator==(const ReleasePlan& other) const {
    // The descriptors are compared by their JSON, which includes the app's version and its dev
    // release count. A model saved or a dev release made in between therefore makes two plans
    // differ. A missing resource list equals an empty one.
    return row.Version == other.row.Version && bundle.Model == other.bundle.Model &&
           json::Write(ToJson(bundle.Bundle)) == json::Write(ToJson(other.bundle.Bundle)) &&
           json::Write(ToJson(bundle.Resources.value_or(std::vector<ResourceDescriptor>{}))) ==
               json::Write(
                   ToJson(other.bundle.Resources.value_or(std::vector<ResourceDescriptor>{})));
  }
};

// Reads only and writes nothing, so AddRelease can call it once to prepare the bundle and again
// inside the transaction to see whether the result is still the same.
Result<ReleasePlan> PlanRelease(sql::Tx& tx, uint64_t app, const ReleaseRequest& request,
                                const std::string& base_url) {
  const bool dev = request.Type == "Dev";
  const bool from_dev = request.Type == "ReleaseFromDev";
  ReleasePlan plan;
  VEYRA_TRY_ASSIGN(a, FindApp(tx, app));
  plan.app = a;
  std::vector<WebAppsResources> used;
  uint64_t model_version = a.AppModel.ModelVersion;
  if (from_dev) {
    // A release made from the dev release takes over that release's model version, not the app's
    // current one. The app's model may be invalid at this point, as it is not used.
    VEYRA_TRY_ASSIGN(dev_row, MapNotFound(sql::First<WebAppsReleases>(
                                  tx, "web_apps_id = ? AND version = ?", {a.ID, uint64_t{0}})));
    model_version = dev_row.ModelVersion;
  } else {
    if (!a.AppModel.Valid) return Fail(kErrAppInvalid);
    VEYRA_TRY_ASSIGN(rows, UsedResources(tx, a.ID));
    used = std::move(rows);
  }

  WebAppsReleases& row = plan.row;
  row.WebAppsID = a.ID;
  // Numbers come from the highest one given out, not from the latest existing one. If release 3
  // was the last and has been deleted, the next is still 4, so a number never names two different
  // bundles.
  row.Version = dev ? 0 : a.LastRelease + 1;
  row.Name = request.VersionName;
  row.Title = request.Title;
  row.Description = request.Description;
  row.ModelVersion = model_version;

  BundleRequest& bundle = plan.bundle;
  bundle.Bundle.Type = dev ? "Dev" : "Release";
  bundle.Bundle.Url = base_url;
  AppDescriptor descriptor = ToAppDescriptor(a);
  descriptor.ModelVersion = model_version;
  bundle.Bundle.App = descriptor;
  ReleaseDescriptor release = ToReleaseDescriptor(row);
  // Zero makes ToJson leave the key out of the release part of the descriptor.
  release.ModelVersion = 0;  // the model version travels with the app
  bundle.Bundle.Release = release;
  // For a release from the dev release, model and resources stay empty; the store is told so by
  // the from_dev flag it receives with the plan.
  if (!from_dev) {
    bundle.Model = a.AppModel.Model;
    bundle.Resources = ToResourceDescriptors(used);
  }
  return plan;
}

// The rows of a planned release: the release row and the app's bookkeeping.
Status ApplyRelease(sql::Tx& tx, WebAppsReleases row, const WebApps& app) {
  // A numbered release is always a new row, and it becomes both the latest release and the highest
  // number given out.
  if (row.Version != 0) {
    VEYRA_TRY(sql::Create(tx, row));
    VEYRA_TRY(tx.Exec("UPDATE web_apps SET latest_release = ?, last_release = ? WHERE id = ?",
                      {row.Version, row.Version, app.ID}));
    return Ok();
  }
  // There is at most one dev release per app: the first one is inserted, later ones overwrite its
  // row.
  if (!app.HasDevRelease) {
    VEYRA_TRY(sql::Create(tx, row));
  } else {
    // A field that the request leaves empty keeps its stored value.
    std::vector<std::string> columns;
    if (!row.Name.empty()) columns.push_back("name");
    if (!row.Title.empty()) columns.push_back("title");
    if (!row.Description.empty()) columns.push_back("description");
    if (row.ModelVersion != 0) columns.push_back("model_version");
    // When the request and the plan set none of the four columns, the row is left as it is and
    // only the count below moves on.
    if (!columns.empty()) VEYRA_TRY(sql::Update(tx, row, columns));
  }
  // Counts each dev release, also those that replace an earlier one, since version 0 alone could
  // not show clients that something new is there.
  VEYRA_TRY(tx.Exec("UPDATE web_apps SET has_dev_release = ?, dev_release_count = ? WHERE id = ?",
                    {true, app.DevReleaseCount + 1, app.ID}));
  return Ok();
}

// A signal between a transaction and the loop around it: it makes the transaction fail and the
// loop start over. The loops in AddRelease and TemplateFromApp catch it, so callers never get to
// see it.
inline const Error kErrChanged = Error::New("app changed while its bundle was written");

// What a template made from an app is packed of: the app and the bundle's entries.
struct TemplatePlan {
  uint64_t app = 0;
  TemplateBundleRequest bundle;

  bool operator==(const TemplatePlan& other) const {
    // The app's id is compared as well, because the app is found by its name, which may have
    // passed to another app in the meantime.
    return app == other.app && bundle.Model == other.bundle.Model &&
           json::Write(ToJson(bundle.Bundle)) == json::Write(ToJson(other.bundle.Bundle)) &&
           json::Write(ToJson(bundle.Resources.value_or(std::vector<ResourceDescriptor>{}))) ==
               json::Write(
                   ToJson(other.bundle.Resources.value_or(std::vector<ResourceDescriptor>{})));
  }
};

}  // namespace

Result<ReleaseDescriptor> Repository::AddRelease(uint64_t app, const ReleaseRequest& request) {
  const bool from_dev = request.Type == "ReleaseFromDev";
  // Refused before any bundle is built; PlanRelease relies on this and treats whatever is neither
  // "Dev" nor "ReleaseFromDev" as a plain release.
  if (request.Type != "Dev" && !from_dev && request.Type != "Release") {
    return Fail(kErrPayloadInvalid);
  }
  // The bundle is compressed outside the transaction, so that the database's write lock is held
  // for the rows and the file's rename only. The transaction plans the release again; when the
  // app changed in between, the bundle is dropped and written anew.
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    VEYRA_TRY_ASSIGN(plan, MapNotFound(Read<ReleasePlan>(*db_, [&](sql::Tx& tx) {
                       return PlanRelease(tx, app, request, BaseUrl());
                     })));
    VEYRA_TRY_ASSIGN(prepared,
                     store_->PrepareRelease(plan.app.ID, plan.row.Version, plan.bundle, from_dev));
    auto st = db_->Transaction([&](sql::Tx& tx) -> Status {
      // Plans again from the rows as the transaction sees them. If another release took number 4
      // in the meantime, this plan says 5, the two differ and the bundle prepared for 4 is not
      // used.
      VEYRA_TRY_ASSIGN(now, PlanRelease(tx, app, request, BaseUrl()));
      if (!(now == plan)) return Fail(kErrChanged);
      // Takes the rows of the fresh plan, so that the counters of the app are based on what the
      // transaction read.
      VEYRA_TRY(ApplyRelease(tx, now.row, now.app));
      // Commits the file after the rows, so a failing row leaves the prepared bundle uncommitted.
      return prepared->Commit();
    });
    // Only a changed app leads to another attempt; any other error is returned below at once.
    if (!st && st.error().Is(kErrChanged)) continue;
    VEYRA_TRY(MapNotFound(st));
    return ToReleaseDescriptor(plan.row);
  }
  // An app that keeps changing: everything in one transaction.
  return Write<ReleaseDescriptor>(*db_, [&](sql::Tx& tx) -> Result<ReleaseDescriptor> {
    VEYRA_TRY_ASSIGN(plan, MapNotFound(PlanRelease(tx, app, request, BaseUrl())));
    VEYRA_TRY(ApplyRelease(tx, plan.row, plan.app));
    // Packs and stores in one step while the transaction is open. That holds the lock for longer,
    // but no plan can become outdated between reading and writing.
    VEYRA_TRY(store_->StoreRelease(plan.app.ID, plan.row.Version, plan.bundle, from_dev));
    return ToReleaseDescriptor(plan.row);
  });
}

Status Repository::DeleteRelease(uint64_t app, std::string_view selector) {
  return MapNotFound(db_->Transaction([&](sql::Tx& tx) -> Status {
    VEYRA_TRY_ASSIGN(a, FindApp(tx, app));
    // A selector that names nothing becomes a negative version, which no row has, so it ends as
    // not found below.
    int64_t version = ToVersion(selector, a.LatestRelease);
    VEYRA_TRY_ASSIGN(row, MapNotFound(sql::First<WebAppsReleases>(
                              tx, "version = ? AND web_apps_id = ?", {version, a.ID})));
    VEYRA_TRY(tx.Exec("DELETE FROM web_apps_releases WHERE version = ? AND web_apps_id = ?",
                      {row.Version, a.ID}));
    if (row.Version == 0) {
      // The count of dev releases is left alone, so the next dev release continues it.
      VEYRA_TRY(tx.Exec("UPDATE web_apps SET has_dev_release = ? WHERE id = ?", {false, a.ID}));
    } else if (row.Version == a.LatestRelease) {
      // Only the deletion of the latest release moves the pointer. With releases 1, 2 and 5,
      // deleting 5 makes 2 the latest, while last_release stays 5 and the next release gets 6.
      auto rest = tx.Query(
          "SELECT version FROM web_apps_releases WHERE web_apps_id = ? ORDER BY version DESC",
          {a.ID});
      if (!rest) return Fail(rest.error());
      // With no release left, "latest" keeps pointing at the deleted number.
      if (!rest->empty()) {
        VEYRA_TRY(tx.Exec("UPDATE web_apps SET latest_release = ? WHERE id = ?",
                          {rest->front()["version"].Uint(), a.ID}));
      }
    }
    // The file goes last, after the rows, and a store failure fails the transaction.
    return store_->DeleteRelease(a.ID, row.Version);
  }));
}

Version Repository::GetVersion() const {
  Version v;
  v.BaseUrl = BaseUrl();
  // When no address is registered, the version record is still returned, with an empty protocol
  // URL and port 0.
  auto address = query_.RunFor(boot::kStandardInterval);
  if (address) {
    // Registered addresses are ":" and the port: exactly two parts, the first one empty.
    std::vector<std::string> parts(1);
    // Splits at each colon: ":9000" gives an empty part and "9000". The host name is taken from
    // the base URL, as the registered address has none.
    for (char ch : *address) {
      if (ch == ':') {
        parts.emplace_back();
      } else {
        parts.back() += ch;
      }
    }
    if (parts.size() == 2) {
      v.ProtocolUrl = base_url_ ? base_url_->Hostname() : std::string();
      v.ProtocolPort = ParseId(parts[1]).value_or(0);
    }
  }
  return v;
}

// --- templates ----------------------------------------------------------------------------------

namespace {

Result<WebAppsTemplates> FindTemplate(sql::Tx& tx, uint64_t id) {
  return MapNotFound(sql::First<WebAppsTemplates>(tx, "id = ?", {id}));
}

// The duplicate test and the insert of a new template row.
Status InsertTemplate(sql::Tx& tx, WebAppsTemplates& row) {
  VEYRA_TRY_ASSIGN(count, CountNamed(tx, "web_apps_templates", row.Name, row.TenantID));
  if (count > 0) return Fail(kErrTemplateAlreadyExists);
  database::models::writes::PermissionsChanged(tx);
  // Fills row.ID, which the callers need to put the bundle in its place.
  return sql::Create(tx, row);
}

}  // namespace

Result<std::vector<TemplateDescriptor>> Repository::GetTemplates(const std::vector<uint64_t>& ids) {
  return ReadByIds<WebAppsTemplates>(*db_, ids, ToTemplateDescriptor);
}

Result<TemplateDescriptor> Repository::GetTemplate(uint64_t id) {
  return Read<TemplateDescriptor>(*db_, [&](sql::Tx& tx) -> Result<TemplateDescriptor> {
    VEYRA_TRY_ASSIGN(row, FindTemplate(tx, id));
    return ToTemplateDescriptor(row);
  });
}

Result<TemplateDescriptor> Repository::AddTemplate(const TemplateRequest& request,
                                                   uint64_t tenant) {
  // The two kinds differ in where the content comes from: an existing app of the tenant or an
  // uploaded bundle.
  if (request.Type == "FromApp") return TemplateFromApp(request, tenant);
  if (request.Type == "FromFile") return TemplateFromFile(request, tenant);
  return Fail(kErrPayloadInvalid);
}

Result<TemplateDescriptor> Repository::TemplateFromApp(const TemplateRequest& request,
                                                       uint64_t tenant) {
  if (!utils::MatchString(utils::RExpName(), request.Template.Name)) return Fail(kErrNameInvalid);
  VEYRA_TRY(CheckModel(request.AppModel));
  WebAppsTemplates row;
  row.Name = request.Template.Name;
  row.Title = request.Template.Title;
  row.Description = request.Template.Description;
  row.ModelVersion = request.Template.ModelVersion;
  row.Model = request.AppModel;
  row.TenantID = tenant;
  // The bundle is packed outside the transaction from the app as it was read; the transaction
  // reads it again and, when it changed in between, the bundle is dropped and packed anew. An app
  // that keeps changing gets it packed inside the transaction.
  auto plan = [&](sql::Tx& tx) -> Result<TemplatePlan> {
    VEYRA_TRY_ASSIGN(app, MapNotFound(sql::First<WebApps>(tx, "name = ? AND tenant_id = ?",
                                                          {request.AppName, tenant})));
    // Takes all resources of the app, not just the used ones. The used ones are listed by id in
    // the descriptor, from which CreateFromTemplate restores the flags.
    VEYRA_TRY_ASSIGN(resources, sql::Find<WebAppsResources>(tx, "web_apps_id = ?", {app.ID}));
    TemplatePlan p;
    p.app = app.ID;
    p.bundle.Model = request.AppModel;
    p.bundle.Resources = ToResourceDescriptors(resources);
    p.bundle.Bundle.Name = row.Name;
    p.bundle.Bundle.Title = row.Title;
    p.bundle.Bundle.Description = row.Description;
    p.bundle.Bundle.ModelVersion = row.ModelVersion;
    // Validity is that of the app, although the model comes from the request.
    p.bundle.Bundle.Valid = app.AppModel.Valid;
    for (const auto& r : resources) {
      if (r.Used) p.bundle.Bundle.Resources.push_back(std::to_string(r.ID));
    }
    return p;
  };
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    VEYRA_TRY_ASSIGN(before, Read<TemplatePlan>(*db_, plan));
    VEYRA_TRY_ASSIGN(prepared, store_->PrepareTemplate(before.app, before.bundle));
    auto made = Write<TemplateDescriptor>(*db_, [&](sql::Tx& tx) -> Result<TemplateDescriptor> {
      // Inserting first finds a duplicate name before the plan is read again, and gives the id
      // that Commit needs. If the app has changed, the transaction fails and the row goes with it.
      VEYRA_TRY(InsertTemplate(tx, row));
      VEYRA_TRY_ASSIGN(now, plan(tx));
      if (!(now == before)) return Fail(kErrChanged);
      VEYRA_TRY(prepared->Commit(row.ID));
      return ToTemplateDescriptor(row);
    });
    // A duplicate name or a store error is final and returned as it is; repeating would not change
    // it.
    if (!made && made.error().Is(kErrChanged)) continue;
    return made;
  }
  return Write<TemplateDescriptor>(*db_, [&](sql::Tx& tx) -> Result<TemplateDescriptor> {
    VEYRA_TRY(InsertTemplate(tx, row));
    VEYRA_TRY_ASSIGN(p, plan(tx));
    // Packs the bundle from the plan read in this same transaction, so there is nothing left to
    // compare.
    VEYRA_TRY(store_->StoreTemplate(row.ID, p.app, p.bundle));
    return ToTemplateDescriptor(row);
  });
}

Result<TemplateDescriptor> Repository::TemplateFromFile(const TemplateRequest& request,
                                                        uint64_t tenant) {
  if (!request.TemplateBundle) return Fail(kErrPayloadInvalid);
  VEYRA_TRY_ASSIGN(content, store_->ExtractFromBundle(request.TemplateBundle));
  if (!content.descriptor) return Fail(kErrPayloadInvalid);
  VEYRA_TRY_ASSIGN(uploaded, TemplateBundleDescriptorFromJson(*content.descriptor));
  // Keeps out bundles of another kind, such as a release's, whose descriptor says "Release", and
  // those that name no format.
  if (uploaded.Format != "Template") return Fail(kErrPayloadInvalid);

  WebAppsTemplates row;
  row.Name = uploaded.Name;
  row.Title = uploaded.Title;
  row.Description = uploaded.Description;
  row.ModelVersion = uploaded.ModelVersion;
  row.Model = content.model;
  row.TenantID = tenant;
  // What the form gives wins over the bundle, and an empty field falls back to it. With a bundle
  // named "a" and a form that says "b" and no title, the template is called "b" and keeps the
  // bundle's title.
  const TemplateDescriptor& given = request.Template;
  if (!given.Name.empty()) row.Name = given.Name;
  if (!given.Title.empty()) row.Title = given.Title;
  if (!given.Description.empty()) row.Description = given.Description;
  if (given.ModelVersion != 0) row.ModelVersion = given.ModelVersion;
  if (!request.AppModel.empty()) row.Model = request.AppModel;
  // Tested after the choice above, so the limit holds for the model from the form and for the one
  // from the bundle.
  if (row.Model.size() > kModelLimit) return Fail(kErrPayloadInvalid);
  VEYRA_TRY(CheckModel(row.Model));
  // The name becomes a handle in paths, whether the form or the bundle gave it.
  if (!utils::MatchString(utils::RExpName(), row.Name)) return Fail(kErrNameInvalid);

  // The bundle is written before the transaction, which only puts it under the new id.
  TemplateBundleRequest bundle;
  // The descriptor is built anew from the final row, so the stored bundle carries the names chosen
  // here and not those it was uploaded with. The valid flag and the used resources come from the
  // upload.
  bundle.Model = row.Model;
  bundle.Bundle.Name = row.Name;
  bundle.Bundle.Title = row.Title;
  bundle.Bundle.Description = row.Description;
  bundle.Bundle.ModelVersion = row.ModelVersion;
  bundle.Bundle.Valid = uploaded.Valid;
  bundle.Bundle.Resources = uploaded.Resources;
  VEYRA_TRY_ASSIGN(prepared, store_->PrepareImport(request.TemplateBundle, bundle));
  return Write<TemplateDescriptor>(*db_, [&](sql::Tx& tx) -> Result<TemplateDescriptor> {
    VEYRA_TRY(InsertTemplate(tx, row));
    // The row's id exists only now, so the prepared file gets its place here; if that fails, the
    // row is not kept.
    VEYRA_TRY(prepared->Commit(row.ID));
    return ToTemplateDescriptor(row);
  });
}

Result<TemplateDescriptor> Repository::UpdateTemplate(uint64_t id, const TemplateRequest& request) {
  return Write<TemplateDescriptor>(*db_, [&](sql::Tx& tx) -> Result<TemplateDescriptor> {
    VEYRA_TRY_ASSIGN(row, FindTemplate(tx, id));
    const TemplateDescriptor& given = request.Template;
    if (!given.Description.empty()) row.Description = given.Description;
    if (!given.Title.empty()) row.Title = given.Title;
    if (given.ModelVersion != 0) row.ModelVersion = given.ModelVersion;
    // Changes the row and not the bundle. CreateFromTemplate takes the model version from the row,
    // so apps made later get the new one, while the model text still comes from the bundle.
    VEYRA_TRY(sql::Update(tx, row));
    return ToTemplateDescriptor(row);
  });
}

Result<std::string> Repository::ExportTemplate(uint64_t id) {
  // Looks the row up first, so an unknown template gives kErrNotFound before the store is asked.
  VEYRA_TRY_ASSIGN(row,
                   Read<WebAppsTemplates>(*db_, [&](sql::Tx& tx) { return FindTemplate(tx, id); }));
  return store_->GetTemplate(row.ID);
}

Status Repository::DeleteTemplate(uint64_t id) {
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    VEYRA_TRY_ASSIGN(row, FindTemplate(tx, id));
    database::models::writes::PermissionsChanged(tx);
    VEYRA_TRY(sql::Delete<WebAppsTemplates>(tx, "id = ?", {row.ID}));
    // As with apps, the bundle is removed after the row, and its failure fails the whole deletion.
    return store_->DeleteTemplate(row.ID);
  });
}

}  // namespace veyra::module::appdesigner::repository
