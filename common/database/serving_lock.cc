#include "common/database/serving_lock.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/files/durable_file.h"

namespace veyra::database {
namespace {

using boot::F;
using namespace std::chrono_literals;

// MySQL/MariaDB lock names are at most 64 characters long.
constexpr size_t kLockNameLimit = 64;
// How long one attempt to connect for the claim, and each of its statements, may take.
constexpr auto kClaimConnectTimeout = 5s;
// Between two attempts to take a lost claim again: the first wait, doubled after each failed
// attempt up to the longest.
constexpr Duration kRetakeInterval = 200ms;
constexpr Duration kRetakeIntervalLimit = 2s;
// The claim's connection is idle for the process's life: the database server must not end it
// for that (the longest wait_timeout the server accepts).
constexpr const char* kIdleForever = "SET SESSION wait_timeout = 31536000";
// A look at a table that waits for a schema change (a lock on its definition) gives up within the
// connection's read time limit, as an error that concludes nothing.
constexpr const char* kShortLockWait = "SET SESSION lock_wait_timeout = 2";
// How often the keeper asks the database whether it answers.
constexpr Duration kProbeInterval = 1s;
// How long a retake waits for the lock of a session of the claim's own that it ended.
constexpr int kOwnSessionWaitSeconds = 3;

// SQLite: the byte whose write lock is the claim. SQLite locks bytes from 1 GiB on; locks
// beyond the end of a file are allowed and touch no data.
constexpr off_t kClaimByte = off_t{1} << 62;
// The holder's read lock at kPidBase + its pid tells a refused process who holds the claim
// (the kernel does not report the owner of such a lock).
constexpr off_t kPidBase = kClaimByte + 1;
constexpr off_t kPidRange = off_t{1} << 32;
// SQLite's shared index of its log allocated ahead: 32 KiB index 4,096 frames of the log (16 MiB
// of pages of 4 KiB), so this covers a log of 128 MiB before it is written back into the file.
constexpr off_t kShmReserve = off_t{256} << 10;

std::string HostName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "unknown";
  return host;
}

Error Refusal(std::string holder) {
  return Error::WithText(kErrServedElsewhere, "database served by another server process (" +
                                                  holder +
                                                  "); one server process serves a database");
}

// A lock of the open file description `fd` (not of the process, so that no other descriptor
// of the file that SQLite closes ends it).
int OfdLock(int fd, int cmd, short type, off_t start, off_t len, struct flock* out = nullptr) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = start;
  l.l_len = len;
  int rc = ::fcntl(fd, cmd, &l);
  if (out) *out = l;
  return rc;
}

// The file's resolved path, or `path` when it cannot be resolved.
std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out = real;
  std::free(real);
  return out;
}

// "host H, pid P" as the holder wrote it beside the file.
std::string ReadRecord(const std::string& record) {
  auto read = files::ReadRegularFile(record, 4096);
  std::string text = read ? *read : "";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Who holds the claim on the file open as `fd`: its pid from its lock, its host from its record
// when the record is of that pid (a holder that reached the file by another name wrote its
// record elsewhere).
std::string SqliteHolder(int fd, const std::string& path) {
  struct flock probe {};
  std::string holder = "a process that is starting";
  if (OfdLock(fd, F_OFD_GETLK, F_WRLCK, kPidBase, kPidRange, &probe) == 0 &&
      probe.l_type != F_UNLCK) {
    const std::string pid = std::to_string(probe.l_start - kPidBase);
    const std::string record = ReadRecord(path + ".lock");
    const std::string suffix = ", pid " + pid;
    holder = record.size() > suffix.size() &&
                     record.compare(record.size() - suffix.size(), suffix.size(), suffix) == 0
                 ? record
                 : "pid " + pid;
  }
  return holder + ", database file " + path;
}

// Keep-alive probes on a TCP connection, so that one that went silent (a host or network gone)
// ends within seconds; a local socket ends with its peer and needs none.
void KeepAlive(int fd) {
  int on = 1, idle = 2, interval = 1, count = 3;
  unsigned user_timeout = 5000;  // ms
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return;
  // Each is a refinement: without it the system's keep-alive times hold.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);           // see above
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);  // see above
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);          // see above
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout,
                     sizeof user_timeout);  // see above
}

