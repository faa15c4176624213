/*
 * Exercises the repository end to end against a scratch SQL database and a real file store in a
 * temporary directory, so rows and files are checked together. The parameterised tests run once
 * per backend, with a fresh database, store and repository built in SetUp. They set up their state
 * through the repository's own calls, because ids, version counts and release numbers depend on
 * what was done before, and the order of steps within a test therefore matters. Thin overrides in
 * the store let a test make a deletion fail or change an app while its bundle is being written.
 */
#include "module/appdesigner/internal/repository/repository.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/boot/configuration/config.h"
#include "common/database/connector.h"
#include "common/database/testing/scratch.h"
#include "module/appdesigner/internal/storage/bundle.h"
#include "module/appdesigner/internal/storage/tests/pictures.h"
#include "platform/sql/testing/scratch.h"

namespace veyra::module::appdesigner::repository {
namespace {

namespace fs = std::filesystem;
using storage::testing::File;

// Its own error value, so that a test can tell the injected failure from one the repository raises
// itself.
inline const Error kErrDisk = Error::New("disk failure");

// The blob store, with app deletion failing on request.
class Store : public storage::BlobStore {
 public:
  using BlobStore::BlobStore;
  // Fails before the base class touches a file, so after an injected failure the app's folder is
  // as it was.
  Status DeleteApp(uint64_t app) override {
    if (fail_delete) return Fail(kErrDisk);
    return BlobStore::DeleteApp(app);
  }
  Result<std::unique_ptr<storage::Prepared>> PrepareRelease(uint64_t app, uint64_t version,
                                                            const BundleRequest& request,
                                                            bool copy_from_dev) override {
    // The count goes up before the hook runs, so the hook sees the number of the current attempt,
    // starting at 1. The hook runs before the base class writes, which puts its change between the
    // repository's decision to write and the bundle itself.
    ++prepared;
    if (on_prepare) on_prepare();
    return BlobStore::PrepareRelease(app, version, request, copy_from_dev);
  }
  bool fail_delete = false;
  int prepared = 0;
  std::function<void()> on_prepare;
};

// The parameter names the SQL backend; it reaches the scratch database through the member
// initialiser, before SetUp runs.
class RepositoryTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    boot::MutableConfig().Internal.SingleTenancy = true;
    db_ = database::testing::Migrated(scratch_);
    ASSERT_TRUE(db_);
    // The process id keeps test processes that run side by side apart. Tests within one process
    // share the name, so the folder is removed both here and in TearDown; files left in it would
    // sit under ids that the next fresh database may give out again.
    dir_ = fs::temp_directory_path() / ("repository-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    store_ = std::make_shared<Store>(dir_.string(), Context::Background());
    // The base address has a port and a path on purpose: tests expect the port to be kept and the
    // path to be dropped.
    auto base = url::Parse("https://apps.example.com:8443/some/path");
    repo_ =
        std::make_unique<Repository>(db_, store_, registry_.FindService("appservice.grpc"), *base);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Makes an empty app for tenant 1 and reads its numeric id back by name. The name has to satisfy
  // the repository's name rule and be new in this test. The check is an EXPECT because ASSERT
  // cannot be used in a function that returns a value; if creation fails, the result is 0.
  uint64_t Create(const std::string& name) {
    AppRequest r;
    r.App.Name = name;
    r.Type = "Empty";
    r.Model = R"({"pages":[]})";
    EXPECT_TRUE(repo_->CreateApp(r, 1));
    return IdOf(name);
  }
  uint64_t IdOf(const std::string& name, const std::string& table = "web_apps") {
    // 0 when there is no such app (or template).
    uint64_t id = 0;
    EXPECT_TRUE(db_->Simple([&](sql::Tx& tx) -> Status {
      // The name is bound as a parameter, but the table name is pasted into the statement, so pass
      // only fixed table names.
      VEYRA_TRY_ASSIGN(rows, tx.Query("SELECT id FROM " + table + " WHERE name = ?", {name}));
      if (!rows.empty()) id = rows.front()["id"].Uint();
      return Ok();
    }));
    return id;
  }
  // An app whose model is valid and uses the given resources.
  void MakeValid(uint64_t app, std::vector<std::string> used = {}) {
    // The model text is the one Create stored, so what changes is the valid flag and the marks on
    // used resources. The save still raises the app's version by one, which tests that check
    // versions have to count.
    ModelDescriptor m{R"({"pages":[]})", true, false, std::move(used)};
    ASSERT_TRUE(repo_->UpdateModel(app, m));
  }
  std::string AddImage(uint64_t app) {
    auto r = repo_->AddResource(app, ResourceRequest{File(storage::testing::Png(30, 60)), "t"});
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    // An empty id stands for a failed upload; the error has already been recorded, and the result
    // must not be dereferenced.
    return r ? r->ID : "";
  }
  Result<ReleaseDescriptor> Release(uint64_t app, const std::string& type,
                                    const std::string& title = "") {
    return repo_->AddRelease(app, ReleaseRequest{type, "name", title, ""});
  }

  // Members are destroyed in reverse order, so the repository goes first and the scratch database
  // last. Keep this one at the top and repo_ at the bottom, or the connector could outlive its
  // database.
  sql::testing::ScratchDatabase scratch_{GetParam()};
  std::shared_ptr<database::Connector> db_;
  fs::path dir_;
  std::shared_ptr<Store> store_;
  boot::Registry registry_;
  std::unique_ptr<Repository> repo_;
};

TEST_P(RepositoryTest, CreatingAppsChecksNameTypeAndModel) {
  struct Case {
    std::string name, type, model;
    const Error* err;  // null: created
  };
  // The order of the cases matters: "abc" is created by the second one and is a duplicate
  // afterwards. The lengths probe both ends of the rule: 2 characters fail and 3 pass, 51 pass and
  // 52 fail. The second "abc" with "FromFile" shows that a taken name is reported before the
  // unsupported type.
  const std::vector<Case> cases = {
      {"ab", "Empty", "{}", &kErrNameInvalid},
      {"abc", "Empty", "{}", nullptr},
      {"a" + std::string(50, 'b'), "Empty", "{}", nullptr},
      {"a" + std::string(51, 'b'), "Empty", "{}", &kErrNameInvalid},
      {"1abc", "Empty", "{}", &kErrNameInvalid},
      {"_abc", "Empty", "{}", &kErrNameInvalid},
      {"abc", "Empty", "{}", &kErrAlreadyExists},
      {"lower", "empty", "{}", &kErrPayloadInvalid},
      {"noModel", "Empty", "", &kErrMissingModel},
      {"noTemplate", "FromTemplate", "", &kErrPayloadInvalid},
      {"abc", "FromFile", "", &kErrAlreadyExists},
      {"fromFile", "FromFile", "", &kErrNotImplemented},
  };
  for (const auto& c : cases) {
    AppRequest r;
    r.App.Name = c.name;
    r.Type = c.type;
    r.Model = c.model;
    auto app = repo_->CreateApp(r, 1);
    if (c.err == nullptr) {
      ASSERT_TRUE(app) << c.name << ": " << app.error().Text();
      EXPECT_EQ(app->Version, 1u);
      EXPECT_EQ(app->ModelVersion, 1u);
      EXPECT_EQ(app->DevVersion, 0u);
      EXPECT_EQ(app->Identifier.size(), 36u);
    } else {
      ASSERT_FALSE(app) << c.name;
      EXPECT_TRUE(app.error().Is(*c.err)) << c.name << ": " << app.error().Text();
    }
  }
  EXPECT_EQ(IdOf("fromFile"), 0u);  // rolled back
}

TEST_P(RepositoryTest, UpdatesCountOnlyRealChanges) {
  uint64_t id = Create("demo");
  // Empty strings and a model version equal to the stored one change nothing, so the version stays
  // at 1.
  auto same = repo_->UpdateApp(id, AppDescriptor{"", "", "", 1, 0, 0, ""});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Version, 1u);
  // The request also carries another name and another identifier, but the name stays "demo". Title
  // and model version change in one call, and that counts as one step, from 1 to 2.
  auto changed = repo_->UpdateApp(id, AppDescriptor{"other", "Title", "", 3, 0, 0, "x"});
  ASSERT_TRUE(changed);
  EXPECT_EQ((std::tuple{changed->Name, changed->Title, changed->ModelVersion, changed->Version}),
            (std::tuple{std::string("demo"), std::string("Title"), uint64_t{3}, uint64_t{2}}));
  EXPECT_TRUE(repo_->UpdateApp(id + 100, {}).error().Is(kErrNotFound));
  auto model = repo_->UpdateModel(id, ModelDescriptor{"{}", false, false, {}});
  ASSERT_TRUE(model);
  // Saving the model counts as a change of the app as well: 2 becomes 3.
  EXPECT_EQ(repo_->GetApp(id)->Version, 3u);
  EXPECT_TRUE(repo_->UpdateModel(id, ModelDescriptor{}).error().Is(kErrMissingModel));
}

TEST_P(RepositoryTest, TheModelMarksUsedResourcesOfItsOwnAppOnly) {
  uint64_t a = Create("appA"), b = Create("appB");
  std::string r1 = AddImage(a), r2 = AddImage(a), other = AddImage(b);
  MakeValid(b, {other});
  // Of the three ids only r2 belongs to app a. The other app's resource and the unknown 999 are
  // dropped silently rather than failing the save.
  auto m = repo_->UpdateModel(a, ModelDescriptor{"{}", true, false, {r2, other, "999"}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Resources, std::vector<std::string>{r2});
  // App b had marked its resource before a's save named the same id, so this shows that a's save
  // did not disturb b's marks.
  EXPECT_EQ(repo_->GetModel(b)->Resources, std::vector<std::string>{other});

  // Deleting an unused resource leaves the app valid; deleting a used one makes it invalid.
  ASSERT_TRUE(repo_->DeleteResource(a, r1));
  EXPECT_TRUE(repo_->GetModel(a)->Valid);
  ASSERT_TRUE(repo_->DeleteResource(a, r2));
  auto after = repo_->GetModel(a);
  EXPECT_FALSE(after->Valid);
  EXPECT_TRUE(after->Resources.empty());
  // One step for the model save, from 1 to 2. Neither deletion adds to it, not even the one that
  // made the model invalid.
  EXPECT_EQ(repo_->GetApp(a)->Version, 2u);

  // The list replaces the earlier marks, so an empty one clears them.
  EXPECT_TRUE(repo_->UpdateModel(b, ModelDescriptor{"{}", true, false, {}})->Resources.empty());
}

TEST_P(RepositoryTest, ResourcesAreFoundWithinTheirAppByDecimalIdOnly) {
  uint64_t a = Create("appA"), b = Create("appB");
  std::string id = AddImage(a);
  // The whole text must be a number that fits in 64 bits. A parser that stops at the first
  // non-digit would accept the first entry as the real id, and the last entry is larger than the
  // greatest 64-bit value. Each is answered as "not found", not as a bad request.
  for (const std::string& text : {id + "abc", std::string("abc"), std::string(""),
                                  std::string("-1"), std::string("99999999999999999999")}) {
    EXPECT_TRUE(repo_->GetResource(a, text, false).error().Is(kErrNotFound)) << text;
  }
  EXPECT_TRUE(repo_->GetResource(b, id, false).error().Is(kErrNotFound));
  EXPECT_TRUE(repo_->DeleteResource(b, id).error().Is(kErrNotFound));

  // Without a file the stored picture and its type stay, and only the title changes; the version
  // still goes from 1 to 2.
  auto titled = repo_->UpdateResource(a, id, ResourceRequest{nullptr, "new"});
  ASSERT_TRUE(titled);
  EXPECT_EQ((std::tuple{titled->Version, titled->MimeType, titled->Title}),
            (std::tuple{uint64_t{2}, std::string("image/png"), std::string("new")}));
  std::string jpeg = storage::testing::Jpeg(10, 10);
  // The title is taken from the request even when it is empty, so replacing the file this way
  // clears "new". Type and length follow the new file.
  auto replaced = repo_->UpdateResource(a, id, ResourceRequest{File(jpeg), ""});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(
      (std::tuple{replaced->Version, replaced->MimeType, replaced->Length, replaced->Title}),
      (std::tuple{uint64_t{3}, std::string("image/jpeg"), uint64_t{jpeg.size()}, std::string()}));
  EXPECT_EQ(*repo_->GetResource(a, id, false), jpeg);

  auto none = repo_->AddResource(a, ResourceRequest{nullptr, "no file"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrPayloadInvalid));
  EXPECT_EQ(repo_->GetResources(a)->size(), 1u);  // the row went with the transaction
}

TEST_P(RepositoryTest, ReleasesAreNumberedAndLatestFollowsDeletions) {
  uint64_t app = Create("demo");
  auto invalid = Release(app, "Release");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().Is(kErrAppInvalid));
  // The app is still invalid here, yet the error is about the payload: the type is checked before
  // the model's validity, and its case counts.
  EXPECT_TRUE(Release(app, "release").error().Is(kErrPayloadInvalid));
  MakeValid(app);
  EXPECT_EQ(Release(app, "Release")->VersionNr, 1u);
  EXPECT_EQ(Release(app, "Release")->VersionNr, 2u);
  ASSERT_TRUE(repo_->DeleteRelease(app, "2"));
  EXPECT_EQ(repo_->GetRelease(app, "latest")->VersionNr, 1u);
  // Numbers are not given out again: with 2 deleted and "latest" back at 1, the next release is 3.
  // Releases 1 and 3 are then left.
  EXPECT_EQ(Release(app, "Release")->VersionNr, 3u);
  EXPECT_EQ(repo_->GetReleases(app)->size(), 2u);

  // The only numbered release gone and no dev release: "latest" names a release no more.
  uint64_t only = Create("only");
  MakeValid(only);
  ASSERT_TRUE(Release(only, "Release"));
  // "latest" is resolved to release 1 before the deletion, so the selector can delete as well as
  // read.
  ASSERT_TRUE(repo_->DeleteRelease(only, "latest"));
  EXPECT_TRUE(repo_->GetRelease(only, "latest").error().Is(kErrNotFound));
  EXPECT_TRUE(repo_->GetBundle(only, "latest").error().Is(kErrNotFound));
  EXPECT_TRUE(repo_->GetQRCode(only, "latest").error().Is(kErrNotFound));

  // With a dev release left, "latest" points at no release and the code says "Latest".
  uint64_t dev = Create("withDev");
  MakeValid(dev);
  ASSERT_TRUE(Release(dev, "Dev"));
  ASSERT_TRUE(Release(dev, "Release"));
  ASSERT_TRUE(repo_->DeleteRelease(dev, "1"));
  auto code = repo_->GetQRCode(dev, "latest");
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(code->Content.ReleaseType, "Latest");
  EXPECT_EQ(code->Content.VersionNr, 0u);
}

TEST_P(RepositoryTest, SelectorsAreExact) {
  uint64_t app = Create("demo");
  MakeValid(app);
  ASSERT_TRUE(Release(app, "Release"));
  // "2" is well formed but one past the only release. The last text is 2 to the power of 64, which
  // must be rejected and not wrap round to 0. The words show that case counts.
  for (const char* s : {"0", "abc", "DEV", "Latest", "2", "-1", "18446744073709551616"}) {
    EXPECT_TRUE(repo_->GetRelease(app, s).error().Is(kErrNotFound)) << s;
  }
  // Reading a missing dev release has an error of its own, while deleting one reports the general
  // "not found". Callers that tell the two apart depend on this.
  EXPECT_TRUE(repo_->GetRelease(app, "dev").error().Is(kErrNoDevRelease));
  EXPECT_TRUE(repo_->GetBundle(app, "dev").error().Is(kErrNoDevRelease));
  EXPECT_TRUE(repo_->DeleteRelease(app, "dev").error().Is(kErrNotFound));
  EXPECT_TRUE(repo_->GetReleases(app + 100).error().Is(kErrNotFound));

  auto never = Create("never");
  // An app that was never released still gets a code for "latest", unlike an app whose only
  // release was deleted, which gets "not found".
  auto code = repo_->GetQRCode(never, "latest");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->Content.ReleaseType, "Latest");
}

