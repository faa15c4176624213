#include "platform/files/disk_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/testing/temp_dir.h"

namespace veyra::files {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kSize = 4 << 20;

// Writes `bytes` zeros to `fd`; the errno of the first failed write, 0 when all went.
int Fill(int fd, int64_t bytes) {
  static const std::string chunk(64 * 1024, '\0');
  for (int64_t done = 0; done < bytes; done += static_cast<int64_t>(chunk.size())) {
    if (::write(fd, chunk.data(), chunk.size()) < 0) return errno;
  }
  return 0;
}

TEST(DiskImage, HoldsWhatIsWrittenNamedOrNotWithinItsSizeAndRunsNothingSetuid) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root mounts";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/loop-control";
  if (::access("/usr/sbin/mkfs.ext4", X_OK) != 0 && ::access("/sbin/mkfs.ext4", X_OK) != 0) {
    GTEST_SKIP() << "no mkfs.ext4";
  }
  veyra::testing::TempDir tmp;
  // A name the mount table escapes.
  const std::string dir = tmp.File("a dir");
  const std::string image = tmp.File("a dir.disk");
  fs::create_directory(dir);
  auto made = MakeImage(image, kSize, "mkfs.ext4");
  ASSERT_TRUE(made) << made.error().Text();
  // Every block of the image is taken from its own file system at once.
  struct stat made_st {};
  ASSERT_EQ(::stat(image.c_str(), &made_st), 0);
  EXPECT_GE(made_st.st_blocks * 512, kSize);
  auto mounted = MountImage(image, dir);
  if (!mounted && mounted.error().Is(kErrNoLoopDevice)) GTEST_SKIP() << mounted.error().Text();
  ASSERT_TRUE(mounted) << mounted.error().Text();
  EXPECT_TRUE(IsMountPoint(dir));
  EXPECT_FALSE(fs::exists(fs::path(dir) / "lost+found"));
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.c_str(), &vfs), 0);
  EXPECT_TRUE(vfs.f_flag & ST_NOSUID);
  EXPECT_TRUE(vfs.f_flag & ST_NODEV);

  // A file unlinked and held open takes its room as a named one does: the next write beyond
  // fails, and the image file never grows past its size.
  int held = ::open((dir + "/held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::unlink((dir + "/held").c_str()), 0);
  EXPECT_EQ(Fill(held, kSize / 2), 0);
  int named = ::open((dir + "/named").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(named, 0);
  EXPECT_EQ(Fill(named, kSize), ENOSPC);
  ::fsync(named);
  ::close(named);
  ::close(held);
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSize);
  EXPECT_EQ(st.st_blocks, made_st.st_blocks) << "neither grown nor given back";

  // Everything below the directory goes, the directory itself stays as it was.
  ASSERT_TRUE(UnmountBelow(tmp.path().string()));
  EXPECT_FALSE(IsMountPoint(dir));
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(Unmount(dir)) << "nothing mounted counts as unmounted";
}

TEST(DiskImage, AFailedMakeLeavesNoImage) {
  veyra::testing::TempDir tmp;
  const std::string image = tmp.File("x.disk");
  auto made = MakeImage(image, kSize, "/no/such/mkfs");
  ASSERT_FALSE(made);
  EXPECT_FALSE(fs::exists(image));
}

}  // namespace
}  // namespace veyra::files
