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
#include "common/utils/random.h"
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

// The server's directory ".server" of the script's file system open as `root` (`dir` in texts):
// a directory of the server's own, 0700, on that file system. Whatever else stands there (a link,
// a file, a FIFO, a directory of the script's) goes, and the directory is made anew.
Result<process::Fd> ServerDir(int root, const std::string& dir) {
  struct stat top {};
  if (::fstat(root, &top) != 0) return Fail(SystemError("stat " + dir));
  const std::string where = dir + "/" + kServerDir;
  for (int attempt = 0;; ++attempt) {
    process::Fd fd(::openat(root, kServerDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.Valid() && ::fstat(fd.Get(), &st) == 0 && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) == 0700 && st.st_dev == top.st_dev) {
      return fd;
    }
    if (!fd.Valid() && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
      return Fail(SystemError("open " + where));
    }
    if (attempt == 2) return Fail(Error::New("open " + where + ": not the server's directory"));
    VEYRA_TRY(files::RemoveTree(root, kServerDir));
    if (::mkdirat(root, kServerDir, 0700) != 0 && errno != EEXIST) {
      return Fail(SystemError("mkdir " + where));
    }
  }
}

// The file `name` of the directory open as `at` (`where` in texts) to write the server's bytes
// into, cut to nothing: the one there when it is a regular file of the server's with one name,
// else (a link, a directory, a FIFO, a file of someone else's) made anew after what stands there
// goes. `fresh` makes it anew in any case, where nothing should stand.
Result<process::Fd> OpenSpare(int at, const std::string& name, const std::string& where,
                              bool fresh) {
  if (!fresh) {
    process::Fd fd(::openat(at, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.Valid() && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        st.st_uid == ::geteuid()) {
      if (::ftruncate(fd.Get(), 0) != 0) return Fail(SystemError("truncate " + where));
      const int flags = ::fcntl(fd.Get(), F_GETFL);
      if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return Fail(SystemError("open " + where));
      }
      return fd;
    }
  }
  VEYRA_TRY(files::RemoveTree(at, name));
  process::Fd fd(
      ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Fail(SystemError("create " + where));
  return fd;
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
  // The image first: without room for it, the directory stays as it is.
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
  if (auto st = files::RemoveTree(dir); !st) return unmade(st.error());
  if (::mkdir(dir.c_str(), 0700) != 0) return unmade(SystemError("mkdir " + dir));
  if (auto st = files::MountImage(DiskImage(dir), dir, devices); !st) {
    if (st.error().Is(files::kErrNoLoopDevice)) {
      return unmade(
          Error::WithText(kErrNoLoopDevice, kErrNoLoopDevice.Text() + ": " + st.error().Text()));
    }
    return unmade(st.error());
  }
  // The server's spares, made while every inode is free, where only root reaches them.
  process::Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.Valid()) return unmade(SystemError("open " + dir));
  auto own = ServerDir(root.Get(), dir);
  if (!own) return unmade(own.error());
  for (const char* name : kServerFiles) {
    process::Fd fd(
        ::openat(own->Get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) return unmade(SystemError("create " + dir + "/" + kServerDir + "/" + name));
  }
  return Ok();
}

Status WriteServerFile(int root, const std::string& dir, const std::string& name,
                       const std::string& bytes, gid_t gid, mode_t mode, bool spares) {
  const std::string target = dir + "/" + name;
  // Where the new bytes are written: the server's spare of the file, or a new file beside it.
  process::Fd own;
  if (spares) {
    VEYRA_TRY_ASSIGN(opened, ServerDir(root, dir));
    own = std::move(opened);
  }
  const int at = spares ? own.Get() : root;
  std::string staged = name;
  if (!spares) {
    VEYRA_TRY_ASSIGN(suffix, utils::RandomUuid());
    staged = name + ".tmp-" + suffix.substr(0, 8);
  }
  const std::string where = spares ? dir + "/" + kServerDir + "/" + name : dir + "/" + staged;
  VEYRA_TRY_ASSIGN(fd, OpenSpare(at, staged, where, !spares));
  auto dropped = [&](const Error& err) {
    if (spares) {
      (void)::ftruncate(fd.Get(), 0);  // its room back; the spare stays
    } else {
      ::unlinkat(at, staged.c_str(), 0);
    }
    return Fail(err);
  };
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const bool full = errno == ENOSPC || errno == EDQUOT;
      const Error err = SystemError("write " + where);
      return dropped(full && !spares ? Error::WithText(kErrNoSpace, err.Text()) : err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fchown(fd.Get(), ::geteuid(), gid) != 0 || ::fchmod(fd.Get(), mode) != 0) {
    return dropped(SystemError("chown " + where));
  }
  // Beside the file on the data directory's disk, the replacement is kept across a crash.
  if (!spares && ::fsync(fd.Get()) != 0) return dropped(SystemError("sync " + where));
  fd.Close();
  if (!spares) {
    // A rename replaces the old file, or a link or file the script put there, in one step; a
    // directory there goes first.
    if (::renameat(at, staged.c_str(), root, name.c_str()) != 0) {
      if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) {
        return dropped(SystemError("rename " + target));
      }
      if (auto st = files::RemoveTree(root, name); !st) return dropped(st.error());
      if (::renameat(at, staged.c_str(), root, name.c_str()) != 0) {
        return dropped(SystemError("rename " + target));
      }
    }
    if (::fsync(root) != 0) return Fail(SystemError("sync " + dir));
    return Ok();
  }
  if (::renameat2(at, staged.c_str(), root, name.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != ENOENT) return dropped(SystemError("rename " + target));
    // Nothing there: the spare goes there, and a new one is made.
    if (::renameat2(at, staged.c_str(), root, name.c_str(), RENAME_NOREPLACE) != 0) {
      return dropped(SystemError("rename " + target));
    }
  }
  // The spare's place now holds what stood there (or nothing): the old file, whose room goes
  // back, or whatever the script put in its place (it may hold a descriptor of a file of its
  // own), which goes and is made anew; without an inode for it, the next write makes it.
  (void)OpenSpare(at, staged, where, false);  // without one, the next write makes it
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
                      MiB(std::max<int64_t>(free - claimed_ - reserve_, 0)) + " free above the " +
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
