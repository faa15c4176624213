// An embedded, transactional key-value file (LMDB): one data file with its keys in byte order,
// read transactions that each see a snapshot beside one write transaction at a time, and a
// cursor that seeks to the first key at or after a given key.
//
// The file is locked against every other opener, in this process or another, while it is open:
// `Open` waits until the lock is free, or until it is told to give up. A write transaction commits
// as a whole; by default it also forces the file to disk before `Update` returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/context/context.h"

namespace veyra::kv {

// A key longer than MaxKeySize(), or an empty one.
inline const Error kErrBadKey = Error::New("key is empty or too long");
// The environment was closed.
inline const Error kErrClosed = Error::New("key-value file is closed");

class Cursor;

// A read or write transaction; valid only inside the function it is handed to.
class Txn {
 public:
  // Stores `value` under `key`, replacing an earlier value. Write transactions only.
  Status Put(std::string_view key, std::string_view value);
  // The value stored under `key` (a view into the file, valid until the transaction ends); none
  // when the key is missing.
  Result<std::optional<std::string_view>> Get(std::string_view key) const;
  // Removes every key that starts with `prefix` (not empty); the number removed. Write
  // transactions only.
  Result<size_t> DeletePrefix(std::string_view prefix);
  // A cursor over the whole file; it lives until the transaction ends.
  Result<Cursor> Open() const;
  // The commit a read transaction sees (the latest one when it began): read transactions with
  // the same number see the same contents, whichever threads run them.
  uint64_t Snapshot() const;

  struct Impl;
  explicit Txn(Impl* impl) : impl_(impl) {}

 private:
  Impl* impl_;
};

class Cursor {
 public:
  struct Entry {
    std::string_view key;
    std::string_view value;
  };
  // The first entry whose key is at or after `key` in byte order; none past the end.
  Result<std::optional<Entry>> Seek(std::string_view key);
  // The entry after the current one; none past the end.
  Result<std::optional<Entry>> Next();
  // The entries after the current one whose keys are at most `last`, in order, into `out`: as
  // many as fit, fewer once a key beyond `last` (which the cursor then stands on) or the end is
  // reached. A long walk takes them a span at a time rather than entry by entry.
  Result<size_t> NextUpTo(std::string_view last, std::span<Entry> out);

  struct Impl;
  explicit Cursor(Impl* impl) : impl_(impl) {}

 private:
  Impl* impl_;  // owned by the transaction
};

// How large a file may grow by default (address space only until used).
inline constexpr size_t kDefaultMapSize = size_t{64} << 30;

// What a committed write transaction has reached when `Update` returns.
enum class Commit {
  // The disk.
  kForced,
  // The disk for its data pages, while the page that names the latest commit goes to disk with
  // the next commit or `Sync`: one disk flush per commit instead of two. The end of the process,
  // even a kill, loses nothing; a crash of the machine may undo the commits since then, and the
  // file stays consistent.
  kDataForced,
};

// How `Env::Open` waits when another opener holds the file: `announce` is called once before
// the wait, which ends with the context's error when `until` ends.
struct LockWait {
  std::function<void()> announce{};
  Context until = Context::Background();
};

class Env {
 public:
  // Opens `path` as the data file, creating it with `mode` when missing; waits for the file's
  // lock (see LockWait). LMDB keeps its reader table beside it in "<path>-lock".
  // `map_size` bounds how large the file may grow (address space only until used).
  static Result<std::unique_ptr<Env>> Open(const std::string& path, unsigned mode,
                                           size_t map_size = kDefaultMapSize,
                                           Commit commit = Commit::kForced,
                                           const LockWait& wait = {});
  ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // Runs `fn` in a read transaction. Any number run at once, beside a write transaction.
  Status View(const std::function<Status(Txn&)>& fn) const;
  // Runs `fn` in the write transaction: committed (as far as `Commit` says) when `fn` succeeds,
  // rolled back otherwise. Write transactions run one at a time.
  Status Update(const std::function<Status(Txn&)>& fn);
  // Forces the file's contents to disk. May run beside a transaction on another thread.
  Status Sync();
  // Closes the file and releases its lock; later calls fail with kErrClosed. The caller makes
  // sure that no transaction runs.
  Status Close();

  // The longest key the file takes.
  static size_t MaxKeySize();

 private:
  struct Impl;
  explicit Env(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veyra::kv
