#include "module/workflow/internal/library/provider.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "module/workflow/internal/description/description.h"

namespace veyra::module::workflow::library {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string data;  // file content, or the link target
};

// A zip of `entries`, made in memory.
std::string Zip(const std::vector<Entry>& entries) {
  std::string out(1 << 20, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, e.type == AE_IFDIR ? 0755 : 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, e.data.c_str());
    if (e.type == AE_IFREG) archive_entry_set_size(ae, e.data.size());
    archive_write_header(a, ae);
    if (e.type == AE_IFREG) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

const std::vector<Entry> kLibrary = {
    {"package.json", AE_IFREG, R"({"name":"wf_modules","version":"1.2.2"})"},
    {"node_modules/", AE_IFDIR, ""},
    {"node_modules/ovrant-wot/", AE_IFDIR, ""},
    {"node_modules/ovrant-wot/package.json", AE_IFREG,
     R"({"name":"ovrant-wot","version":"1.2.2","scripts":{"test":"x"}})"},
    {"node_modules/ovrant-wot/index.js", AE_IFREG, std::string(5000, 'x')},
};

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("provider_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    base_ = root_ / "base";
  }
  void TearDown() override { fs::remove_all(root_); }

  Provider Make(std::string zip) {
    zip_ = std::move(zip);
    // The small library's own figures: 2 directories, 2 files, a little over 5,000 bytes.
    Archive a{
        .zip = zip_, .version = "1.2.2", .size = {5000, 5200}, .dirs = {2, 2}, .files = {2, 4}};
    return Provider(base_.string(), a, {});
  }

  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  fs::path root_, base_;
  std::string zip_;
};

TEST_F(ProviderTest, InstallsAndChecksTheTree) {
  Provider p = Make(Zip(kLibrary));
  EXPECT_TRUE(p.Verify().error().Is(description::kErrNotFound));
  Write(base_ / "17" / "script.js", "kept");
  ASSERT_TRUE(p.Extract());
  EXPECT_TRUE(p.Verify());
  EXPECT_EQ(Count((base_ / "node_modules").string())->files, 2);

  // Small local changes pass; more files than the window holds do not.
  Write(base_ / "node_modules" / "extra1.js", "1");
  EXPECT_TRUE(p.Verify());
  Write(base_ / "node_modules" / "extra2.js", "2");
  Write(base_ / "node_modules" / "extra3.js", "3");
  EXPECT_TRUE(p.Verify().error().Is(kErrModifiedLib));

  // Another version, or a version file that is not a script description, is not the library.
  Write(base_ / "node_modules" / "ovrant-wot" / "package.json", R"({"version":"1.2.3"})");
  EXPECT_TRUE(p.Verify().error().Is(kErrInvalidLibVersion));
  Write(base_ / "node_modules" / "ovrant-wot" / "package.json",
        R"({"version":"1.2.2","scripts":{"a":1}})");
  EXPECT_TRUE(p.Verify().error().Is(kErrInvalidLibVersion));

  ASSERT_TRUE(p.Extract());
  EXPECT_TRUE(p.Verify());
  EXPECT_FALSE(fs::exists(base_ / "node_modules" / "extra1.js"));
  std::ifstream kept(base_ / "17" / "script.js");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
}

TEST_F(ProviderTest, AnArchiveWithoutTheLibraryFails) {
  Provider p = Make(Zip({{"package.json", AE_IFREG, "{}"}}));
  EXPECT_TRUE(p.Extract().error().Is(kErrLibraryNotFound));
}

TEST_F(ProviderTest, RefusesEntriesThatLeaveTheTargetOrAreNoFiles) {
  const std::string outside = (root_ / "outside").string();
  struct Case {
    const char* what;
    Entry entry;
  };
  for (const auto& c : std::vector<Case>{
           {"parent", {"../outside", AE_IFREG, "x"}},
           {"deeper parent", {"node_modules/../../outside", AE_IFREG, "x"}},
           {"absolute", {outside, AE_IFREG, "x"}},
           {"symlink", {"node_modules/link", AE_IFLNK, outside}},
       }) {
    fs::remove_all(base_);
    std::vector<Entry> entries = {{"node_modules/", AE_IFDIR, ""}, c.entry};
    Provider p = Make(Zip(entries));
    auto st = p.Extract();
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().Is(kErrUnsafeEntry)) << c.what << ": " << st.error().Text();
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "outside"))) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "node_modules" / "link"))) << c.what;
  }
}

TEST_F(ProviderTest, DoesNotWriteThroughALinkInTheTarget) {
  // A script may leave a link where the library's root files go.
  fs::create_directories(base_);
  Write(root_ / "victim", "untouched");
  fs::create_symlink(root_ / "victim", base_ / "package.json");
  Provider p = Make(Zip(kLibrary));
  EXPECT_FALSE(p.Extract());
  std::ifstream victim(root_ / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "untouched");
}

}  // namespace
}  // namespace veyra::module::workflow::library