TEST_P(RepositoryTest, DevReleasesAreReplacedAndCounted) {
  uint64_t app = Create("demo");
  MakeValid(app);
  ASSERT_TRUE(Release(app, "Dev", "T"));
  auto second = Release(app, "Dev", "");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Title, "");                          // the answer shows the request
  EXPECT_EQ(repo_->GetRelease(app, "dev")->Title, "T");  // the row kept its title
  // Both dev releases are counted, though the second replaced the first. The list checked next
  // holds numbered releases only, so it stays empty.
  EXPECT_EQ(repo_->GetApp(app)->DevVersion, 2u);
  EXPECT_TRUE(repo_->GetReleases(app)->empty());

  auto bundle = storage::ReadBundle(*repo_->GetBundle(app, "dev"));
  ASSERT_TRUE(bundle);
  // The bundle carries the count as it stood before its own release: the second dev release says 1
  // while the app's row has moved on to 2.
  EXPECT_EQ((*bundle->descriptor)["app"]["devReleaseVersion"], 1);
  EXPECT_EQ((*bundle->descriptor)["releaseType"], "Dev");
  EXPECT_EQ((*bundle->descriptor)["baseUrl"], "https://apps.example.com:8443");

  auto code = repo_->GetQRCode(app, "dev");
  EXPECT_EQ(
      (std::tuple{code->Content.ReleaseType, code->Content.ModelVersion, code->Content.VersionNr}),
      (std::tuple{std::string("Dev"), uint64_t{1}, uint64_t{0}}));

  // Deleting the dev release keeps the count going.
  ASSERT_TRUE(repo_->DeleteRelease(app, "dev"));
  // The app reports 0 while it has no dev release, but the count is kept: the next one is 3, not
  // 1.
  EXPECT_EQ(repo_->GetApp(app)->DevVersion, 0u);
  ASSERT_TRUE(Release(app, "Dev"));
  EXPECT_EQ(repo_->GetApp(app)->DevVersion, 3u);

  // A copy of the dev release needs no valid model.
  ASSERT_TRUE(repo_->UpdateModel(app, ModelDescriptor{"{}", false, false, {}}));
  auto copy = Release(app, "ReleaseFromDev");
  ASSERT_TRUE(copy) << copy.error().Text();
  EXPECT_EQ(copy->VersionNr, 1u);
  auto copied = storage::ReadBundle(*repo_->GetBundle(app, "1"));
  // The copy is not byte for byte: its descriptor says "Release" although the source said "Dev".
  // The model is the one the dev release held, not the "{}" saved just before, and it ends in a
  // newline.
  EXPECT_EQ((*copied->descriptor)["releaseType"], "Release");
  EXPECT_EQ(copied->model, "{\"pages\":[]}\n");
  auto numbered = repo_->GetQRCode(app, "1");
  EXPECT_EQ((std::tuple{numbered->Content.ReleaseType, numbered->Content.VersionNr}),
            (std::tuple{std::string("Release"), uint64_t{1}}));

  uint64_t none = Create("noDev");
  // The app has no valid model either, but what is reported is the missing dev release.
  EXPECT_TRUE(Release(none, "ReleaseFromDev").error().Is(kErrNotFound));
}

