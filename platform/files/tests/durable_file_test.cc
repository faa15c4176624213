#include "platform/files/durable_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace veyra::files {
namespace {

namespace fs = std::filesystem;

std::string Content(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t Entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(DurableFile, ReplacesWholeAndLeavesNothingBehind) {
  testing::TempDir tmp;
  const std::string path = tmp.File("state.json");
  ASSERT_TRUE(ReplaceFile(path, "old"));
  ASSERT_TRUE(ReplaceFile(path, "new content", 0600));
  EXPECT_EQ(Content(path), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0600, 0u);
  EXPECT_EQ(Entries(tmp.path()), 1u);

  {
    // A file dropped before its commit leaves the old content and no temporary file.
    auto file = DurableFile::Create(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("half"));
  }
  EXPECT_EQ(Content(path), "new content");
  EXPECT_EQ(Entries(tmp.path()), 1u);

  // A target that cannot be replaced (a directory) fails and leaves no temporary file.
  fs::create_directory(tmp.path() / "dir");
  fs::create_directory(tmp.path() / "dir" / "inner");
  EXPECT_FALSE(ReplaceFile(tmp.File("dir"), "x"));
  EXPECT_EQ(Entries(tmp.path()), 2u);

  ASSERT_TRUE(RemoveFile(path));
  ASSERT_TRUE(RemoveFile(path));  // gone already
  EXPECT_FALSE(fs::exists(path));
}

TEST(ReadRegularFile, ReadsOnlyRegularFilesOfOneNameAndNeverBlocks) {
  testing::TempDir tmp;
  const std::string file = tmp.File("f");
  ASSERT_TRUE(ReplaceFile(file, "0123456789"));
  auto whole = ReadRegularFile(file, 10);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "0123456789");
  EXPECT_TRUE(ReadRegularFile(file, 9).error().Is(kErrFileTooLarge));
  EXPECT_TRUE(ReadRegularFile(tmp.File("missing"), 10).error().Is(kErrNotFound));

  fs::create_directory(tmp.path() / "dir");
  ASSERT_EQ(::mkfifo(tmp.File("fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  fs::create_symlink("loop", tmp.path() / "loop");
  fs::create_symlink("f", tmp.path() / "link");
  // A second name of another file: through it the reader would take that file for its own.
  ASSERT_TRUE(ReplaceFile(tmp.File("other"), "0123"));
  fs::create_hard_link(tmp.path() / "other", tmp.path() / "hardlink");
  for (const char* name : {"dir", "fifo", "loop", "link", "hardlink", "other"}) {
    auto read = ReadRegularFile(tmp.File(name), 10);
    ASSERT_FALSE(read) << name;
    EXPECT_TRUE(read.error().Is(kErrNotRegular)) << name << ": " << read.error().Text();
  }

  // The same beneath a directory held open.
  process::Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.Valid());
  EXPECT_EQ(ReadRegularFileAt(dir.Get(), "f", 10).value_or(""), "0123456789");
  EXPECT_TRUE(ReadRegularFileAt(dir.Get(), "f", 9).error().Is(kErrFileTooLarge));
  EXPECT_TRUE(ReadRegularFileAt(dir.Get(), "missing", 10).error().Is(kErrNotFound));
  for (const char* name : {"dir", "fifo", "loop", "link"}) {
    auto read = ReadRegularFileAt(dir.Get(), name, 10);
    ASSERT_FALSE(read) << name;
    EXPECT_TRUE(read.error().Is(kErrNotRegular)) << name << ": " << read.error().Text();
  }
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Whatever stands where a file read back at the start should be, nothing but a regular file of
// one name is opened: a link's target is neither read, made nor changed, and no open blocks.
TEST(OpenRegularFile, OpensOnlyARegularFileOfOneName) {
  testing::TempDir tmp;
  const std::string other = tmp.File("other");
  ASSERT_TRUE(ReplaceFile(other, "another file's content", 0644));
  fs::create_symlink(other, tmp.path() / "link");
  fs::create_symlink(tmp.File("made-through-link"), tmp.path() / "dangling");
  fs::create_directory(tmp.path() / "dir");
  ASSERT_EQ(::mkfifo(tmp.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::link(other.c_str(), tmp.File("hard").c_str()), 0);
  struct Case {
    const char* name;
    int flags;
    const char* kind;
  };
  for (const Case& c :
       {Case{"link", O_RDWR | O_CREAT | O_APPEND, "a symbolic link"},
        Case{"link", O_RDONLY, "a symbolic link"},
        Case{"dangling", O_RDWR | O_CREAT, "a symbolic link"},
        Case{"dir", O_RDWR | O_CREAT, "a directory"}, Case{"dir", O_RDONLY, "a directory"},
        Case{"fifo", O_RDWR | O_CREAT, "a FIFO"}, Case{"fifo", O_WRONLY, "a FIFO"},
        Case{"fifo", O_RDONLY, "a FIFO"},
        Case{"hard", O_RDWR | O_TRUNC, "a file with 2 names (hard links)"}}) {
    auto fd = OpenRegularFile(tmp.File(c.name), c.flags);
    ASSERT_FALSE(fd) << c.name;
    EXPECT_TRUE(fd.error().Is(kErrNotRegular)) << c.name;
    EXPECT_EQ(fd.error().Text(),
              tmp.File(c.name) + " is " + c.kind +
                  ", not a regular file of one name: the server reads back only the file it made "
                  "there; put that file in its place, or remove what stands there to start "
                  "without it");
  }
  EXPECT_EQ(Content(other), "another file's content");
  EXPECT_EQ(Mode(other), 0644u);
  EXPECT_FALSE(fs::exists(tmp.path() / "made-through-link"));
  // Read only, a file of more names is read: nothing written reaches another name.
  EXPECT_TRUE(OpenRegularFile(tmp.File("hard"), O_RDONLY));

  EXPECT_TRUE(OpenRegularFile(tmp.File("missing"), O_RDWR).error().Is(kErrNotFound));
  auto made = OpenRegularFile(tmp.File("made"), O_RDWR | O_CREAT | O_APPEND);
  ASSERT_TRUE(made);
  EXPECT_EQ(Mode(tmp.File("made")), kPrivateFile);
  // Blocking again, as asked.
  EXPECT_EQ(::fcntl(made->Get(), F_GETFL) & (O_NONBLOCK | O_APPEND), O_APPEND);
}

// Directories the server makes are its own, whatever the file-creation mask; what an older
// version left wider loses the rights of group and others where the rule names it; links, others'
// entries and what the rule leaves are untouched.
TEST(MakeTreePrivate, TakesGroupAndOthersRightsOffTheServersOwnEntries) {
  testing::TempDir tmp;
  const mode_t mask = ::umask(0);
  ASSERT_TRUE(MakeDirectories(tmp.File("data/appdesigner/1/media")));
  ::umask(mask);
  EXPECT_EQ(Mode(tmp.File("data")), kPrivateDirectory);
  EXPECT_EQ(Mode(tmp.File("data/appdesigner/1/media")), kPrivateDirectory);
  ASSERT_TRUE(ReplaceFile(tmp.File("outside"), "x", 0644));
  ASSERT_TRUE(ReplaceFile(tmp.File("data/appdesigner/1/media/0"), "x", 0664));
  ASSERT_TRUE(ReplaceFile(tmp.File("data/veyra.db"), "x", 0644));
  fs::create_directory(tmp.path() / "data/kept");
  ASSERT_TRUE(ReplaceFile(tmp.File("data/kept/script.js"), "x", 0644));
  ASSERT_EQ(::chmod(tmp.File("data/appdesigner").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tmp.File("data/appdesigner/1/media/0").c_str(), 0664), 0);
  ASSERT_EQ(::chmod(tmp.File("data/kept").c_str(), 0755), 0);
  fs::create_directory(tmp.path() / "data/shut");
  ASSERT_TRUE(ReplaceFile(tmp.File("data/shut/inner"), "x", 0644));
  ASSERT_EQ(::chmod(tmp.File("data/shut").c_str(), 0755), 0);
  fs::create_symlink(tmp.File("outside"), tmp.path() / "data/link");
  std::vector<std::string> failures, asked;
  ASSERT_TRUE(MakeTreePrivate(
      tmp.File("data"),
      [&](std::string_view rel) {
        asked.emplace_back(rel);
        if (rel == "kept" || rel == "appdesigner/1/media/0") return Narrowing::kNone;
        return rel == "shut" ? Narrowing::kEntryOnly : Narrowing::kEntryAndBelow;
      },
      [&](const std::string& path, const Error&) { failures.push_back(path); }));
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(Mode(tmp.File("data/appdesigner")), 0700u);
  EXPECT_EQ(Mode(tmp.File("data/appdesigner/1/media/0")), 0664u);
  EXPECT_EQ(Mode(tmp.File("data/veyra.db")), 0600u);
  EXPECT_EQ(Mode(tmp.File("data/kept")), 0755u);
  EXPECT_EQ(Mode(tmp.File("data/kept/script.js")), 0644u);
  EXPECT_EQ(Mode(tmp.File("data/shut")), 0700u);
  EXPECT_EQ(Mode(tmp.File("data/shut/inner")), 0644u);
  EXPECT_EQ(Mode(tmp.File("outside")), 0644u);
  // Asked about every entry it reaches, by its path below the top, and about nothing below what
  // it leaves.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"appdesigner", "appdesigner/1", "appdesigner/1/media",
                                             "appdesigner/1/media/0", "kept", "link", "shut",
                                             "veyra.db"}));
}

}  // namespace
}  // namespace veyra::files
