// One server process per database. Each process keeps its state (things, values, permissions)
// in memory beside the database, so a second process on the same database would serve a
// diverging copy: the claim refuses it at start, naming the process that holds the database.
//
// The claim is an advisory lock held for the process's life, so that a process that dies
// (a crash, SIGKILL) leaves no claim behind:
// - SQLite: an exclusive lock on the file "<database file>.lock", which holds the holder's host
//   and process id;
// - MySQL/MariaDB: the named lock "veyra:<database>" (GET_LOCK) on a connection of its own,
//   taken again after that connection was lost; the refusal names the holder's connection as
//   the server reports it (client address, and its process id where the server keeps
//   connection attributes).
// SQL Server databases are not claimed.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/boot/logger/logger.h"
#include "platform/base/error.h"
#include "platform/sql/sql.h"

namespace veyra::database {

inline const Error kErrServedElsewhere = Error::New("database served by another server process");

class ServingLock {
 public:
  // Claims the database that `options` open (the database name is the one of `name`, since the
  // lock's connection selects none). Fails with kErrServedElsewhere, naming the holder.
  static Result<std::unique_ptr<ServingLock>> Claim(const sql::Options& options,
                                                    const std::string& name, boot::Logger logger);
  ~ServingLock();
  ServingLock(const ServingLock&) = delete;
  ServingLock& operator=(const ServingLock&) = delete;

 private:
  ServingLock(sql::Options options, std::string lock_name, boot::Logger logger)
      : options_(std::move(options)),
        lock_name_(std::move(lock_name)),
        logger_(std::move(logger)) {}
  // Takes the named lock on `conn`; kErrServedElsewhere naming the holder when another has it.
  Status TakeNamedLock(sql::Conn& conn);
  // Checks the named lock every few seconds and takes it again on a new connection when its
  // connection was lost.
  void Keep();

  sql::Options options_;
  std::string lock_name_;
  boot::Logger logger_;
  int fd_ = -1;
  std::unique_ptr<sql::Conn> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::thread keeper_;
};

}  // namespace veyra::database