// The claim's connection carries no statement while it holds the lock: anything to read on
// it, or its end, is the server ending it.
bool Ended(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace

Status PrepareSqliteFile(const sql::Options& options) {
  if (options.dialect != sql::Dialect::kSqlite || options.path.empty() ||
      options.path == ":memory:") {
    return Ok();
  }
  // A link to the file is followed, as SQLite and the claim follow it.
  const std::string path = RealPath(options.path);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
    return Fail(Error::WithText(
        kErrMoreNames,
        "database file " + path + " has " + std::to_string(st.st_nlink) +
            " names (hard links): SQLite keeps what it acknowledged and has not yet written into "
            "the file in a log beside the name it opens, so the database is served by one name "
            "only; remove the other names (find / -samefile " +
            path + ") and start the server with the name whose -wal file lies beside it"));
  }
  auto fd = files::OpenRegularFile(path, O_RDWR | O_CREAT);
  if (!fd && fd.error().Is(files::kErrNotFound)) {
    return Fail(Error::Wrap(fd.error(), "create " + path + ": its directory does not exist"));
  }
  if (!fd) return Fail(fd.error());
  VEYRA_TRY(files::MakePrivate(fd->Get(), path));
  for (const char* companion : {"-wal", "-shm", "-journal", ".lock"}) {
    const std::string name = path + companion;
    auto other = files::OpenRegularFile(name, O_RDWR);
    if (!other && other.error().Is(files::kErrNotFound)) continue;
    if (!other) return Fail(other.error());
    VEYRA_TRY(files::MakePrivate(other->Get(), name));
  }
  return Ok();
}

Result<std::unique_ptr<ServingLock>> ServingLock::Claim(const sql::Options& options,
                                                        const std::string& name,
                                                        boot::Logger logger, Lost lost,
                                                        Suspended suspended) {
  if (options.dialect == sql::Dialect::kSqlServer) return std::unique_ptr<ServingLock>();
  if (options.dialect == sql::Dialect::kSqlite) {
    if (options.path.empty() || options.path == ":memory:") return std::unique_ptr<ServingLock>();
    const std::string path = RealPath(options.path);
    std::unique_ptr<ServingLock> lock(
        new ServingLock(options, name, path, std::move(logger), nullptr, nullptr));
    // The file exists: the database was opened before. The descriptor stays open for the
    // process's life: closing any descriptor of the file would drop SQLite's own locks.
    lock->fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (lock->fd_ < 0) return Fail("open " + path + ": " + std::strerror(errno));
    if (OfdLock(lock->fd_, F_OFD_SETLK, F_WRLCK, kClaimByte, 1) != 0) {
      if (errno != EAGAIN && errno != EACCES) {
        return Fail("lock " + path + ": " + std::strerror(errno));
      }
      return Fail(Refusal(SqliteHolder(lock->fd_, path)));
    }
    const pid_t pid = ::getpid();
    if (OfdLock(lock->fd_, F_OFD_SETLK, F_RDLCK, kPidBase + pid, 1) != 0) {
      return Fail("lock " + path + ": " + std::strerror(errno));
    }
    // SQLite shares the index of its log among connections through "-shm", a file it maps into
    // memory. A page of it written through the mapping whose blocks the file system has not yet
    // allocated is allocated then, and on a full disk the kernel answers that with SIGBUS, which
    // ends the process: SQLite allocates a page it adds by writing one byte at its end, which
    // leaves blocks smaller than a page before that byte unallocated. The index of the log's
    // first frames (kShmReserve) is allocated ahead; the descriptor stays open with the claim's,
    // since closing it would drop SQLite's locks on that file.
    auto shm = files::OpenRegularFile(path + "-shm", O_RDWR);
    if (!shm && !shm.error().Is(files::kErrNotFound)) return Fail(shm.error());
    if (shm) {
      if (const int rc = ::posix_fallocate(shm->Get(), 0, kShmReserve); rc != 0) {
        return Fail("allocate " + path + "-shm: " + std::strerror(rc));
      }
      lock->shm_ = shm->Release();
    }
    // The holder's host for a refusal; the claim does not depend on it.
    const std::string me = "host " + HostName() + ", pid " + std::to_string(pid) + "\n";
    const std::string record = path + ".lock";
    auto fd = files::OpenRegularFile(record, O_WRONLY | O_CREAT | O_TRUNC);
    // What stands there is not the server's: it is left as it is, and the start stops.
    if (!fd && fd.error().Is(files::kErrNotRegular)) return Fail(fd.error());
    if (!fd) {
      lock->logger_.Warn("the claim's record could not be written",
                         {F("file", record), F("error", fd.error())});
    } else if (::write(fd->Get(), me.data(), me.size()) != static_cast<ssize_t>(me.size())) {
      lock->logger_.Warn("the claim's record could not be written",
                         {F("file", record), F("error", std::strerror(errno))});
    }
    return lock;
  }
  // MySQL/MariaDB: a connection that selects no database, so that the lock can be taken
  // before the database exists.
  sql::Options own = options;
  own.database.clear();
  own.on_connect = {kIdleForever, kShortLockWait};
  own.connect_timeout = kClaimConnectTimeout;
  // A server that takes the connection and then stalls (a stopped process, a hung host) does not
  // hold the keeper, nor the stop that joins it: the keeper's question is answered in time or
  // the claim counts as lost.
  own.io_timeout = kClaimConnectTimeout;
  std::unique_ptr<ServingLock> lock(
      new ServingLock(own, name, ("veyra:" + name).substr(0, kLockNameLimit), std::move(logger),
                      std::move(lost), std::move(suspended)));
  lock->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (lock->wake_ < 0) return Fail(std::string("eventfd: ") + std::strerror(errno));
  VEYRA_TRY(lock->TakeAgain());
  lock->keeper_ = std::thread([raw = lock.get()] { raw->Keep(); });
  return lock;
}

