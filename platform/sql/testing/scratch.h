// Throw-away databases for tests: SQLite always, MariaDB when VEYRA_TEST_MARIADB names a
// server ("host:port"; user and password from VEYRA_TEST_MARIADB_USER and
// VEYRA_TEST_MARIADB_PASSWORD, "veyra" and "veyra-test" by default, as tools/mariadb-test.sh
// creates them).
#pragma once

#include <string>
#include <vector>

#include "platform/sql/sql.h"

namespace veyra::sql::testing {

// "sqlite", and "maria" when a MariaDB server is given.
std::vector<std::string> Backends();

// The server named by VEYRA_TEST_MARIADB, without a database; false when none is given.
bool MariaServer(Options* options);

// An empty database of one back-end that is removed again when the object ends.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(const std::string& backend);
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  // Empty when the database could not be made (see `error`).
  const Options& options() const { return options_; }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The directory of the SQLite file (empty for servers).
  const std::string& dir() const { return dir_; }

 private:
  Options options_;
  std::string dir_;
  std::string error_;
};

}  // namespace veyra::sql::testing
