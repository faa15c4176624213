#include "platform/files/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace veyra::files {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// How often RemoveTree goes over what is left.
constexpr int kPasses = 4;
// How often RemoveTree starts again from the top after another removal took the directory it
// was in. Two removals that meet that way go on from where the other one is, so each start
// again costs about half the one before it.
constexpr int kRestarts = 64;

// The directory the walk was in is gone: another removal of the same tree took it.
const Error kErrGone = Error::New("a directory was removed while its tree was walked");

Error Errno(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

bool Dots(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Opens the directory `name` in `dir`. A directory that the caller's own user cannot list (a
// script that runs as the server's user may take the rights off its own) is given them back once;
// a link put in its place meanwhile is not followed.
int OpenDir(int dir, const char* name) {
  int fd = ::openat(dir, name, kDirFlags);
  if (fd < 0 && errno == EACCES && ::fchmodat(dir, name, S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0) {
    fd = ::openat(dir, name, kDirFlags);
  }
  return fd;
}

// A directory entry as getdents64 returns it.
struct LinuxDirent {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// The directory a walk is in, with the identities of the directories above it and where their
// listings stand; one directory open at a time, read through one buffer of its own.
class Cursor {
 public:
  struct Id {
    dev_t dev;
    ino_t ino;
    bool operator==(const Id&) const = default;
  };

  ~Cursor() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Takes the open directory `fd`.
  Status Open(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    length_ = at_ = 0;
    next_ = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(Errno("open directory"));
    id_ = {st.st_dev, st.st_ino};
    return Ok();
  }

  int Fd() const { return fd_; }
  size_t Depth() const { return above_.size(); }

  // The next entry of the walk, none once the top directory is done: at the end of a directory
  // the walk steps back up and goes on in the one above. `before` gets where the listing stood
  // before the entry, `again` whether it is the directory the walk just came up from.
  Result<const LinuxDirent*> Next(long& before, bool& again) {
    for (;;) {
      if (at_ == length_) {
        ssize_t n = ::syscall(SYS_getdents64, fd_, buffer_, sizeof buffer_);
        if (n < 0) return Fail(errno == ENOENT ? kErrGone : Errno("read directory"));
        length_ = static_cast<size_t>(n);
        at_ = 0;
        if (n == 0) {
          if (above_.empty()) return nullptr;
          VEYRA_TRY(Up());
          continue;
        }
      }
      const auto* e = reinterpret_cast<const LinuxDirent*>(buffer_ + at_);
      at_ += e->d_reclen;
      before = next_;
      next_ = e->d_off;
      if (Dots(e->d_name)) continue;
      again = left_ && left_->ino == e->d_ino;
      left_.reset();
      return e;
    }
  }

  // Into the directory `name` of the current one, read at `before`; false when it is gone or is
  // no directory (any more).
  Result<bool> Down(const char* name, long before) {
    int fd = OpenDir(fd_, name);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
      return Fail(Errno(std::string("open ") + name));
    }
    above_.push_back({id_, before});
    VEYRA_TRY(Open(fd));
    return true;
  }

  // Back to the directory above, its listing where it stood before the directory just left.
  Status Up() {
    int fd = ::openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(errno == ENOENT ? kErrGone : Errno("open .."));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(Id{st.st_dev, st.st_ino} == above_.back().id)) {
      ::close(fd);
      return Fail(kErrMoved);
    }
    left_ = id_;
    VEYRA_TRY(Open(fd));
    next_ = above_.back().cookie;
    if (::lseek(fd_, next_, SEEK_SET) < 0) {
      // A directory another removal took meanwhile may refuse the seek (EINVAL on ext4).
      const int seek_errno = errno;
      if (::fstat(fd_, &st) == 0 && st.st_nlink == 0) return Fail(kErrGone);
      errno = seek_errno;
      return Fail(Errno("seek directory"));
    }
    above_.pop_back();
    return Ok();
  }

 private:
  struct Level {
    Id id;
    long cookie;
  };
  int fd_ = -1;
  Id id_{};
  alignas(LinuxDirent) char buffer_[16 * 1024];
  size_t length_ = 0, at_ = 0;  // what the buffer holds, and how far it has been read
  long next_ = 0;               // where the listing stands before the next entry
  std::vector<Level> above_;
  std::optional<Id> left_;  // the directory just left, until the next entry
};

// Removes everything below the directory `c` is in, and, on the way, every directory below it.
Status Empty(Cursor& c, const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) return Fail(kErrStopped);
    long before;
    bool again;  // the directory just emptied
    VEYRA_TRY_ASSIGN(e, c.Next(before, again));
    if (e == nullptr) return Ok();
    for (int attempt = 0;; ++attempt) {
      if (e->d_type != DT_DIR && ::unlinkat(c.Fd(), e->d_name, 0) == 0) break;
      if (e->d_type == DT_DIR || errno == EISDIR || errno == EPERM) {
        if (::unlinkat(c.Fd(), e->d_name, AT_REMOVEDIR) == 0) break;
      }
      if (errno == ENOENT) break;
      if (errno == EACCES && attempt == 0 && ::fchmod(c.Fd(), S_IRWXU) == 0) continue;
      if (errno != ENOTEMPTY && errno != EEXIST) {
        return Fail(Errno(std::string("remove ") + e->d_name));
      }
      // Filled again as soon as it was emptied: something still writes there.
      if (again) return Fail(Error::New(std::string("remove ") + e->d_name + ": still written"));
      VEYRA_TRY(c.Down(e->d_name, before));
      break;
    }
  }
}

}  // namespace