bool ServingLock::Held() const {
  if (refused_.load() || !held_.load()) return false;
  const int fd = socket_.load();
  if (fd < 0) return true;
  // The keeper's question is answered on the connection: something to read then is no end.
  const uint64_t probe = probing_.load();
  if (probe % 2 == 1) return held_.load();
  // Looked at here too, so that no request is served between the end of the connection and
  // the keeper's waking; read again after: the descriptor may have been closed meanwhile.
  const bool ended = Ended(fd);
  return (!ended || probing_.load() != probe) && held_.load() && !refused_.load();
}

void ServingLock::Watch(std::vector<std::string> tables) {
  std::lock_guard lock(mu_);
  watched_ = std::move(tables);
}

namespace {

// A single value of a one-row answer, or null.
const sql::Value* Single(const std::vector<sql::Row>& rows) {
  if (rows.empty() || rows[0].at(0).IsNull()) return nullptr;
  return &rows[0].at(0);
}

}  // namespace

Status ServingLock::TakeNamedLock(sql::Conn& conn) {
  VEYRA_TRY_ASSIGN(taken, conn.Query("SELECT GET_LOCK(?, 0)", {lock_name_}));
  bool got = !taken.empty() && taken[0].at(0).Int() == 1;
  // Who holds it, as far as the server tells: its connection, the client's address and, where
  // the server keeps connection attributes, the client's process id.
  std::optional<int64_t> connection;
  std::string from;
  auto holder_of = [&]() -> Status {
    VEYRA_TRY_ASSIGN(id, conn.Query("SELECT IS_USED_LOCK(?)", {lock_name_}));
    connection.reset();
    from.clear();
    if (const sql::Value* v = Single(id)) connection = v->Int();
    if (!connection) return Ok();
    VEYRA_TRY_ASSIGN(
        host,
        conn.Query("SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = ?", {*connection}));
    if (const sql::Value* v = Single(host)) from = v->Text();
    return Ok();
  };
  if (!got && own_id_ != 0) {
    VEYRA_TRY(holder_of());
    // A session of the claim's own that the database server still keeps, although its
    // connection ended here (a network cut the server did not see): ended, and its lock taken.
    // The client address tells it from another server's session that got the same id after a
    // restart of the database server.
    if (connection == own_id_ && !own_host_.empty() && from == own_host_) {
      logger_.Warn("database claim's earlier session still held the lock: ending it",
                   {F("lock", lock_name_), F("connection", static_cast<long long>(own_id_)),
                    F("from", from)});
      // Its end is what the wait below looks for.
      (void)conn.Exec("KILL " + std::to_string(own_id_), {});  // an ended session is fine
      VEYRA_TRY_ASSIGN(
          again, conn.Query("SELECT GET_LOCK(?, " + std::to_string(kOwnSessionWaitSeconds) + ")",
                            {lock_name_}));
      got = !again.empty() && again[0].at(0).Int() == 1;
    }
  }
  if (got) {
    // The session that holds the lock from now on, as the server lists it.
    VEYRA_TRY_ASSIGN(self, conn.Query("SELECT ID, HOST FROM information_schema.PROCESSLIST "
                                      "WHERE ID = CONNECTION_ID()",
                                      {}));
    own_id_ = self.empty() ? 0 : self[0].at(0).Int();
    own_host_ = self.empty() ? "" : self[0].at(1).Text();
    return Ok();
  }
  VEYRA_TRY(holder_of());
  std::string holder = "lock " + lock_name_;
  if (connection) {
    holder += ", connection " + std::to_string(*connection);
    if (!from.empty()) holder += " from " + from;
    auto pid = conn.Query(
        "SELECT ATTR_VALUE FROM performance_schema.session_connect_attrs "
        "WHERE PROCESSLIST_ID = ? AND ATTR_NAME = '_pid'",
        {*connection});
    if (pid && !pid->empty()) holder += ", pid " + (*pid)[0].at(0).Text();
  }
  return Fail(Refusal(holder));
}

