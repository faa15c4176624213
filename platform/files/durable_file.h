// Replacing a file so that a crash of the process or of the machine leaves either the old file or
// the new one whole, never a mix or an empty file: the bytes go to a temporary file beside it
// (same directory, so the same file system), which is forced to disk, renamed over the file, and
// then the directory is forced to disk so that the rename itself is kept.
//
// Reading back a file the server wrote itself without ever blocking or following a link: what
// stands at the path may be anything (a directory, a FIFO, a link loop) after a crash or an
// operator's mistake.
//
// What the server keeps is for its own user only: files 0600, directories 0700.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/process/child.h"

namespace veyra::files {

// No file at the path.
inline const Error kErrNotFound = Error::New("no such file");
// The entry at the path is not a regular file (a directory, a FIFO, a device, a link).
inline const Error kErrNotRegular = Error::New("not a regular file");
// The file is longer than the reader accepts.
inline const Error kErrFileTooLarge = Error::New("file too large");

// The modes of the files and directories the server makes: its own user's only.
constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDirectory = 0700;
// The data directory: others may pass it (not list or read it) to reach what lies below for them,
// a script's own directory.
constexpr mode_t kPassableDirectory = 0711;

// A new content for `path`, written to a temporary file beside it ("<path>.tmp-<random>", created
// with O_EXCL and without following links, `mode` less the process's file-creation mask) that
// replaces `path` only through Commit. Dropped without Commit, the temporary file is removed.
class DurableFile {
 public:
  static Result<DurableFile> Create(const std::string& path, mode_t mode = kPrivateFile);
  DurableFile(DurableFile&& other) noexcept;
  DurableFile& operator=(DurableFile&&) = delete;
  DurableFile(const DurableFile&) = delete;
  ~DurableFile();

  // The temporary file's descriptor (for fchown and the like); -1 after Commit.
  int fd() const { return fd_; }
  const std::string& temporary() const { return temporary_; }
  Status Write(std::string_view data);
  // Forces what was written to disk; Commit does it too, this only lets a caller do it earlier.
  Status Sync();
  // Commits under another name, in the same directory.
  void Retarget(std::string path) { path_ = std::move(path); }
  // Forces the file to disk, renames it over the target and forces the directory to disk. On
  // failure the temporary file is removed and the target is untouched (unless only the
  // directory's flush failed: the rename is then done, perhaps not yet on disk).
  Status Commit();

 private:
  DurableFile(std::string path, std::string temporary, int fd)
      : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd) {}
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
};

// Replaces `path` with `bytes` through a DurableFile.
Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode = kPrivateFile);

// Removes `path` (one that does not exist counts as removed) and forces its directory to disk.
Status RemoveFile(const std::string& path);

// Forces the directory `dir` to disk, so that the entries made, renamed or removed in it are kept.
Status SyncDirectory(const std::string& dir);

// The whole content of the regular file at `path`, at most `limit` bytes. The file is opened
// without following a link and without blocking (a FIFO never holds up the caller), and checked to
// be a regular file of one name before it is read (through a second name, a hard link, it could
// be what another name stands for). errno-style failures keep errno's text; ENOENT is
// kErrNotFound; a directory, FIFO, device, link or file of several names is kErrNotRegular (a
// link loop, ELOOP, too); a longer file kErrFileTooLarge.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit);
// ... of the entry `name` of the directory open as `dir`, which someone else may change (a
// script's directory): the same checks, whatever stands at `name`.
Result<std::string> ReadRegularFileAt(int dir, const std::string& name, size_t limit);

// Opens the file at `path` that the server reads back (at its start, say) as ReadRegularFile
// does: without following a link and without blocking (O_NOFOLLOW and O_NONBLOCK beside `flags`;
// O_CREAT makes a missing file with `mode`), then checked to be a regular file, then blocking
// again, and only then cut when `flags` asks for O_TRUNC. Opened for writing, it must also have
// one name only: through a second name (a hard
// link) its writes would reach what another name stands for. ENOENT is kErrNotFound; anything
// else at the path (a link, a directory, a FIFO, a device, a file with more names) is
// kErrNotRegular, whose text names the file, what stands there and what to do.
Result<process::Fd> OpenRegularFile(const std::string& path, int flags, mode_t mode = kPrivateFile);

// Takes from group and others every right on the file open as `fd` (named `path` in a failure)
// when it belongs to the process's user.
Status MakePrivate(int fd, const std::string& path);

// Makes `dir` and its missing parents; those it makes get `mode`, whatever the file-creation
// mask.
Status MakeDirectories(const std::string& dir, mode_t mode = kPrivateDirectory);

// Which entries of a tree MakeTreePrivate narrows, by their path below its top ("a/b").
enum class Narrowing {
  kEntryAndBelow,  // the entry, and the entries below it as the rule says for each
  kEntryOnly,      // the entry, nothing below it
  kNone,           // neither the entry nor anything below it
};

// Takes from group and others every right on what belongs to the process's user among the entries
// of the tree below `top` that `rule` names (files an older version made with wider modes),
// without following links; entries of other users are left as they are, with what they hold. An
// entry that cannot be changed is handed to `failed`, and the walk goes on; the walk's own failure
// is returned.
Status MakeTreePrivate(const std::string& top,
                       const std::function<Narrowing(std::string_view)>& rule,
                       const std::function<void(const std::string&, const Error&)>& failed);

}  // namespace veyra::files
