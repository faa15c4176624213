#include "platform/files/disk_image.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "platform/files/durable_file.h"
#include "platform/process/child.h"

namespace veyra::files {
namespace {

Error SystemError(const std::string& what, int err = errno) {
  return Error::New(what + ": " + std::strerror(err));
}

// How often a free loop device is asked for when another process takes each one first.
constexpr int kLoopTries = 16;

// A mount point as /proc/self/mountinfo writes it: space, tab, line feed and backslash escaped as
// three octal digits.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::all_of(text.begin() + i + 1, text.begin() + i + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The mount points of this process's mount namespace, in the order they were mounted.
std::vector<std::string> MountPoints() {
  std::vector<std::string> out;
  // Read through the helper that opens close-on-exec: a script may be launched meanwhile.
  auto table = ReadRegularFile("/proc/self/mountinfo", size_t{16} << 20);
  if (!table) return out;
  std::istringstream in(*table);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point) out.push_back(Unescape(point));
  }
  return out;
}

std::string Canonical(const std::string& dir) {
  std::error_code ec;
  auto path = std::filesystem::weakly_canonical(std::filesystem::absolute(dir), ec);
  return ec ? dir : path.string();
}

}  // namespace

Status MakeImage(const std::string& image, int64_t bytes, const std::string& mkfs,
                 int64_t reserved) {
  if (::unlink(image.c_str()) != 0 && errno != ENOENT) return Fail(SystemError("unlink " + image));
  {
    process::Fd fd(
        ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) return Fail(SystemError("open " + image));
    if (::ftruncate(fd.Get(), bytes) != 0) return Fail(SystemError("truncate " + image));
  }
  // The share of the blocks kept for root, as mkfs takes it: a percentage, rounded up.
  constexpr int64_t kBlock = 4096;
  const int64_t blocks = std::max<int64_t>(bytes / kBlock, 1);
  const int64_t kept = (std::max<int64_t>(reserved, 0) + kBlock - 1) / kBlock;
  const double percent = std::min(50.0, std::ceil(kept * 100000.0 / blocks) / 1000.0);
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.3f", percent);
  process::Launch launch;
  launch.program = mkfs;
  launch.args = {"-q", "-F", "-m", ratio, "-b", "4096", "-i", "16384", "-O", "^has_journal", "-E",
                 // Inode tables zeroed now: zeroed after the mount, through the loop device,
                 // they would become holes in the image again.
                 "nodiscard,lazy_itable_init=0", image};
  launch.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  auto run = process::Run(launch);
  if (run && run->exit.exited && run->exit.code == 0) {
    // Every block now, after mkfs (which leaves holes where it zeroes): a file system that fills
    // later never takes room from the image's own.
    process::Fd fd(::open(image.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    int err = fd.Valid() ? ::posix_fallocate(fd.Get(), 0, bytes) : errno;
    if (err == 0) return Ok();
    ::unlink(image.c_str());
    if (err == ENOSPC) return Fail(Error::WithText(kErrNoRoom, SystemError(image, err).Text()));
    return Fail(SystemError("allocate " + image, err));
  }
  ::unlink(image.c_str());
  if (!run) return Fail(run.error());
  std::string said = run->text;
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  return Fail(Error::New(mkfs + " " + image + ": " + (said.empty() ? "failed" : said)));
}

Status MountImage(const std::string& image, const std::string& dir, const std::string& devices) {
  process::Fd backing(::open(image.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!backing.Valid()) return Fail(SystemError("open " + image));
  const std::string control_path = devices + "/loop-control";
  process::Fd control(::open(control_path.c_str(), O_RDWR | O_CLOEXEC));
  if (!control.Valid()) return Fail(SystemError("open " + control_path));
  auto none = [](const Error& why) { return Fail(Error::WithText(kErrNoLoopDevice, why.Text())); };
  loop_config config{};
  config.fd = static_cast<uint32_t>(backing.Get());
  // Detached by the kernel once the last user (the mount, after the unmount) lets it go.
  config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
  std::string device;
  process::Fd loop;
  for (int tries = 0; !loop.Valid(); ++tries) {
    int n = ::ioctl(control.Get(), LOOP_CTL_GET_FREE);
    if (n < 0) return none(SystemError("loop device"));
    device = devices + "/loop" + std::to_string(n);
    process::Fd candidate(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    // A fixed set of device files (a container's /dev) lacks the one the kernel offers.
    if (!candidate.Valid() && errno == ENOENT) return none(SystemError("open " + device));
    if (!candidate.Valid()) return Fail(SystemError("open " + device));
    if (::ioctl(candidate.Get(), LOOP_CONFIGURE, &config) == 0) {
      loop = std::move(candidate);
    } else if (errno != EBUSY) {
      return Fail(SystemError("attach " + image + " to " + device));
    } else if (tries + 1 >= kLoopTries) {
      // Another process took the device between the question and the attach, every time.
      return none(SystemError("attach " + image + " to " + device));
    }
  }
  if (::mount(device.c_str(), dir.c_str(), "ext4", MS_NOSUID | MS_NODEV | MS_NOATIME, "") != 0) {
    return Fail(SystemError("mount " + image + " at " + dir));
  }
  // A new file system's own "lost+found" is no business of whoever uses the directory.
  ::rmdir((std::filesystem::path(dir) / "lost+found").c_str());
  return Ok();
}

Status Unmount(const std::string& dir) {
  if (::umount2(dir.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0 && errno != EINVAL &&
      errno != ENOENT) {
    return Fail(SystemError("unmount " + dir));
  }
  return Ok();
}

Status UnmountBelow(const std::string& dir) {
  const std::string prefix = Canonical(dir) + "/";
  std::vector<std::string> below;
  for (std::string& point : MountPoints()) {
    if (point.starts_with(prefix)) below.push_back(std::move(point));
  }
  // Deeper ones first: a mount below another goes before it.
  std::stable_sort(below.begin(), below.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  Status result = Ok();
  for (const std::string& point : below) {
    if (auto st = Unmount(point); !st && result) result = st;
  }
  return result;
}

bool IsMountPoint(const std::string& dir) {
  const std::string path = Canonical(dir);
  for (const std::string& point : MountPoints()) {
    if (point == path) return true;
  }
  return false;
}

}  // namespace veyra::files
