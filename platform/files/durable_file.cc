/*
 * Replaces files so that a crash leaves the old content or the new, and opens existing files only
 * after checking what they are. A DurableFile gathers bytes in a temporary file beside its target;
 * Commit syncs, closes and renames it, then syncs the directory, and an object destroyed before
 * Commit takes its temporary file with it. The opening and reading functions check the open
 * descriptor rather than the path, so that the file checked is the file used. The rest creates
 * directories and takes permissions away from group and others.
 */
#include "platform/files/durable_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/files/tree.h"

namespace veyra::files {
namespace {

// Reads errno, so an error must be built before any cleanup call such as close or unlink can
// overwrite it.
Error Errno(const std::string& what, const std::string& path) {
  return Error::New(what + " " + path + ": " + std::strerror(errno));
}

std::string DirectoryOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare name such as "a.txt" has an empty parent path, which could not be opened as a
  // directory; it lies in the current one.
  return dir.empty() ? "." : dir;
}

// Six characters for a temporary file's name; collisions are caught by O_EXCL.
std::string Suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // A name guessed before is only a collision, which the next try gets past.
    const auto n = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(errno);
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(n >> (i * 5));
  }
  std::string out;
  // The array's size counts the terminating NUL, so one is subtracted: the index runs from 0 to 35
  // over the 36 characters.
  for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

Status Fsync(int fd, const std::string& path) {
  // Only an interrupted call is repeated. After a real write-back error a second fsync may succeed
  // although data was lost, so the first error is final.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Fail(Errno("sync", path));
  }
  return Ok();
}

}  // namespace

Result<DurableFile> DurableFile::Create(const std::string& path, mode_t mode) {
  // A name taken already (a leftover, or another writer's) is passed over.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The temporary file lies in the target's own directory because rename cannot cross file
    // systems.
    std::string temporary = path + ".tmp-" + Suffix();
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return DurableFile(path, std::move(temporary), fd);
    // Another name helps only against a collision; other errors, such as a missing directory,
    // would meet each name alike.
    if (errno != EEXIST) return Fail(Errno("create", temporary));
  }
  return Fail(Error::New("create a temporary file beside " + path + ": every name tried is taken"));
}

// The source is left with -1, so its destructor neither closes the descriptor nor unlinks the file
// that now belongs to the new object.
DurableFile::DurableFile(DurableFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)) {}

DurableFile::~DurableFile() {
  // A descriptor still held means that Commit did not get past its sync, so the temporary file is
  // abandoned and the target stays as it was.
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temporary_.c_str());
  }
}

Status DurableFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno("write", temporary_));
    // A write may take only part of the data: if 4 of 10 bytes went out, the next round offers the
    // remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status DurableFile::Sync() { return Fsync(fd_, temporary_); }

Status DurableFile::Commit() {
  // The content must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file. If this fails, the destructor cleans up.
  VEYRA_TRY(Sync());
  // The descriptor is given up before the close, so that the destructor cannot close a number that
  // may have been reused. From here on the failure paths must unlink the temporary file
  // themselves.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    Error e = Errno("close", temporary_);
    ::unlink(temporary_.c_str());
    return Fail(e);
  }
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    Error e = Errno("rename " + temporary_ + " to", path_);
    ::unlink(temporary_.c_str());
    return Fail(e);
  }
  // The rename itself lasts through a crash only once the directory is synced. When this fails, an
  // error is returned although the new file already stands at the path.
  return SyncDirectory(DirectoryOf(path_));
}

Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  VEYRA_TRY_ASSIGN(file, DurableFile::Create(path, mode));
  // An early return here destroys the file object, which removes the temporary file and leaves the
  // target untouched.
  VEYRA_TRY(file.Write(bytes));
  return file.Commit();
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    // A file already gone counts as removed, and nothing changed in the directory that would need
    // a sync.
    if (errno == ENOENT) return Ok();
    return Fail(Errno("remove", path));
  }
  return SyncDirectory(DirectoryOf(path));
}

Status SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", dir));
  Status st = Fsync(fd, dir);
  ::close(fd);
  return st;
}

namespace {

// What stands at `path` instead of a regular file of one name.
std::string Kind(const std::string& path) {
  // Looks at the path a second time, only to word the message. What stands there may have changed
  // since the refusal, hence the general answers when nothing more exact fits.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "not a regular file";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    return "a file with " + std::to_string(st.st_nlink) + " names (hard links)";
  }
  return "not a regular file";
}

Error NotRegular(const std::string& path, const std::string& kind) {
  return Error::WithText(kErrNotRegular, path + " is " + kind + ", not a regular file");
}

// Opens `path` without following a link or blocking, checked to be a regular file (of one name
// when `one_name`); `st` is its status.
Result<process::Fd> OpenChecked(const std::string& path, int flags, mode_t mode, bool one_name,
                                struct stat& st) {
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer before its type could
  // be checked.
  process::Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.Valid()) {
    if (errno == ENOENT) return Fail(kErrNotFound);
    // O_NOFOLLOW fails a link with ELOOP, whether or not it leads anywhere; a directory opened
    // for writing fails with EISDIR, a FIFO without a reader opened for writing only with ENXIO.
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) {
      return Fail(NotRegular(path, Kind(path)));
    }
    return Fail(Errno("open", path));
  }
  if (::fstat(fd.Get(), &st) != 0) return Fail(Errno("stat", path));
  if (!S_ISREG(st.st_mode) || (one_name && st.st_nlink > 1)) {
    return Fail(NotRegular(path, Kind(path)));
  }
  return fd;
}

}  // namespace

