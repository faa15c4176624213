#include "module/workflow/internal/engine/script_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/utils/multi_error.h"
#include "platform/files/disk_image.h"
#include "platform/files/tree.h"
#include "platform/process/child.h"

namespace veyra::module::workflow::engine {
namespace {

// The probe's disk: the smallest a script may have.
constexpr int64_t kProbeBytes = 1 << 20;
// The server's own directory in a script's file system, and the files it keeps spares of.
constexpr const char* kServerDir = ".server";
constexpr const char* kServerFiles[] = {"package.json", "script.js"};
// The description file the server's room is made for, beside the program text: names, titles and
// descriptions of people, not books (a longer one is written while the script leaves room).
constexpr int64_t kMaxDescriptionFile = 64 << 10;
constexpr int64_t kMaxText = 16 << 20;

std::string MiB(int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

Error SystemError(const std::string& what) {
  return Error::New(what + ": " + std::strerror(errno));
}

// "mkfs.ext4" on the PATH or where the system keeps it; empty when missing.
std::string FindMkfs() {
  auto candidates = process::PathCandidates("mkfs.ext4");
  candidates.insert(candidates.end(), {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"});
  for (const std::string& candidate : candidates) {
    if (candidate.starts_with("/") && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

int64_t MaxScriptText(int64_t disk) { return std::min(kMaxText, disk / 16); }

Status CheckScriptText(size_t size, int64_t disk) {
  if (static_cast<int64_t>(size) <= MaxScriptText(disk)) return Ok();
  return Fail(Error::WithText(kErrTextTooLarge, kErrTextTooLarge.Text() + " of " +
                                                    std::to_string(disk >> 20) + " MiB: at most " +
                                                    std::to_string(MaxScriptText(disk)) +
                                                    " bytes, " + std::to_string(size) + " given"));
}

int64_t ServerRoom(int64_t disk) {
  return 2 * (MaxScriptText(disk) + kMaxDescriptionFile) + (256 << 10);
}

std::string DiskImage(const std::string& dir) { return dir + ".disk"; }

Result<std::string> FindScriptDisks(const std::string& base_dir) {
  if (::geteuid() != 0) return Fail(Error::New("only root mounts file systems"));
  std::string mkfs = FindMkfs();
  if (mkfs.empty()) return Fail(Error::New("mkfs.ext4 is missing"));
  const std::string probe = (std::filesystem::path(base_dir) / ".probe").string();
  Status mounted = MountScriptDisk(probe, kProbeBytes, mkfs);
  Status dropped = DropScriptDisk(probe);
  (void)files::RemoveTree(probe);  // an empty directory, or the leftovers of a failed mount
  VEYRA_TRY(mounted);
  VEYRA_TRY(dropped);
  return mkfs;
}

Status MountScriptDisk(const std::string& dir, int64_t disk, const std::string& mkfs,
                       const std::string& devices) {
  VEYRA_TRY(files::RemoveTree(dir));
  if (::mkdir(dir.c_str(), 0700) != 0) return Fail(SystemError("mkdir " + dir));
  const int64_t room = ServerRoom(disk);
  if (auto made = files::MakeImage(DiskImage(dir), disk + room, mkfs, room); !made) {
    if (made.error().Is(files::kErrNoRoom)) {
      return Fail(Error::WithText(kErrNoRoom, kErrNoRoom.Text() + ": " + made.error().Text()));
    }
    return made;
  }
  auto unmade = [&](const Error& err) {
    (void)files::Unmount(dir);  // failing anyway
    ::unlink(DiskImage(dir).c_str());
    return Fail(err);
  };
  if (auto st = files::MountImage(DiskImage(dir), dir, devices); !st) {
    if (st.error().Is(files::kErrNoLoopDevice)) {
      return unmade(
          Error::WithText(kErrNoLoopDevice, kErrNoLoopDevice.Text() + ": " + st.error().Text()));
    }
    return unmade(st.error());
  }
  // The server's spares, made while every inode is free, where only root reaches them.
  const std::string own = (std::filesystem::path(dir) / kServerDir).string();
  if (::mkdir(own.c_str(), 0700) != 0) return unmade(SystemError("mkdir " + own));
  for (const char* name : kServerFiles) {
    process::Fd fd(::open((std::filesystem::path(own) / name).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) return unmade(SystemError("create " + own + "/" + name));
  }
  return Ok();
}

Status WriteServerFile(const std::string& dir, const std::string& name, const std::string& bytes,
                       gid_t gid, mode_t mode) {
  namespace fs = std::filesystem;
  const std::string spare = (fs::path(dir) / kServerDir / name).string();
  const std::string target = (fs::path(dir) / name).string();
  process::Fd fd(::open(spare.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Fail(SystemError("create " + spare));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(Error::New("create " + spare + ": not a regular file"));
  }
  if (::ftruncate(fd.Get(), 0) != 0) return Fail(SystemError("truncate " + spare));
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const Error err = SystemError("write " + spare);
      (void)::ftruncate(fd.Get(), 0);  // its room back
      return Fail(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fchown(fd.Get(), ::geteuid(), gid) != 0 || ::fchmod(fd.Get(), mode) != 0) {
    return Fail(SystemError("chown " + spare));
  }
  fd.Close();
  if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != ENOENT) return Fail(SystemError("rename " + target));
    // Nothing there (the script removed it): the spare goes there, and a new one is made.
    if (::rename(spare.c_str(), target.c_str()) != 0) return Fail(SystemError("rename " + target));
    process::Fd again(
        ::open(spare.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return Ok();  // without one, the next write makes it
  }
  // The spare now holds what stood there: the old file, whose room goes back, or whatever the
  // script put in its place (it may hold a descriptor of a file of its own), which goes.
  struct stat old {};
  if (::lstat(spare.c_str(), &old) == 0 && S_ISREG(old.st_mode) && old.st_nlink == 1 &&
      old.st_uid == ::geteuid()) {
    (void)::truncate(spare.c_str(), 0);  // its room back, when it can
  } else {
    (void)files::RemoveTree(spare);  // made anew below
    // Without one (every inode taken), the next write makes it.
    process::Fd again(
        ::open(spare.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  return Ok();
}

Status DropScriptDisk(const std::string& dir) {
  utils::MultiError errors;
  errors.Append(files::Unmount(dir));
  if (::unlink(DiskImage(dir).c_str()) != 0 && errno != ENOENT) {
    errors.Append(SystemError("unlink " + DiskImage(dir)));
  }
  if (auto err = errors.Return()) return Fail(*err);
  return Ok();
}

DiskRoom::Claim::~Claim() {
  std::lock_guard lock(room_.mu_);
  room_.claimed_ -= open_;
}

void DiskRoom::Claim::Used(int64_t bytes) {
  std::lock_guard lock(room_.mu_);
  const int64_t open = std::max<int64_t>(limit_ - bytes, 0);
  room_.claimed_ += open - open_;
  open_ = open;
}

Status DiskRoom::Check(int64_t bytes) const {
  struct statvfs vfs {};
  if (::statvfs(dir_.c_str(), &vfs) != 0) return Fail(SystemError("statvfs " + dir_));
  const int64_t free = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  if (free - claimed_ - bytes >= reserve_) return Ok();
  return Fail(Error::WithText(
      kErrNoRoom, kErrNoRoom.Text() + ": " + MiB(bytes) + " needed, " +
                      MiB(std::max<int64_t>(free - claimed_, 0)) + " free beside the " +
                      MiB(reserve_) + " the server keeps (module.workflow.limits.diskreserve)"));
}

Status DiskRoom::Allocate(int64_t bytes, const std::function<Status()>& allocate) {
  std::lock_guard lock(mu_);
  VEYRA_TRY(Check(bytes));
  return allocate();
}

Result<std::unique_ptr<DiskRoom::Claim>> DiskRoom::Take(int64_t limit, int64_t used) {
  std::lock_guard lock(mu_);
  const int64_t open = std::max<int64_t>(limit - used, 0);
  VEYRA_TRY(Check(open));
  std::unique_ptr<Claim> claim(new Claim(*this, limit));
  claim->open_ = open;
  claimed_ += open;
  return claim;
}

Status DropStaleScriptDisks(const std::string& base_dir) {
  static const RE2 image(R"(^\d{1,6}\.disk$|^\.probe\.disk$)");
  utils::MultiError errors;
  errors.Append(files::UnmountBelow(base_dir));
  DIR* dir = ::opendir(base_dir.c_str());
  if (dir == nullptr) return errno == ENOENT ? Ok() : Fail(SystemError("open " + base_dir));
  const int fd = ::dirfd(dir);
  for (dirent* e; (e = ::readdir(dir)) != nullptr;) {
    if (RE2::FullMatch(e->d_name, image) && ::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) {
      errors.Append(SystemError("unlink " + std::string(e->d_name)));
    }
  }
  ::closedir(dir);
  if (auto err = errors.Return()) return Fail(*err);
  return Ok();
}

}  // namespace veyra::module::workflow::engine
