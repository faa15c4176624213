#include "platform/files/durable_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace veyra::files {
namespace {

Error Errno(const std::string& what, const std::string& path) {
  return Error::New(what + " " + path + ": " + std::strerror(errno));
}

std::string DirectoryOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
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
  for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

Status Fsync(int fd, const std::string& path) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Fail(Errno("sync", path));
  }
  return Ok();
}

}  // namespace

Result<DurableFile> DurableFile::Create(const std::string& path, mode_t mode) {
  // A name taken already (a leftover, or another writer's) is passed over.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temporary = path + ".tmp-" + Suffix();
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return DurableFile(path, std::move(temporary), fd);
    if (errno != EEXIST) return Fail(Errno("create", temporary));
  }
  return Fail(Error::New("create a temporary file beside " + path + ": every name tried is taken"));
}

DurableFile::DurableFile(DurableFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)) {}

DurableFile::~DurableFile() {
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
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status DurableFile::Sync() { return Fsync(fd_, temporary_); }

Status DurableFile::Commit() {
  VEYRA_TRY(Sync());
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
  return SyncDirectory(DirectoryOf(path_));
}

Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  VEYRA_TRY_ASSIGN(file, DurableFile::Create(path, mode));
  VEYRA_TRY(file.Write(bytes));
  return file.Commit();
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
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

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Fail(kErrNotFound);
    // O_NOFOLLOW fails a link with ELOOP, whether or not it leads anywhere.
    if (errno == ELOOP) return Fail(Error::WithText(kErrNotRegular, path + " is a link"));
    return Fail(Errno("open", path));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e = Errno("stat", path);
    ::close(fd);
    return Fail(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error::WithText(kErrNotRegular, path + " is not a regular file"));
  }
  if (static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return Fail(Error::WithText(kErrFileTooLarge,
                                path + " is longer than " + std::to_string(limit) + " bytes"));
  }
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Errno("read", path);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return Fail(Error::WithText(kErrFileTooLarge,
                                  path + " is longer than " + std::to_string(limit) + " bytes"));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace veyra::files
