/*
 * Creates and removes the database behind one ScratchDatabase. The constructor makes either a
 * fresh directory with a SQLite path in it or a randomly named database on the MariaDB server,
 * whose failures it keeps in error_. The destructor looks at dir_ and options_.database to tell
 * which of the two it has to remove.
 */
#include "platform/sql/testing/scratch.h"

#include <cstdlib>
#include <filesystem>
#include <random>

namespace veyra::sql::testing {
namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string RandomSuffix() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  std::string out;
  for (int i = 0; i < 12; ++i) out += "abcdefghijklmnopqrstuvwxyz0123456789"[gen() % 36];
  return out;
}

}  // namespace

bool MariaServer(Options* options) {
  std::string addr = Env("VEYRA_TEST_MARIADB", "");
  // The last colon separates the port, so a host may hold colons itself: "::1:3306" gives "::1"
  // and 3306.
  auto colon = addr.rfind(':');
  if (addr.empty() || colon == std::string::npos) return false;
  options->dialect = Dialect::kMysql;
  options->host = addr.substr(0, colon);
  options->port = std::atoi(addr.c_str() + colon + 1);
  options->user = Env("VEYRA_TEST_MARIADB_USER", "veyra");
  options->password = Env("VEYRA_TEST_MARIADB_PASSWORD", "veyra-test");
  options->database.clear();
  return true;
}

std::vector<std::string> Backends() {
  std::vector<std::string> out{"sqlite"};
  Options o;
  if (MariaServer(&o)) out.push_back("maria");
  return out;
}

ScratchDatabase::ScratchDatabase(const std::string& backend) {
  if (backend == "sqlite") {
    dir_ = (std::filesystem::temp_directory_path() / ("veyra-sql-" + RandomSuffix())).string();
    std::filesystem::create_directories(dir_);
    options_.dialect = Dialect::kSqlite;
    options_.path = dir_ + "/test.db";
    return;
  }
  if (!MariaServer(&options_)) {
    error_ = "no MariaDB server given";
    return;
  }
  auto root = Connect(options_);
  if (!root) {
    error_ = root.error().Text();
    return;
  }
  // Set only after the connect worked: with an empty name the destructor has nothing to drop.
  options_.database = "veyra_test_" + RandomSuffix();
  if (auto r = (*root)->Exec("CREATE DATABASE " + options_.database +
                                 " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci",
                             {});
      !r) {
    error_ = r.error().Text();
  }
}

ScratchDatabase::~ScratchDatabase() {
  if (!dir_.empty()) {
    // The overload with an error code does not throw on a file it cannot remove; an exception
    // leaving a destructor would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    return;
  }
  if (options_.database.empty()) return;
  Options root = options_;
  root.database.clear();
  if (auto conn = Connect(root))
    (void)(*conn)->Exec("DROP DATABASE " + options_.database, {});  // cleanup only
}

}  // namespace veyra::sql::testing