TEST_P(RepositoryTest, ABundleWrittenWhileTheAppChangedIsWrittenAgain) {
  uint64_t app = Create("demo");
  MakeValid(app);
  // The first bundle is written while someone else changes the title.
  store_->on_prepare = [&] {
    store_->on_prepare = nullptr;
    ASSERT_TRUE(repo_->UpdateApp(app, AppDescriptor{"", "New title", "", 0, 0, 0, ""}));
  };
  auto r = Release(app, "Release");
  ASSERT_TRUE(r) << r.error().Text();
  // Two writes for one release: the first bundle was made from an app whose title changed
  // meanwhile, so it was not used. The second one holds the new title.
  EXPECT_EQ(store_->prepared, 2);
  auto bundle = storage::ReadBundle(*repo_->GetBundle(app, "1"));
  EXPECT_EQ((*bundle->descriptor)["app"]["title"], "New title");

  // An app that keeps changing gets its release in one transaction.
  store_->prepared = 0;
  std::function<void()> change = [&] {
    // The title is the number of the attempt, so it differs every time. A repeated title would be
    // no real change, would leave the version alone and would not force another write.
    ASSERT_TRUE(repo_->UpdateApp(
        app, AppDescriptor{"", std::to_string(store_->prepared), "", 0, 0, 0, ""}));
  };
  store_->on_prepare = change;
  // The last write runs inside the transaction, where changing the app would wait for it.
  store_->on_prepare = [&] {
    if (store_->prepared <= 3) change();
  };
  r = Release(app, "Release");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->VersionNr, 2u);
  // Attempts 1, 2 and 3 are each overtaken by a change; the fourth runs in the transaction and
  // stands. Should the number of tries change in the repository, both this figure and the limit of
  // 3 in the hook have to follow.
  EXPECT_EQ(store_->prepared, 4);
}