Status WalkTree(const std::string& top, int max_depth,
                const std::function<Step(const TreeEntry&)>& visit) {
  int fd = ::open(top.c_str(), kDirFlags);
  if (fd < 0) return Fail(Errno("open " + top));
  Cursor c;
  VEYRA_TRY(c.Open(fd));
  for (;;) {
    long before;
    bool again;  // walked already
    VEYRA_TRY_ASSIGN(e, c.Next(before, again));
    if (e == nullptr) return Ok();
    if (again) continue;
    const int depth = static_cast<int>(c.Depth()) + 1;
    if (depth > max_depth) return Fail(kErrTooDeep);
    struct stat st {};
    if (::fstatat(c.Fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Fail(Errno(std::string("stat ") + e->d_name));
    }
    const Step step = visit(TreeEntry{c.Fd(), e->d_name, st, depth});
    if (step == Step::kStop) return Ok();
    if (step == Step::kDescend && S_ISDIR(st.st_mode)) VEYRA_TRY(c.Down(e->d_name, before));
  }
}

Status RemoveTree(int dir, const std::string& name, std::stop_token stop) {
  for (int pass = 0, restarts = 0;;) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
    if (errno != EISDIR && errno != EPERM) return Fail(Errno("remove " + name));
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Ok();
    if ((errno != ENOTEMPTY && errno != EEXIST) || pass == kPasses) {
      return Fail(Errno("remove " + name));
    }
    int fd = OpenDir(dir, name.c_str());
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
        ++pass;  // replaced meanwhile: removed as what it is now
        continue;
      }
      return Fail(Errno("open " + name));
    }
    Cursor c;
    VEYRA_TRY(c.Open(fd));
    auto st = Empty(c, stop);
    if (!st && st.error().Is(kErrStopped)) return st;
    if (!st && st.error().Is(kErrGone)) {
      // Another removal of this tree took the directory this one was in: it is at work below,
      // so this one starts again from the top. One that meets it too often leaves the rest to
      // it (and what both leave to the cleaning at the next start).
      if (++restarts > kRestarts) return Ok();
      continue;
    }
    // A pass that failed half-way (a directory moved away while it was emptied) or whose
    // listing skipped entries (a file system whose positions move as entries go) leaves some
    // behind: the next pass takes them.
    if (!st && pass == kPasses - 1) return st;
    ++pass;
  }
}

Status RemoveTree(const std::string& path, std::stop_token stop) {
  std::string parent = ".", name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (auto slash = name.rfind('/'); slash != std::string::npos) {
    parent = slash == 0 ? "/" : name.substr(0, slash);
    name = name.substr(slash + 1);
  }
  if (name.empty() || Dots(name.c_str())) return Fail(Error::New("remove " + path + ": no entry"));
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Status(Ok()) : Status(Fail(Errno("open " + parent)));
  Status st = RemoveTree(fd, name, std::move(stop));
  ::close(fd);
  return st;
}

}  // namespace veyra::files
