/*
 * Runs Provider against small zips built in memory and a temporary directory of its own for each
 * test. The digest that the packer would supply is taken from a first installation. Most tests
 * then disturb the disk or the archive, check which error Verify or Extract gives, and install
 * again to see the tree restored. Cases in a loop share one tree or rebuild it, so each must leave
 * a state that the next can start from.
 */
#include "module/workflow/internal/library/provider.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "module/workflow/internal/description/description.h"
#include "module/workflow/internal/library/digest.h"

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
  // A fixed buffer of 1 MiB, which the finished zip must fit into; it is cut to the bytes used at
  // the end.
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
    // The size belongs to the header and must be set before that is written.
    if (e.type == AE_IFREG) archive_entry_set_size(ae, e.data.size());
    archive_write_header(a, ae);
    if (e.type == AE_IFREG) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  // Closing writes the zip's directory at the end, so `used` is final only after this call.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// The smallest archive that Verify accepts. It has no "package-lock.json", which CheckModes
// tolerates, and its first entry is the "package.json" that a later test compares by index.
const std::vector<Entry> kLibrary = {
    {"package.json", AE_IFREG, R"({"name":"wf_modules","version":"1.2.2"})"},
    {"node_modules/", AE_IFDIR, ""},
    {"node_modules/ovrant-wot/", AE_IFDIR, ""},
    {"node_modules/ovrant-wot/package.json", AE_IFREG,
     R"({"name":"ovrant-wot","version":"1.2.2","scripts":{"test":"x"}})"},
    {"node_modules/ovrant-wot/index.js", AE_IFREG, std::string(5000, 'x')},
};

// Gives each test an empty root with the base directory's path below it; what lies beside the base
// serves as the outside world.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process number and test name keep tests that run at the same time apart.
    root_ = fs::temp_directory_path() /
            ("provider_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Only named, not made: Extract has to create it.
    base_ = root_ / "base";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The archive only views the zip, so the bytes are kept in `zip_`. A second call replaces them,
  // and a provider from an earlier call must not extract after that.
  Provider Make(std::string zip, std::string digest = "") {
    zip_ = std::move(zip);
    Archive a{.zip = zip_, .version = "1.2.2", .digest = std::move(digest)};
    return Provider(base_.string(), a, {});
  }

  std::string Digest() {
    std::string failure;
    std::string d = TreeDigest((base_ / "node_modules").string(), false, failure);
    EXPECT_FALSE(d.empty()) << failure;
    return d;
  }

  // Overwriting an existing file keeps its mode, so such a change shows in the content and not in
  // CheckModes.
  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  fs::path root_, base_;
  std::string zip_;
};