TEST_P(RepositoryTest, AFailingStoreRollsTheDeletionBack) {
  uint64_t app = Create("demo");
  store_->fail_delete = true;
  // The store's own error reaches the caller, and the row is still there afterwards because the
  // transaction was rolled back. The later deletion, with the store working again, shows that
  // nothing was left half done.
  EXPECT_TRUE(repo_->DeleteApp(app).error().Is(kErrDisk));
  EXPECT_TRUE(repo_->GetApp(app));
  store_->fail_delete = false;
  ASSERT_TRUE(repo_->DeleteApp(app));
  EXPECT_TRUE(repo_->GetApp(app).error().Is(kErrNotFound));
  EXPECT_TRUE(repo_->DeleteApp(app).error().Is(kErrNotFound));
}

// Files left under an id by an owner deleted earlier (a database whose ids were given twice
// before) never reach the next app of that id; a deleted app's folder goes whole.
TEST_P(RepositoryTest, FilesOfADeletedOwnerReachNoNewApp) {
  uint64_t app = Create("demo");
  const uint64_t next = app + 1;
  const fs::path base = dir_ / "appdesigner";
  for (const char* name : {"media/0", "media/7", "release/1"}) {
    fs::create_directories((base / std::to_string(next) / name).parent_path());
    std::ofstream(base / std::to_string(next) / name) << "left over";
  }
  // The leftovers were laid under the id expected next. If the database gave another id, the
  // checks on that folder would prove nothing, so the test stops here.
  ASSERT_EQ(Create("other"), next);
  EXPECT_FALSE(fs::exists(base / std::to_string(next) / "media/0"));
  EXPECT_FALSE(fs::exists(base / std::to_string(next) / "release/1"));

  ASSERT_TRUE(repo_->DeleteApp(app));
  EXPECT_FALSE(fs::exists(base / std::to_string(app)));
}

