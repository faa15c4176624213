// One server process per database. Each process keeps its state (things, values, permissions)
// in memory beside the database, so a second process on the same database would serve a
// diverging copy: the claim refuses it at start, naming the process that holds the database.
//
// The claim is an advisory lock held for the process's life, so that a process that dies
// (a crash, SIGKILL) leaves no claim behind:
// - SQLite: a lock on the database file itself, whatever name reaches it (a symbolic or hard
//   link, a bind mount, another spelling of the path): an open-file-description write lock on
//   one byte far beyond the bytes SQLite locks (it locks a few hundred bytes from 1 GiB on), so
//   that SQLite's own locking never meets it. A read lock at an offset made of the holder's pid
//   names the process to a refused one; "<real path>.lock" beside the file holds its host.
// - MySQL/MariaDB: the named lock "veyra:<database>" (GET_LOCK) on a connection of its own that
//   carries nothing else, so that anything the server sends on it is its end (a KILL, a
//   restart); TCP keep-alive finds a connection gone silent within seconds. The claim counts as
//   lost from the moment its connection is seen ending; it is taken again on a new connection
//   at once, and again as long as the database server cannot be reached (no other process can
//   take it meanwhile); when another process holds the lock, `lost` is called. The refusal names
//   the holder's connection as the server reports it (client address, and its process id where the
//   server keeps connection attributes). A server whose process stopped (a hung host) keeps the
//   connection open, so the keeper also asks the database every second, bounded by the
//   connection's read time limit: no answer in time counts as the connection's end. The claim
//   records the session (CONNECTION_ID() and its client address) that holds the lock: a session
//   of its own that the database server still keeps after the connection's end (a network cut
//   it did not see) is ended (KILL) when the claim is taken again, instead of being taken for
//   another server's. Once `Watch` names the tables, the keeper also looks that the database
//   still has them and the application's row: a database dropped or emptied under the server
//   is not served any more, for the process's life.
// SQL Server databases are not claimed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/boot/logger/logger.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/sql/sql.h"

namespace veyra::database {

// SQLite: a database file that has more than one name.
inline const Error kErrMoreNames = Error::New("database file has more than one name");

// SQLite, before the database is opened: the file must have one name. SQLite finds its log
// ("-wal", what was acknowledged and not yet written into the file) and its shared index
// ("-shm") beside the name it opens, so through a second name (a hard link) the database would
// be served without its log, and the log's writes would be lost to the other name. A file of more
// names is refused (kErrMoreNames, naming the file, its count of names and what to do). A missing
// file is made, for the server's user only, so that SQLite makes its companions so too; the file
// and the companions an older version left ("-wal", "-shm", "-journal", ".lock") are brought to
// the server's user only. Anything but a regular file at these names is refused as
// files::OpenRegularFile does. Nothing for other dialects or an in-memory database.
Status PrepareSqliteFile(const sql::Options& options);

inline const Error kErrServedElsewhere = Error::New("database served by another server process");
// What a database call meets while the claim is lost.
inline const Error kErrClaimLost = Error::New("database claim lost");
// The database lost its tables or its data while the server ran (the text says which).
inline const Error kErrDatabaseGone = Error::New("database lost its tables or data");

class ServingLock {
 public:
  // Called once, on the keeper's thread, with why the claim is gone for good: another
  // process holds it.
  using Lost = std::function<void(const Error&)>;
  // Called on the keeper's thread the moment the claim is seen lost (before it is taken again),
  // or the database is found without its tables: to end what still runs on the database.
  using Suspended = std::function<void()>;

  // Claims the database that `options` open (the database name is the one of `name`, since the
  // lock's connection selects none). Fails with kErrServedElsewhere, naming the holder.
  static Result<std::unique_ptr<ServingLock>> Claim(const sql::Options& options,
                                                    const std::string& name, boot::Logger logger,
                                                    Lost lost = nullptr,
                                                    Suspended suspended = nullptr);
  ~ServingLock();
  ServingLock(const ServingLock&) = delete;
  ServingLock& operator=(const ServingLock&) = delete;

  // False from the moment the claim's connection is seen ending (looked at on each call, not
  // only by the keeper) until the claim is taken again, and for good once the database lost its
  // tables or data. Cheap: one poll of a descriptor.
  bool Held() const;

  // From now on the keeper also looks, each time it asks the database, that the database still
  // exists with `tables` and the application's row (apps, id 1); one that lost them is not held
  // again (one error line names what is missing). Call once the schema is in place.
  void Watch(std::vector<std::string> tables);

  // Ends the keeper; the claim itself is held until the destruction.
  void StopKeeping();

  // The keeper leaves the claim's connection as a network cut does: it counts it as ended
  // while the database server, told nothing, keeps its session and the lock.
  void LeaveSessionForTesting() { leave_for_testing_.store(true); }

 private:
  ServingLock(sql::Options options, std::string database, std::string lock_name,
              boot::Logger logger, Lost lost, Suspended suspended)
      : options_(std::move(options)),
        database_(std::move(database)),
        lock_name_(std::move(lock_name)),
        logger_(std::move(logger)),
        lost_(std::move(lost)),
        suspended_(std::move(suspended)) {}
  // Takes the named lock on `conn`; kErrServedElsewhere naming the holder when another has it.
  // A session of the claim's own that still holds it is ended first.
  Status TakeNamedLock(sql::Conn& conn);
  // A new connection holding the named lock, watched from now on.
  Status TakeAgain();
  // One look at the database on the claim's connection: kErrUnavailable when it did not answer
  // in time or no longer knows the connection as the lock's holder; kErrDatabaseGone when the
  // watched tables or the application's row are gone; other failures conclude nothing.
  Status Probe();
  Status Ask();
  // Waits for the claim's connection to end and takes the claim again, or gives it up.
  void Keep();
  // True once the keeper is asked to end, or after `d` passed.
  bool ClosingWithin(Duration d);

  sql::Options options_;
  std::string database_;
  std::string lock_name_;
  boot::Logger logger_;
  Lost lost_;
  Suspended suspended_;
  // The session that holds (or last held) the lock: its connection id and client address as the
  // database server lists them. Keeper's thread only, after the claim.
  int64_t own_id_ = 0;
  std::string own_host_;
  // Under `mu_`: the tables `Watch` named.
  std::vector<std::string> watched_;
  // Odd while the keeper asks the database on the claim's connection, whose answer is then no
  // sign of its end.
  std::atomic<uint64_t> probing_{0};
  std::atomic<bool> refused_{false};
  std::atomic<bool> leave_for_testing_{false};
  std::unique_ptr<sql::Conn> left_for_testing_;
  // SQLite: the database file, with the claim's locks.
  int fd_ = -1;
  // SQLite: its shared index ("-shm"), allocated ahead.
  int shm_ = -1;
  std::unique_ptr<sql::Conn> conn_;
  // The claim connection's socket while it holds the lock, and whether it does.
  std::atomic<int> socket_{-1};
  std::atomic<bool> held_{true};
  // Wakes the keeper at the end.
  int wake_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::thread keeper_;
};

}  // namespace veyra::database