Status ServingLock::TakeAgain() {
  VEYRA_TRY_ASSIGN(conn, sql::Connect(options_));
  VEYRA_TRY(TakeNamedLock(*conn));
  const int fd = conn->Socket();
  if (fd >= 0) KeepAlive(fd);
  conn_ = std::move(conn);
  socket_.store(fd);
  held_.store(true);
  return Ok();
}

bool ServingLock::ClosingWithin(Duration d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return closing_; });
}

Status ServingLock::Probe() {
  probing_.fetch_add(1);
  Status answered = Ask();
  probing_.fetch_add(1);
  return answered;
}

Status ServingLock::Ask() {
  // Bounded by the connection's read time limit: a server that does not answer in time is taken
  // for one that ended the connection.
  VEYRA_TRY_ASSIGN(mine, conn_->Query("SELECT IS_USED_LOCK(?) = CONNECTION_ID()", {lock_name_}));
  const sql::Value* holds = Single(mine);
  if (!holds || holds->Int() != 1) {
    return Fail(Error::WithText(sql::kErrUnavailable,
                                "the database no longer counts the claim's connection as the "
                                "holder of its lock"));
  }
  std::vector<std::string> tables;
  {
    std::lock_guard lock(mu_);
    tables = watched_;
  }
  if (tables.empty()) return Ok();
  auto gone = [this](const std::string& what) {
    return Fail(Error::WithText(
        kErrDatabaseGone,
        "database " + database_ + " " + what +
            ": it is not served until the server is started again (restore the database from "
            "its backup first)"));
  };
  VEYRA_TRY_ASSIGN(schema, conn_->Query("SELECT COUNT(*) FROM information_schema.SCHEMATA "
                                        "WHERE SCHEMA_NAME = ?",
                                        {database_}));
  if (const sql::Value* n = Single(schema); n && n->Int() == 0) return gone("no longer exists");
  VEYRA_TRY_ASSIGN(present, conn_->Query("SELECT TABLE_NAME FROM information_schema.TABLES "
                                         "WHERE TABLE_SCHEMA = ?",
                                         {database_}));
  std::string missing;
  for (const auto& table : tables) {
    const bool found = std::any_of(present.begin(), present.end(),
                                   [&](const sql::Row& r) { return r.at(0).Text() == table; });
    if (!found) missing += (missing.empty() ? "" : ", ") + table;
  }
  if (!missing.empty()) return gone("lost tables (" + missing + ")");
  VEYRA_TRY_ASSIGN(
      app, conn_->Query("SELECT COUNT(*) FROM " + sql::QuoteIdent(sql::Dialect::kMysql, database_) +
                            ".apps WHERE id = 1",
                        {}));
  if (const sql::Value* n = Single(app); n && n->Int() == 0) {
    return gone("lost its data (the application's row, table apps, id 1)");
  }
  return Ok();
}