TEST_P(RepositoryTest, TemplatesFromAppsMakeNewAppsWithTheirOwnResources) {
  uint64_t src = Create("demo");
  std::string used = AddImage(src), unused = AddImage(src);
  MakeValid(src, {used});
  // The sample is stored apart from the numbered resources; further down it must arrive in the new
  // app too, without adding to the count of two resources.
  ASSERT_TRUE(repo_->UpdateSample(src, ResourceRequest{File(storage::testing::Png(10, 10)), ""}));

  TemplateRequest request{{"tpl", "T", "", 2}, "FromApp", R"({"pages":[1]})", "demo", nullptr};
  auto made = repo_->AddTemplate(request, 1);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ((std::tuple{made->Name, made->Title, made->ModelVersion}),
            (std::tuple{std::string("tpl"), std::string("T"), uint64_t{2}}));
  struct Case {
    std::string name, type, app;
    const Error* err;
  };
  // These run after "tpl" was made, which the first case needs for its duplicate. The last case
  // asks for an import without giving a file.
  for (const auto& c : std::vector<Case>{{"tpl", "FromApp", "demo", &kErrTemplateAlreadyExists},
                                         {"ab", "FromApp", "demo", &kErrNameInvalid},
                                         {"other", "FromApp", "nothere", &kErrNotFound},
                                         {"other", "fromApp", "demo", &kErrPayloadInvalid},
                                         {"other", "FromFile", "", &kErrPayloadInvalid}}) {
    auto r = repo_->AddTemplate(TemplateRequest{{c.name, "", "", 0}, c.type, "{}", c.app, {}}, 1);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(*c.err)) << c.name << ": " << r.error().Text();
  }
  auto all = repo_->GetTemplates({IdOf("tpl", "web_apps_templates")});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(IdOf("other", "web_apps_templates"), 0u);  // failed additions left no row
  // An empty list of ids means no templates, not all of them.
  EXPECT_TRUE(repo_->GetTemplates({})->empty());

  AppRequest from;
  from.App.Name = "fromTpl";
  from.Type = "FromTemplate";
  from.Template = "tpl";
  auto app = repo_->CreateApp(from, 1);
  ASSERT_TRUE(app) << app.error().Text();
  EXPECT_EQ(app->ModelVersion, 2u);
  uint64_t id = IdOf("fromTpl");
  auto resources = repo_->GetResources(id);
  ASSERT_EQ(resources->size(), 2u);
  std::map<std::string, std::string> old_ids;
  // Both pictures are copied, used or not. Each copy gets a new id and keeps the source's id in
  // OldId, so references in the copied model can be matched to the new resources; the map goes
  // from old to new.
  for (const auto& r : *resources) {
    EXPECT_NE(r.ID, r.OldId);
    old_ids[r.OldId] = r.ID;
  }
  ASSERT_EQ(old_ids.count(used), 1u);
  ASSERT_EQ(old_ids.count(unused), 1u);
  auto model = repo_->GetModel(id);
  // The model comes from the template request, not from the source app, and is stored with a
  // newline at its end. It starts as not valid, and the mark on the used resource has moved to the
  // new id.
  EXPECT_EQ((std::tuple{model->Model, model->Valid, model->FromTemplate, model->Resources}),
            (std::tuple{std::string("{\"pages\":[1]}\n"), false, true,
                        std::vector<std::string>{old_ids[used]}}));
  EXPECT_EQ(*repo_->GetResource(id, old_ids[used], false), *repo_->GetResource(src, used, false));
  EXPECT_EQ(*repo_->GetSample(id), *repo_->GetSample(src));

  // Saving the model as no longer new ends the template phase.
  ASSERT_TRUE(repo_->UpdateModel(id, ModelDescriptor{"{}", false, true, {}}));
  EXPECT_FALSE(repo_->GetResources(id)->front().OldId.empty());
  ASSERT_TRUE(repo_->UpdateModel(id, ModelDescriptor{"{}", false, false, {}}));
  auto ended = repo_->GetResources(id);
  ASSERT_TRUE(ended);
  for (const auto& r : *ended) EXPECT_EQ(r.OldId, "") << r.ID;

  from.App.Name = "again";
  from.Template = "nothere";
  EXPECT_TRUE(repo_->CreateApp(from, 1).error().Is(kErrNotFound));
  from.Template = "tpl";
  EXPECT_TRUE(repo_->CreateApp(from, 2).error().Is(kErrNotFound));  // another tenant's
  EXPECT_EQ(IdOf("again"), 0u);
}

