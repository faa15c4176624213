#include "platform/kv/kv.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/files/durable_file.h"

namespace veyra::kv {
namespace {

// Readers beside the writer: one per request that reads at the same time.
constexpr unsigned kMaxReaders = 2048;
// The library keeps its table of readers in "<path>-lock", a file it maps into memory and writes
// through the mapping. It lengthens that file without allocating it (a sparse file), so the first
// write to a page of it would need room on the disk, and on a full disk the kernel answers such a
// write with SIGBUS, which ends the process. The file is allocated ahead instead, this long: more
// than the table of kMaxReaders slots of one or two cache lines each takes. The library takes a
// file at least as long as its table as it is.
constexpr off_t kLockFileSize = off_t{kMaxReaders} * 128;

Error LmdbError(int rc, std::string_view what) {
  return Error::New(std::string(what) + ": " + mdb_strerror(rc));
}

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

std::string_view View(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

}  // namespace

struct Cursor::Impl {
  MDB_cursor* cursor = nullptr;
};

struct Txn::Impl {
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  std::vector<std::unique_ptr<Cursor::Impl>> cursors;

  // Cursors of a read transaction are closed by hand; closing them first is right for both.
  void CloseCursors() {
    for (auto& c : cursors) mdb_cursor_close(c->cursor);
    cursors.clear();
  }
};

struct Env::Impl {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  int lock_fd = -1;
};

Status Txn::Put(std::string_view key, std::string_view value) {
  if (key.empty() || key.size() > Env::MaxKeySize()) return Fail(kErrBadKey);
  MDB_val k = Val(key);
  MDB_val v = Val(value);
  int rc = mdb_put(impl_->txn, impl_->dbi, &k, &v, 0);
  if (rc != 0) return Fail(LmdbError(rc, "put"));
  return Ok();
}

Result<std::optional<std::string_view>> Txn::Get(std::string_view key) const {
  if (key.empty() || key.size() > Env::MaxKeySize()) return Fail(kErrBadKey);
  MDB_val k = Val(key);
  MDB_val v;
  int rc = mdb_get(impl_->txn, impl_->dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string_view>();
  if (rc != 0) return Fail(LmdbError(rc, "get"));
  return std::optional<std::string_view>(View(v));
}

Result<size_t> Txn::DeletePrefix(std::string_view prefix) {
  if (prefix.empty() || prefix.size() > Env::MaxKeySize()) return Fail(kErrBadKey);
  MDB_cursor* cursor = nullptr;
  int rc = mdb_cursor_open(impl_->txn, impl_->dbi, &cursor);
  if (rc != 0) return Fail(LmdbError(rc, "cursor"));
  size_t removed = 0;
  MDB_val k = Val(prefix);
  MDB_val v;
  rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
  while (rc == 0 && View(k).substr(0, prefix.size()) == prefix) {
    rc = mdb_cursor_del(cursor, 0);
    if (rc != 0) break;
    ++removed;
    // The step after a delete lands on the entry that followed the deleted one.
    rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
  }
  mdb_cursor_close(cursor);
  if (rc != 0 && rc != MDB_NOTFOUND) return Fail(LmdbError(rc, "delete"));
  return removed;
}

uint64_t Txn::Snapshot() const { return mdb_txn_id(impl_->txn); }

Result<Cursor> Txn::Open() const {
  auto c = std::make_unique<Cursor::Impl>();
  int rc = mdb_cursor_open(impl_->txn, impl_->dbi, &c->cursor);
  if (rc != 0) return Fail(LmdbError(rc, "cursor"));
  impl_->cursors.push_back(std::move(c));
  return Cursor(impl_->cursors.back().get());
}

namespace {

Result<std::optional<Cursor::Entry>> Step(MDB_cursor* cursor, MDB_val* key, MDB_cursor_op op) {
  MDB_val v;
  int rc = mdb_cursor_get(cursor, key, &v, op);
  if (rc == MDB_NOTFOUND) return std::optional<Cursor::Entry>();
  if (rc != 0) return Fail(LmdbError(rc, "cursor"));
  return std::optional<Cursor::Entry>(Cursor::Entry{View(*key), View(v)});
}

}  // namespace

Result<std::optional<Cursor::Entry>> Cursor::Seek(std::string_view key) {
  if (key.empty() || key.size() > Env::MaxKeySize()) return Fail(kErrBadKey);
  MDB_val k = Val(key);
  return Step(impl_->cursor, &k, MDB_SET_RANGE);
}

Result<std::optional<Cursor::Entry>> Cursor::Next() {
  MDB_val k;
  return Step(impl_->cursor, &k, MDB_NEXT);
}

Result<size_t> Cursor::NextUpTo(std::string_view last, std::span<Entry> out) {
  size_t n = 0;
  MDB_val k;
  MDB_val v;
  while (n < out.size()) {
    int rc = mdb_cursor_get(impl_->cursor, &k, &v, MDB_NEXT);
    if (rc == MDB_NOTFOUND) break;
    if (rc != 0) return Fail(LmdbError(rc, "cursor"));
    const std::string_view key = View(k);
    if (key > last) break;
    out[n++] = Entry{key, View(v)};
  }
  return n;
}

size_t Env::MaxKeySize() {
  // Fixed at build time of the library (511 unless it was built otherwise).
  static const size_t size = [] {
    MDB_env* env = nullptr;
    if (mdb_env_create(&env) != 0) return size_t{511};
    size_t n = static_cast<size_t>(mdb_env_get_maxkeysize(env));
    mdb_env_close(env);
    return n;
  }();
  return size;
}

Env::Env(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Env::~Env() { (void)Close(); }  // a destructor has no one to tell

Result<std::unique_ptr<Env>> Env::Open(const std::string& path, unsigned mode, size_t map_size,
                                       Commit commit, const LockWait& wait) {
  auto impl = std::make_unique<Impl>();
  // Read back at every start: anything but a regular file there is refused, naming it.
  VEYRA_TRY_ASSIGN(data, files::OpenRegularFile(path, O_RDWR | O_CREAT, static_cast<mode_t>(mode)));
  impl->lock_fd = data.Release();
  auto fail = [&](Error err) {
    if (impl->env != nullptr) mdb_env_close(impl->env);
    ::close(impl->lock_fd);
    return Fail(std::move(err));
  };
  // Another opener holds the file: wait for it, looking at `wait.until` between tries.
  for (bool announced = false; ::flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0;) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return fail(Error::New("lock " + path + ": " + std::strerror(errno)));
    }
    if (!announced && wait.announce) wait.announce();
    announced = true;
    if (wait.until.WaitFor(std::chrono::milliseconds(100))) return fail(*wait.until.Err());
  }
  {
    // Before the library opens it: closing a descriptor of the file would drop its locks.
    const std::string readers = path + "-lock";
    auto table = files::OpenRegularFile(readers, O_RDWR | O_CREAT, static_cast<mode_t>(mode));
    if (!table) return fail(table.error());
    if (const int rc = ::posix_fallocate(table->Get(), 0, kLockFileSize); rc != 0) {
      return fail(Error::New("allocate " + readers + ": " + std::strerror(rc)));
    }
  }
  int rc = mdb_env_create(&impl->env);
  if (rc != 0) {
    impl->env = nullptr;
    return fail(LmdbError(rc, "create"));
  }
  if ((rc = mdb_env_set_mapsize(impl->env, map_size)) != 0) return fail(LmdbError(rc, "map size"));
  if ((rc = mdb_env_set_maxreaders(impl->env, kMaxReaders)) != 0) {
    return fail(LmdbError(rc, "readers"));
  }
  // No thread-local reader slots: a read transaction may run on any thread.
  unsigned flags = MDB_NOSUBDIR | MDB_NOTLS;
  if (commit == Commit::kDataForced) flags |= MDB_NOMETASYNC;
  rc = mdb_env_open(impl->env, path.c_str(), flags, static_cast<mode_t>(mode));
  if (rc != 0) return fail(LmdbError(rc, "open " + path));
  // The library opens its files close-on-exec where the system has it; the data file is made so
  // here in any case, so that no child process inherits the history.
  mdb_filehandle_t data_fd;
  if (mdb_env_get_fd(impl->env, &data_fd) == 0) ::fcntl(data_fd, F_SETFD, FD_CLOEXEC);
  MDB_txn* txn = nullptr;
  if ((rc = mdb_txn_begin(impl->env, nullptr, 0, &txn)) != 0) return fail(LmdbError(rc, "begin"));
  rc = mdb_dbi_open(txn, nullptr, 0, &impl->dbi);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return fail(LmdbError(rc, "open database"));
  }
  if ((rc = mdb_txn_commit(txn)) != 0) return fail(LmdbError(rc, "commit"));
  return std::unique_ptr<Env>(new Env(std::move(impl)));
}

Status Env::View(const std::function<Status(Txn&)>& fn) const {
  if (impl_->env == nullptr) return Fail(kErrClosed);
  Txn::Impl t;
  t.dbi = impl_->dbi;
  int rc = mdb_txn_begin(impl_->env, nullptr, MDB_RDONLY, &t.txn);
  if (rc != 0) return Fail(LmdbError(rc, "begin"));
  Txn txn(&t);
  Status st = fn(txn);
  t.CloseCursors();
  mdb_txn_abort(t.txn);
  return st;
}

Status Env::Update(const std::function<Status(Txn&)>& fn) {
  if (impl_->env == nullptr) return Fail(kErrClosed);
  Txn::Impl t;
  t.dbi = impl_->dbi;
  int rc = mdb_txn_begin(impl_->env, nullptr, 0, &t.txn);
  if (rc != 0) return Fail(LmdbError(rc, "begin"));
  Txn txn(&t);
  Status st = fn(txn);
  t.CloseCursors();
  if (!st) {
    mdb_txn_abort(t.txn);
    return st;
  }
  if ((rc = mdb_txn_commit(t.txn)) != 0) return Fail(LmdbError(rc, "commit"));
  return Ok();
}

Status Env::Sync() {
  if (impl_->env == nullptr) return Fail(kErrClosed);
  int rc = mdb_env_sync(impl_->env, 1);
  if (rc != 0) return Fail(LmdbError(rc, "sync"));
  return Ok();
}

Status Env::Close() {
  if (impl_->env == nullptr) return Fail(kErrClosed);
  mdb_env_close(impl_->env);
  impl_->env = nullptr;
  // Closing the descriptor releases the lock.
  ::close(impl_->lock_fd);
  impl_->lock_fd = -1;
  return Ok();
}

}  // namespace veyra::kv