void ServingLock::Keep() {
  for (;;) {
    pollfd fds[2] = {{socket_.load(), POLLIN | POLLRDHUP, 0}, {wake_, POLLIN, 0}};
    // Woken at once by the connection's end or the keeper's; else the database is asked.
    const int n = ::poll(fds, 2, static_cast<int>(kProbeInterval / 1ms));
    if (ClosingWithin(Duration::zero())) return;
    if (n < 0) continue;
    std::optional<Error> cause;
    if (leave_for_testing_.exchange(false)) {
      // Neither closed nor told: the server keeps the session until the destruction.
      left_for_testing_ = std::move(conn_);
      cause = Error::New("connection left for testing");
    } else if (n == 0 || fds[0].revents == 0) {
      Status answered = Probe();
      if (ClosingWithin(Duration::zero())) return;
      if (!answered && answered.error().Is(kErrDatabaseGone)) {
        // Not trusted any more: nothing runs on it from now on, for the process's life. The
        // lock stays with the connection, so that no other server takes the database as it is.
        refused_.store(true);
        if (suspended_) suspended_();
        logger_.Error("database not served", {F("lock", lock_name_), F("error", answered.error())});
        return;
      }
      // Anything but a lost connection (a look that waited for a lock) concludes nothing.
      if (answered || !answered.error().Is(sql::kErrUnavailable)) continue;
      cause = answered.error();
    }
    // Not held from here on; the descriptor goes with its connection.
    held_.store(false);
    socket_.store(-1);
    conn_.reset();
    // What still waits on the database is ended: nothing is written without the claim, and a
    // server that stopped answering would hold it until its read time limit.
    if (suspended_) suspended_();
    if (cause) {
      logger_.Warn("database claim lost, taking it again",
                   {F("lock", lock_name_), F("error", *cause)});
    } else {
      logger_.Warn("database claim lost, taking it again", {F("lock", lock_name_)});
    }
    // At once, and again as long as it takes: while the database server cannot be reached (a
    // restart, an outage of any length), no other process can take the lock either. Only
    // another holder ends the wait. Each new cause is logged once.
    Status taken = TakeAgain();
    std::string logged;
    for (Duration wait = kRetakeInterval; !taken && !taken.error().Is(kErrServedElsewhere);
         wait = std::min(wait * 2, kRetakeIntervalLimit)) {
      if (taken.error().Text() != logged) {
        logged = taken.error().Text();
        logger_.Warn("database claim not taken again yet",
                     {F("lock", lock_name_), F("error", taken.error())});
      }
      if (ClosingWithin(wait)) return;
      taken = TakeAgain();
    }
    if (ClosingWithin(Duration::zero())) return;
    if (taken) {
      logger_.Info("database claim taken again", {F("lock", lock_name_)});
      continue;
    }
    const Error why = Error::Wrap(taken.error(), "database claim lost and not taken again (" +
                                                     lock_name_ + "): " + taken.error().Text());
    if (lost_) {
      lost_(why);
    } else {
      logger_.Error("database claim lost", {F("error", why)});
    }
    return;
  }
}

void ServingLock::StopKeeping() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  if (wake_ >= 0) {
    const uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);  // the keeper also sees closing_ within a second
  }
  if (keeper_.joinable()) keeper_.join();
}

ServingLock::~ServingLock() {
  StopKeeping();
  if (wake_ >= 0) ::close(wake_);
  if (fd_ >= 0) ::close(fd_);
  if (shm_ >= 0) ::close(shm_);
}

}  // namespace veyra::database