TEST_P(RepositoryTest, ImportsTakeNamesFromTheFormOrTheBundle) {
  uint64_t src = Create("demo");
  ASSERT_TRUE(repo_->AddTemplate(
      TemplateRequest{{"tpl", "T", "D", 0}, "FromApp", R"({"a":1})", "demo", nullptr}, 1));
  const std::string exported = *repo_->ExportTemplate(IdOf("tpl", "web_apps_templates"));
  auto import = [&](const std::string& name, const std::string& bytes) {
    return repo_->AddTemplate(TemplateRequest{{name, "", "", 0}, "FromFile", "", "", File(bytes)},
                              1);
  };
  // With no name in the form the bundle's name "tpl" is used, which the source template still
  // holds.
  EXPECT_TRUE(import("", exported).error().Is(kErrTemplateAlreadyExists));
  auto imported = import("imported", exported);
  ASSERT_TRUE(imported) << imported.error().Text();
  // The form wins field by field: its name is taken, while its empty title and description are
  // filled from the bundle.
  EXPECT_EQ((std::tuple{imported->Name, imported->Title, imported->Description}),
            (std::tuple{std::string("imported"), std::string("T"), std::string("D")}));
  EXPECT_TRUE(import("bad name", exported).error().Is(kErrNameInvalid));

  // The bundle's own name must make a valid name as well.
  auto bundle = [](const std::string& descriptor) {
    return *storage::testing::Bundle({storage::TextSource("bundle-descriptor.json", descriptor)});
  };
  EXPECT_TRUE(import("", bundle(R"({"descriptorFormat":"Template","name":"bad name/x"})"))
                  .error()
                  .Is(kErrNameInvalid));
  EXPECT_TRUE(import("", bundle(R"({"descriptorFormat":"Template","name":"fromBundle"})")));
  EXPECT_TRUE(
      import("x1x", bundle(R"({"descriptorFormat":"Release"})")).error().Is(kErrPayloadInvalid));
  MakeValid(src);
  ASSERT_TRUE(Release(src, "Release"));
  // A real release bundle is refused as well, so being readable is not enough: the descriptor has
  // to be in the template format.
  EXPECT_TRUE(import("x2x", *repo_->GetBundle(src, "1")).error().Is(kErrPayloadInvalid));
  EXPECT_FALSE(import("x3x", "not a bundle"));
  for (const char* name : {"x1x", "x2x", "x3x"}) {
    EXPECT_EQ(IdOf(name, "web_apps_templates"), 0u) << name;
  }
}

