#include "common/database/serving_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace veyra::database {
namespace {

using boot::F;
using namespace std::chrono_literals;

// How often the named lock's connection is checked.
constexpr auto kKeepInterval = 2s;
// MySQL/MariaDB lock names are at most 64 characters long.
constexpr size_t kLockNameLimit = 64;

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

}  // namespace

Result<std::unique_ptr<ServingLock>> ServingLock::Claim(const sql::Options& options,
                                                        const std::string& name,
                                                        boot::Logger logger) {
  if (options.dialect == sql::Dialect::kSqlServer) return std::unique_ptr<ServingLock>();
  if (options.dialect == sql::Dialect::kSqlite) {
    if (options.path.empty() || options.path == ":memory:") return std::unique_ptr<ServingLock>();
    const std::string path = options.path + ".lock";
    std::unique_ptr<ServingLock> lock(new ServingLock(options, path, std::move(logger)));
    lock->fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (lock->fd_ < 0) return Fail("open " + path + ": " + std::strerror(errno));
    if (::flock(lock->fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return Fail("lock " + path + ": " + std::strerror(errno));
      char held[256] = {};
      ssize_t n = ::pread(lock->fd_, held, sizeof held - 1, 0);
      std::string holder = n > 0 ? std::string(held, static_cast<size_t>(n)) : "";
      while (!holder.empty() && holder.back() == '\n') holder.pop_back();
      return Fail(Refusal((holder.empty() ? std::string("a process that is starting") : holder) +
                          ", lock file " + path));
    }
    const std::string me = "host " + HostName() + ", pid " + std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock->fd_, 0) != 0 ||
        ::pwrite(lock->fd_, me.data(), me.size(), 0) != static_cast<ssize_t>(me.size())) {
      return Fail("write " + path + ": " + std::strerror(errno));
    }
    return lock;
  }
  // MySQL/MariaDB: a connection that selects no database, so that the lock can be taken
  // before the database exists.
  sql::Options own = options;
  own.database.clear();
  own.on_connect.clear();
  std::unique_ptr<ServingLock> lock(
      new ServingLock(own, ("veyra:" + name).substr(0, kLockNameLimit), std::move(logger)));
  VEYRA_TRY_ASSIGN(conn, sql::Connect(own));
  VEYRA_TRY(lock->TakeNamedLock(*conn));
  lock->conn_ = std::move(conn);
  lock->keeper_ = std::thread([raw = lock.get()] { raw->Keep(); });
  return lock;
}

Status ServingLock::TakeNamedLock(sql::Conn& conn) {
  VEYRA_TRY_ASSIGN(taken, conn.Query("SELECT GET_LOCK(?, 0)", {lock_name_}));
  if (!taken.empty() && taken[0].at(0).Int() == 1) return Ok();
  // Who holds it, as far as the server tells: its connection, the client's address and, where
  // the server keeps connection attributes, the client's process id.
  std::string holder = "lock " + lock_name_;
  auto id = conn.Query("SELECT IS_USED_LOCK(?)", {lock_name_});
  if (id && !id->empty() && !(*id)[0].at(0).IsNull()) {
    const int64_t connection = (*id)[0].at(0).Int();
    holder += ", connection " + std::to_string(connection);
    auto host =
        conn.Query("SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = ?", {connection});
    if (host && !host->empty()) holder += " from " + (*host)[0].at(0).Text();
    auto pid = conn.Query(
        "SELECT ATTR_VALUE FROM performance_schema.session_connect_attrs "
        "WHERE PROCESSLIST_ID = ? AND ATTR_NAME = '_pid'",
        {connection});
    if (pid && !pid->empty()) holder += ", pid " + (*pid)[0].at(0).Text();
  }
  return Fail(Refusal(holder));
}

void ServingLock::Keep() {
  bool lost = false;
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, kKeepInterval, [this] { return closing_; })) {
    lock.unlock();
    Status held = Ok();
    if (conn_) {
      auto mine = conn_->Query("SELECT IS_USED_LOCK(?) = CONNECTION_ID()", {lock_name_});
      if (!mine) {
        held = Fail(mine.error());
        conn_.reset();
      } else if (mine->empty() || mine->front().at(0).Int() != 1) {
        held = Fail("the lock " + lock_name_ + " is no longer held");
        conn_.reset();
      }
    }
    if (!conn_) {
      // The connection went (a restart of the server ends its locks with it): take the lock
      // again on a new one.
      auto conn = sql::Connect(options_);
      held = conn ? TakeNamedLock(**conn) : Status(Fail(conn.error()));
      if (held) {
        conn_ = std::move(*conn);
        if (lost) logger_.Info("database claim taken again", {F("lock", lock_name_)});
      }
    }
    if (!held && !lost) logger_.Error("database claim lost", {F("error", held.error())});
    lost = !held;
    lock.lock();
  }
}

ServingLock::~ServingLock() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  if (keeper_.joinable()) keeper_.join();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace veyra::database