Result<process::Fd> OpenRegularFile(const std::string& path, int flags, mode_t mode) {
  struct stat st {};
  // Extra hard links are refused only for writing, where a change would show under the other names
  // too.
  const bool writes = (flags & O_ACCMODE) != O_RDONLY;
  // Cut only once it is known what the file is.
  auto opened = OpenChecked(path, flags & ~O_TRUNC, mode, writes, st);
  if (!opened && opened.error().Is(kErrNotRegular)) {
    return Fail(Error::WithText(kErrNotRegular,
                                opened.error().Text() +
                                    " of one name: the server reads back only the file it made "
                                    "there; put that file in its place, or remove what stands "
                                    "there to start without it"));
  }
  if (!opened) return Fail(opened.error());
  process::Fd fd = std::move(*opened);
  // The truncation held back from the open happens here, on the checked descriptor; with a
  // read-only open the flag has no effect.
  if ((flags & O_TRUNC) != 0 && writes && ::ftruncate(fd.Get(), 0) != 0) {
    return Fail(Errno("cut", path));
  }
  // Non-blocking mode served the open alone. Only that flag is cleared, so others such as O_APPEND
  // stay.
  const int status = ::fcntl(fd.Get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return Fail(Errno("open", path));
  }
  return fd;
}

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  struct stat st {};
  VEYRA_TRY_ASSIGN(fd, OpenChecked(path, O_RDONLY, 0, true, st));
  auto too_large = [&] {
    return Fail(Error::WithText(kErrFileTooLarge,
                                path + " is longer than " + std::to_string(limit) + " bytes"));
  };
  if (static_cast<uint64_t>(st.st_size) > limit) return too_large();
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = fd.Read(buf, sizeof buf);
    if (n < 0) return Fail(Errno("read", path));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The size seen earlier is not enough: a file may grow while it is read, and files under /proc
    // report 0. Exactly `limit` bytes still pass.
    if (out.size() > limit) return too_large();
  }
  return out;
}

Result<std::string> ReadRegularFileAt(int dir, const std::string& name, size_t limit) {
  process::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid()) {
    if (errno == ENOENT) return Fail(kErrNotFound);
    // A symbolic link fails with ELOOP and falls through to the "not a regular file" answer below.
    // Unlike ReadRegularFile, this accepts a file with several hard links.
    if (errno != ELOOP) return Fail(Errno("open", name));
  } else if (::fstat(fd.Get(), &st) != 0) {
    return Fail(Errno("stat", name));
  }
  if (!fd.Valid() || !S_ISREG(st.st_mode)) {
    return Fail(Error::WithText(kErrNotRegular, name + " is not a regular file"));
  }
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return Fail(Error::WithText(kErrFileTooLarge,
                                name + " is longer than " + std::to_string(limit) + " bytes"));
  }
  std::string out;
  char buf[1 << 16];
  for (ssize_t n; (n = fd.Read(buf, sizeof buf)) != 0;) {
    if (n < 0) return Fail(Errno("read", name));
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) {
      return Fail(Error::WithText(kErrFileTooLarge,
                                  name + " is longer than " + std::to_string(limit) + " bytes"));
    }
  }
  return out;
}

Status MakePrivate(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Errno("stat", path));
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return Ok();
  // The mask keeps the owner's bits and the set-id and sticky bits: 0644 becomes 0600, and 04755
  // becomes 04700.
  if (::fchmod(fd, st.st_mode & 07700) != 0) return Fail(Errno("chmod", path));
  return Ok();
}

Status MakeDirectories(const std::string& dir, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(dir)) {
    partial /= part;
    if (::mkdir(partial.c_str(), mode) == 0) {
      // The umask may have cut the mode given to mkdir, so it is set again, but only on
      // directories made here; existing ones keep theirs.
      if (::chmod(partial.c_str(), mode) != 0) return Fail(Errno("chmod", partial.string()));
      continue;
    }
    if (errno != EEXIST) return Fail(Errno("mkdir", partial.string()));
  }
  // EEXIST is also what mkdir reports for a plain file, so the final path is checked. Since stat
  // follows links, a link to a directory is accepted.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(Errno("stat", dir));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::New("mkdir " + dir + ": not a directory"));
  return Ok();
}

Status MakeTreePrivate(const std::string& top,
                       const std::function<Narrowing(std::string_view)>& rule,
                       const std::function<void(const std::string&, const Error&)>& failed) {
  const uid_t me = ::geteuid();
  // Deeper than anything the server makes.
  constexpr int kDepth = 64;
  std::vector<std::string> names;  // of the entries above the current one
  std::string rel;
  return WalkTree(top, kDepth, [&](const TreeEntry& e) {
    // Cuts the list back to the entry's parents, which relies on a directory being visited before
    // its content. After "a/b/c", an entry "d" at depth 2 leaves only "a" and becomes "a/d".
    names.resize(static_cast<size_t>(e.depth - 1));
    names.emplace_back(e.name);
    rel.clear();
    for (const auto& n : names) rel += (rel.empty() ? "" : "/") + n;
    const Narrowing narrowing = rule(rel);
    if (narrowing == Narrowing::kNone) return Step::kSkip;
    const bool dir = S_ISDIR(e.st.st_mode);
    if (!dir && !S_ISREG(e.st.st_mode)) return Step::kSkip;  // links are not followed
    if (e.st.st_uid != me) return Step::kSkip;
    if ((e.st.st_mode & 077) != 0 &&
        ::fchmodat(e.dir, e.name, e.st.st_mode & 07700, AT_SYMLINK_NOFOLLOW) != 0) {
      const std::string where = (std::filesystem::path(top) / rel).string();
      // A failed chmod is reported and the walk goes on, even into the directory concerned.
      failed(where, Errno("chmod", where));
    }
    return dir && narrowing == Narrowing::kEntryAndBelow ? Step::kDescend : Step::kSkip;
  });
}

}  // namespace veyra::files