TEST_F(ProviderTest, InstallsAndChecksTheTreeByContent) {
  // The digest the packer would have written: that of a first installation.
  ASSERT_TRUE(Make(Zip(kLibrary)).Extract(Context::Background()));
  const std::string digest = Digest();
  fs::remove_all(base_);

  Provider p = Make(Zip(kLibrary), digest);
  // Nothing is installed and even the base is missing, which CloseBase accepts, so the answer is
  // "not found" and not a failed stat.
  EXPECT_TRUE(p.Verify().error().Is(description::kErrNotFound));
  // Stands for a script beside the library, which every later extraction must leave alone.
  Write(base_ / "17" / "script.js", "kept");
  ASSERT_TRUE(p.Extract(Context::Background()));
  EXPECT_TRUE(p.Verify());

  const fs::path lib = base_ / "node_modules";
  const fs::path index = lib / "ovrant-wot" / "index.js";
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  for (const auto& c : std::vector<Case>{
           {"a byte changed, size kept", [&] { Write(index, "y" + std::string(4999, 'x')); }},
           {"a file added", [&] { Write(lib / "extra.js", ""); }},
           {"a file removed", [&] { fs::remove(index); }},
           {"a directory added", [&] { fs::create_directories(lib / "empty"); }},
           {"a file renamed", [&] { fs::rename(index, lib / "ovrant-wot" / "index2.js"); }},
           {"a link to the same content",
            [&] {
              // The content behind the link is the same, so only the entry's kind differs;
              // CheckModes refuses it before any digest is taken.
              Write(root_ / "copy.js", std::string(5000, 'x'));
              fs::remove(index);
              fs::create_symlink(root_ / "copy.js", index);
            }},
       }) {
    // Each round breaks the tree, sees it reported and installs it again, so the next case starts
    // from a good tree.
    c.change();
    EXPECT_TRUE(p.Verify().error().Is(kErrModifiedLib)) << c.what;
    ASSERT_TRUE(p.Extract(Context::Background())) << c.what;
    EXPECT_TRUE(p.Verify()) << c.what;
    EXPECT_EQ(Digest(), digest) << c.what;
  }

  // Another version, or a version file that is not a script description, is not the library.
  Write(lib / "ovrant-wot" / "package.json", R"({"version":"1.2.3"})");
  // The content differs too, but the version is compared before the digest and decides the error.
  EXPECT_TRUE(p.Verify().error().Is(kErrInvalidLibVersion));
  Write(lib / "ovrant-wot" / "package.json", R"({"version":"1.2.2","scripts":{"a":1}})");
  // The version is right here, but a script that is a number and not text makes DescriptionVersion
  // reject the whole file.
  EXPECT_TRUE(p.Verify().error().Is(kErrInvalidLibVersion));

  ASSERT_TRUE(p.Extract(Context::Background()));
  EXPECT_TRUE(p.Verify());
  std::ifstream kept(base_ / "17" / "script.js");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
}

TEST_F(ProviderTest, AnArchiveWithoutTheLibraryFails) {
  // The unpacking itself succeeds; the version check after it finds no "ovrant-wot" and fails the
  // extraction.
  Provider p = Make(Zip({{"package.json", AE_IFREG, "{}"}}));
  EXPECT_TRUE(p.Extract(Context::Background()).error().Is(kErrLibraryNotFound));
}

TEST_F(ProviderTest, AStopEndsTheExtractionAndTheNextOneInstalls) {
  Provider p = Make(Zip(kLibrary));
  auto [stopped, stop] = WithCancel(Context::Background());
  // Cancelled before the start, so ExtractAll ends ahead of the first entry and leaves the base
  // directory empty.
  stop();
  auto st = p.Extract(stopped);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrCanceled)) << st.error().Text();
  EXPECT_FALSE(fs::exists(base_ / "node_modules" / "ovrant-wot" / "package.json"));
  // The same provider works again with a live context: a stopped run leaves nothing behind that
  // blocks the next.
  ASSERT_TRUE(p.Extract(Context::Background()));
  EXPECT_TRUE(fs::exists(base_ / "node_modules" / "ovrant-wot" / "package.json"));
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
    // A good directory entry comes first, so the refusal happens in the middle of an extraction
    // and not at its start.
    std::vector<Entry> entries = {{"node_modules/", AE_IFDIR, ""}, c.entry};
    Provider p = Make(Zip(entries));
    auto st = p.Extract(Context::Background());
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().Is(kErrUnsafeEntry)) << c.what << ": " << st.error().Text();
    // Looks at the name itself without following it, so that a dangling link would be noticed too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "outside"))) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "node_modules" / "link"))) << c.what;
  }
}

TEST_F(ProviderTest, ReplacesWhatStandsWhereTheLibrarysFilesGoWithoutWritingThroughIt) {
  // Lies outside the base; its text shows whether an installation wrote through a link or a shared
  // file.
  const fs::path victim = root_ / "victim";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  for (const auto& c : std::vector<Case>{
           {"a link", [&] { fs::create_symlink(victim, base_ / "package.json"); }},
           {"a second name", [&] { fs::create_hard_link(victim, base_ / "package.json"); }},
           {"a FIFO", [&] { ASSERT_EQ(::mkfifo((base_ / "package.json").c_str(), 0666), 0); }},
           {"a directory", [&] { Write(base_ / "package.json" / "inner", "x"); }},
       }) {
    // Each case starts from an empty base with only its own obstacle at "package.json".
    fs::remove_all(base_);
    fs::create_directories(base_);
    Write(victim, "untouched");
    c.make();
    Provider p = Make(Zip(kLibrary));
    // Extract must remove the obstacle, not open it: a FIFO opened for writing could wait for a
    // reader, and a link or second name would lead to the victim.
    ASSERT_TRUE(p.Extract(Context::Background())) << c.what;
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched") << c.what;
    std::ifstream installed(base_ / "package.json");
    // Entry 0 of the library is "package.json", so the obstacle was replaced by the archive's own
    // file.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(installed), {}), kLibrary[0].data)
        << c.what;
  }
}

