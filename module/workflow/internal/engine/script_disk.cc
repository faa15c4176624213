#include "module/workflow/internal/engine/script_disk.h"

#include <dirent.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/utils/multi_error.h"
#include "platform/files/disk_image.h"
#include "platform/files/tree.h"
#include "platform/process/child.h"

namespace veyra::module::workflow::engine {
namespace {

// The probe's image: the smallest the file system takes comfortably.
constexpr int64_t kProbeBytes = 1 << 20;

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

Status MountScriptDisk(const std::string& dir, int64_t bytes, const std::string& mkfs) {
  VEYRA_TRY(files::RemoveTree(dir));
  if (::mkdir(dir.c_str(), 0775) != 0) return Fail(SystemError("mkdir " + dir));
  VEYRA_TRY(files::MakeImage(DiskImage(dir), bytes, mkfs));
  if (auto st = files::MountImage(DiskImage(dir), dir); !st) {
    ::unlink(DiskImage(dir).c_str());
    return st;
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
