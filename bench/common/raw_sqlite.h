// Single-row SQLite transactions (BEGIN, one INSERT, COMMIT) on a file with the pragmas of the
// server's connections: WAL, synchronous at its default FULL, foreign keys on, a busy time-out.
// The raw rate that a stored command is measured against.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace veyra::bench {

class RawSqlite {
 public:
  explicit RawSqlite(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_exec(db_, "PRAGMA busy_timeout = 5000", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    sqlite3_exec(db_,
                 "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                 "name TEXT, value TEXT)",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "INSERT INTO t (name, value) VALUES (?, ?)", -1, &insert_, nullptr);
    // A write-ahead log that has reached its steady size, as the server's has: a fresh one is
    // appended to, and every append also syncs the file's length.
    for (int i = 0; i < 1500; ++i) One();
  }
  ~RawSqlite() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  RawSqlite(const RawSqlite&) = delete;
  RawSqlite& operator=(const RawSqlite&) = delete;

  // One committed transaction; false when a step failed.
  bool One() {
    std::string name = "row" + std::to_string(n_++);
    sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_text(insert_, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 2, "CAA=", -1, SQLITE_STATIC);
    bool ok = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  int64_t n_ = 0;
};

}  // namespace veyra::bench
