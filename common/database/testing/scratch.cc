/*
 * Turns the options of a scratch database into the process's own settings and takes them through
 * Initialize and then Migrate. SettingsOf passes SQLite options on to SqliteSettings and treats
 * the remaining dialects as a MariaDB server.
 */
#include "common/database/testing/scratch.h"

#include <gtest/gtest.h>

namespace veyra::database::testing {

boot::SQL SqliteSettings(const std::string& path) {
  boot::SQL settings;
  settings.Dialect = "sqlite3";
  settings.Path = path;
  settings.Timeout.Transaction = std::chrono::minutes(1);
  return settings;
}

boot::SQL SettingsOf(const sql::Options& options) {
  if (options.dialect == sql::Dialect::kSqlite) return SqliteSettings(options.path);
  boot::SQL settings;
  settings.Dialect = "maria";
  settings.Name = options.database;
  settings.Host = options.host;
  settings.Port = options.port;
  settings.User = options.user;
  settings.Password = options.password;
  settings.Timeout.Transaction = std::chrono::minutes(1);
  return settings;
}

std::shared_ptr<Connector> Migrated(const sql::testing::ScratchDatabase& scratch) {
  boot::SQL settings = SettingsOf(scratch.options());
  auto c = Initialize(settings, false, boot::Logger().Named("database"));
  EXPECT_TRUE(c) << c.error().Text();
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return a
  // pointer; callers have to check for null.
  if (!c) return nullptr;
  auto st = (*c)->Migrate(Context::Background());
  EXPECT_TRUE(st) << st.error().Text();
  if (!st) return nullptr;
  return *c;
}

}  // namespace veyra::database::testing