TEST_P(RepositoryTest, AnUpdateChangesTheRowButNotTheBundle) {
  Create("demo");
  ASSERT_TRUE(repo_->AddTemplate(
      TemplateRequest{{"tpl", "T", "D", 3}, "FromApp", "{}", "demo", nullptr}, 1));
  const uint64_t id = IdOf("tpl", "web_apps_templates");
  // Empty strings and a model version of 0 mean "leave as it is", so an update cannot blank a
  // field.
  auto same = repo_->UpdateTemplate(id, TemplateRequest{});
  ASSERT_TRUE(same);
  EXPECT_EQ((std::tuple{same->Title, same->Description, same->ModelVersion}),
            (std::tuple{std::string("T"), std::string("D"), uint64_t{3}}));
  auto changed =
      repo_->UpdateTemplate(id, TemplateRequest{{"renamed", "", "New", 0}, "", "", "", {}});
  ASSERT_TRUE(changed);
  // The new name is ignored and the empty title keeps "T"; only the description changes. The
  // exported bundle still says "D" because it was written when the template was made.
  EXPECT_EQ((std::tuple{changed->Name, changed->Title, changed->Description}),
            (std::tuple{std::string("tpl"), std::string("T"), std::string("New")}));
  auto bundle = storage::ReadBundle(*repo_->ExportTemplate(id));
  EXPECT_EQ((*bundle->descriptor)["description"], "D");

  ASSERT_TRUE(repo_->DeleteTemplate(id));
  for (auto err : {repo_->GetTemplate(id).error(), repo_->ExportTemplate(id).error(),
                   repo_->UpdateTemplate(id, {}).error(), repo_->DeleteTemplate(id).error()}) {
    EXPECT_TRUE(err.Is(kErrNotFound)) << err.Text();
  }
}

