#include "platform/files/durable_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

TEST(ReadRegularFile, ReadsOnlyRegularFilesAndNeverBlocks) {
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
  for (const char* name : {"dir", "fifo", "loop", "link"}) {
    auto read = ReadRegularFile(tmp.File(name), 10);
    ASSERT_FALSE(read) << name;
    EXPECT_TRUE(read.error().Is(kErrNotRegular)) << name << ": " << read.error().Text();
  }
}

}  // namespace
}  // namespace veyra::files