// The mode of the entry itself, links not followed, with the special bits included as in Misfit.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(ProviderTest, TheLibraryIsTheServersWhateverModesItWasLeftWith) {
  const fs::path lib = base_ / "node_modules";
  const fs::path index = lib / "ovrant-wot" / "index.js";
  // Installed with the library's modes whatever the file-creation mask.
  std::string digest;
  // Mask 0 removes nothing from a requested mode, while 077 would turn 0755 into 0700 and 0644
  // into 0600; both must end the same.
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    fs::remove_all(base_);
    // The mask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    const mode_t before = ::umask(mask);
    Status st = Make(Zip(kLibrary)).Extract(Context::Background());
    ::umask(before);
    ASSERT_TRUE(st) << mask;
    digest = Digest();
    for (const auto& p : {base_, lib, lib / "ovrant-wot"}) EXPECT_EQ(Mode(p), 0755u) << p << mask;
    for (const auto& p : {base_ / "package.json", index}) EXPECT_EQ(Mode(p), 0644u) << p << mask;
  }

  Provider p = Make(Zip(kLibrary), digest);
  ASSERT_TRUE(p.Verify());
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  std::vector<Case> cases = {
      {"a file writable by others", [&] { fs::permissions(index, fs::perms::all); }},
      {"a directory writable by others",
       [&] { fs::permissions(lib / "ovrant-wot", fs::perms::all); }},
      {"the library's directory writable by its group",
       [&] { fs::permissions(lib, fs::perms::group_write, fs::perm_options::add); }},
      {"the base's package.json writable by others",
       [&] {
         // This file lies outside "node_modules", so the digest does not cover it; only the loop
         // over the installed names in CheckModes sees the change.
         fs::permissions(base_ / "package.json", fs::perms::others_write, fs::perm_options::add);
       }},
      {"a file with a second name", [&] { fs::create_hard_link(index, root_ / "held"); }},
  };
  // Giving a file away needs the superuser's rights, so this case is added only when the test has
  // them.
  if (::geteuid() == 0) {
    cases.push_back(
        {"a file of another user", [&] { ASSERT_EQ(::lchown(index.c_str(), 65534, 65534), 0); }});
  }
  for (const auto& c : cases) {
    c.change();
    // None of these changes touches a byte of content, so the digest alone would still match;
    // owner, mode or link count must give them away.
    auto st = p.Verify();
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().Is(kErrModifiedLib)) << c.what << ": " << st.error().Text();
    ASSERT_TRUE(p.Extract(Context::Background())) << c.what;
    EXPECT_TRUE(p.Verify()) << c.what;
    // The new installation brings back the modes as well, not just a tree that Verify accepts.
    EXPECT_EQ(Mode(index), 0644u) << c.what;
    EXPECT_EQ(Mode(lib / "ovrant-wot"), 0755u) << c.what;
  }
  // What was held through another name is no longer the library.
  { std::ofstream(root_ / "held", std::ios::app) << "appended"; }
  // The extraction removed the old name and made a new file, so the appended text reached only the
  // file still called "held".
  EXPECT_TRUE(p.Verify());

  // The base directory takes no entry from others: the check narrows it first.
  fs::permissions(base_, fs::perms::all);
  // A base directory open to others is corrected and not reported: CloseBase turns 0777 into 0755
  // and the check goes on.
  EXPECT_TRUE(p.Verify());
  EXPECT_EQ(Mode(base_), 0755u);
}

}  // namespace
}  // namespace veyra::module::workflow::library
