/*
 * Builds real directory trees in a temporary directory and checks what WalkTree and RemoveTree do
 * with them, by return value, by the entries the visitor was handed and by what is left on disk.
 * Each test works on a tree named "top" in a directory of its own; two of them put files beside
 * it, as "outside", to show that nothing beyond the tree is visited or removed. Chain makes the
 * trees too deep for full paths, and OpenDescriptors, taken before, during and after a call, shows
 * whether descriptors pile up or stay open.
 */
#include "platform/files/tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stop_token>
#include <thread>

#include "platform/testing/temp_dir.h"

namespace veyra::files {
namespace {

namespace fs = std::filesystem;

// The listing holds a descriptor of its own while it is read, so each count is one higher;
// comparing two counts cancels that out.
size_t OpenDescriptors() {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// `levels` nested directories "d" below `top`, each with a file; made relative to the deepest
// one, since their full paths pass what a path may hold.
void Chain(const fs::path& top, int levels) {
  // A failed assert returns from Chain only, and the calling test goes on.
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    // Goes beside "d", so each level adds two entries at the same depth. A failed open gives -1,
    // which the check on the write then catches.
    int file = ::openat(fd, "f", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::write(file, "x", 1), 1);
    ::close(file);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
}

TEST(Tree, DeepAndWideTreesAreWalkedAndRemovedWithFewDescriptors) {
  testing::TempDir tmp;
  const fs::path top = tmp.path() / "top";
  fs::create_directories(top / "wide");
  for (int i = 0; i < 300; ++i) {
    fs::create_directories(top / "wide" / std::to_string(i) / "sub");
    std::ofstream(top / "wide" / std::to_string(i) / "sub" / "f") << "x";
    std::ofstream(top / "wide" / ("f" + std::to_string(i))) << "x";
  }
  Chain(top, 2000);
  const size_t before = OpenDescriptors();
  size_t most = 0, entries = 0;
  int deepest = 0;
  ASSERT_TRUE(WalkTree(top.string(), 10000, [&](const TreeEntry& e) {
    ++entries;
    deepest = std::max(deepest, e.depth);
    // Sampled at depths 500, 1000, 1500 and 2000 only, since each count lists a directory.
    if (e.depth % 500 == 0) most = std::max(most, OpenDescriptors());
    return Step::kDescend;
  }));
  // "wide" itself, then four entries for each of the 300 numbers (the directory, its "sub", the
  // file in that, the file beside it), then "d" and "f" for each level of the chain: 1 + 1200 +
  // 4000 = 5201.
  EXPECT_EQ(entries, 1u + 300 * 4 + 2000 * 2);
  EXPECT_EQ(deepest, 2000);
  // The cursor goes back up through ".." rather than keeping parents open, so the bound is a small
  // constant, whatever the depth.
  EXPECT_LE(most, before + 3);
  EXPECT_EQ(OpenDescriptors(), before);

  // Deeper than the bound: the walk ends there.
  int reached = 0;
  auto st = WalkTree(top.string(), 256, [&](const TreeEntry& e) {
    reached = std::max(reached, e.depth);
    return Step::kDescend;
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrTooDeep));
  // An entry at depth 257 ends the walk before the visitor is called.
  EXPECT_EQ(reached, 256);

  ASSERT_TRUE(RemoveTree(top.string())) << RemoveTree(top.string()).error().Text();
  EXPECT_FALSE(fs::exists(top));
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_TRUE(RemoveTree(top.string()));  // gone counts as removed
}

TEST(Tree, LinksAreNeverFollowed) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "outside" / "dir");
  std::ofstream(tmp.path() / "outside" / "dir" / "kept") << "x";
  const fs::path top = tmp.path() / "top";
  fs::create_directories(top / "a");
  fs::create_directory_symlink(tmp.path() / "outside", top / "a" / "link");
  fs::create_symlink(tmp.path() / "outside" / "dir" / "kept", top / "file-link");
  std::set<std::string> seen;
  ASSERT_TRUE(WalkTree(top.string(), 10, [&](const TreeEntry& e) {
    seen.insert(e.name);
    return Step::kDescend;
  }));
  // The visitor asks to descend everywhere, yet "dir" and "kept" are missing: the walk stats the
  // link itself, which is no directory.
  EXPECT_EQ(seen, (std::set<std::string>{"a", "link", "file-link"}));
  ASSERT_TRUE(RemoveTree(top.string()));
  EXPECT_FALSE(fs::exists(top));
  EXPECT_TRUE(fs::exists(tmp.path() / "outside" / "dir" / "kept"));
  // A link given as the tree itself goes as a link.
  fs::create_directory_symlink(tmp.path() / "outside", tmp.path() / "top");
  ASSERT_TRUE(RemoveTree(top.string()));
  EXPECT_TRUE(fs::exists(tmp.path() / "outside" / "dir" / "kept"));
}

TEST(Tree, ADirectoryMovedDuringTheWalkCannotLeadItOutside) {
  testing::TempDir tmp;
  const fs::path top = tmp.path() / "top";
  fs::create_directories(top / "a" / "b" / "c");
  std::ofstream(top / "a" / "b" / "c" / "f") << "x";
  std::ofstream(tmp.path() / "outside") << "x";
  std::set<std::string> seen;
  auto st = WalkTree(top.string(), 10, [&](const TreeEntry& e) {
    seen.insert(e.name);
    // The walk is in c: c moves up to the top, so that its ".." is no longer b.
    if (std::string(e.name) == "f") fs::rename(top / "a" / "b" / "c", top / "c");
    return Step::kDescend;
  });
  ASSERT_FALSE(st);
  // Going up from c, the cursor compares the identity of ".." with the one it noted for b, finds
  // top instead and gives up. Going on by ".." alone, the next step up would list the directory
  // that holds "outside".
  EXPECT_TRUE(st.error().Is(kErrMoved));
  EXPECT_FALSE(seen.contains("outside"));
}

TEST(Tree, UnreadableDirectoriesAreRemovedToo) {
  testing::TempDir tmp;
  const fs::path top = tmp.path() / "top";
  fs::create_directories(top / "locked" / "inner");
  std::ofstream(top / "locked" / "inner" / "f") << "x";
  // Cannot be listed by its owner: OpenDir gives the rights back and opens it again.
  fs::permissions(top / "locked" / "inner", fs::perms::none);
  // Can be listed but not written, so removing "inner" fails with EACCES until Empty restores the
  // rights of the directory it is in.
  fs::permissions(top / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_TRUE(RemoveTree(top.string())) << RemoveTree(top.string()).error().Text();
  EXPECT_FALSE(fs::exists(top));
}

// Two removals of one tree at once (a deletion beside the end of a run, a stop beside the
// cleaning) both succeed, whichever takes which directory, and leave nothing.
TEST(Tree, TwoRemovalsOfOneTreeNeverFailEachOther) {
  testing::TempDir tmp;
  const fs::path top = tmp.path() / "top";
  for (int round = 0; round < 3; ++round) {
    fs::create_directories(top / "wide");
    for (int i = 0; i < 50; ++i) {
      fs::create_directories(top / "wide" / std::to_string(i) / "sub");
      std::ofstream(top / "wide" / std::to_string(i) / "sub" / "f") << "x";
    }
    // Either removal may take a directory the other is in; the other then starts again from the
    // top instead of failing.
    Chain(top, 400);
    Status first, second;
    std::thread other([&] { second = RemoveTree(top.string()); });
    first = RemoveTree(top.string());
    // Joined before the asserts, which may return from the test: destroying a thread still
    // joinable would end the process. `second` may be read only from here on.
    other.join();
    ASSERT_TRUE(first) << first.error().Text();
    ASSERT_TRUE(second) << second.error().Text();
    ASSERT_FALSE(fs::exists(top)) << "round " << round;
  }
}

TEST(Tree, ARemovalStopsWhenAskedAndAnotherTakesTheRest) {
  testing::TempDir tmp;
  const fs::path top = tmp.path() / "top";
  fs::create_directories(top);
  // The tree must not be empty: RemoveTree first tries to remove "top" itself and looks at the
  // stop token only once that fails.
  Chain(top, 50);
  std::stop_source stop;
  stop.request_stop();
  auto st = RemoveTree(top.string(), stop.get_token());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrStopped));
  // The token is checked before the first entry is read, so even the first level still stands.
  EXPECT_TRUE(fs::exists(top / "d"));
  ASSERT_TRUE(RemoveTree(top.string()));
  EXPECT_FALSE(fs::exists(top));
}

}  // namespace
}  // namespace veyra::files