TEST_P(RepositoryTest, TheVersionAnnouncesTheAppService) {
  auto reg = registry_.NewRegistration("appservice.grpc");
  reg.SetPort(50051);
  ASSERT_TRUE(reg.Register(Context::Background()));
  // The service is registered only now, long after SetUp handed its query to the repository, so
  // the query has to be resolved at the time of the call. The host is announced without the
  // address's port 8443; the port beside it is the registered 50051.
  Version v = repo_->GetVersion();
  EXPECT_EQ((std::tuple{v.BaseUrl, v.ProtocolUrl, v.ProtocolPort}),
            (std::tuple{std::string("https://apps.example.com:8443"),
                        std::string("apps.example.com"), uint64_t{50051}}));
}

// The backend's name becomes the end of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Backends, RepositoryTest, ::testing::ValuesIn(sql::testing::Backends()),
                         [](const auto& info) { return info.param; });

// Path, query and fragment are dropped and an explicit port is kept; an address without a scheme
// gets "https".
TEST(PublicBaseUrlTest, SchemeAndHostOnly) {
  EXPECT_EQ(PublicBaseUrl(*url::Parse("http://h:1/x?y#z")), "http://h:1");
  EXPECT_EQ(PublicBaseUrl(*url::Parse("//host.example")), "https://host.example");
}

}  // namespace
}  // namespace veyra::module::appdesigner::repository
