// The database connector: the one way into the SQL database. The process entry builds it from
// Database.Sql, lets it open the database and migrate the schema before any module starts, and
// hands the same connector to every module.
//
// Start-up, in the entry:
//   auto db = database::Initialize(boot::MutableConfig().Database.Sql,
//                                  boot::Config().Internal.Debug, root_logger);
//   life.EndIf(db ? Status() : Fail(db.error()), "obtaining database connector");
//   life.EndIf((*db)->Migrate(storing, life.Root()), "cannot open database connection");
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/boot/configuration/config.h"
#include "common/boot/logger/logger.h"
#include "common/database/models/identity.h"
#include "common/database/serving_lock.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/sql/sql.h"

namespace veyra::database {

inline const Error kErrUnsupportedDialect = Error::New("unsupported database dialect");
inline const Error kErrUndefinedPath = Error::New("undefined path for file based database");
inline const Error kErrUndefinedName = Error::New("undefined database name");
inline const Error kErrUndefinedHost = Error::New("undefined database host");
inline const Error kErrInvalidPort = Error::New("invalid database port");
inline const Error kErrUndefinedUser = Error::New("undefined database username");
inline const Error& kErrNoConnection = sql::kErrNoConnection;
// The database name goes into CREATE/ALTER DATABASE only as a plain identifier.
inline const Error kErrDatabaseName =
    Error::New("database name must consist of letters, digits, '_' and '$'");

// One supported back-end.
struct DbDialect {
  std::string name;
  sql::Dialect sql = sql::Dialect::kSqlite;
  // Statements run on every new connection.
  std::vector<std::string> on_connect;
  // Run once when a fresh database is initialised (character set of a MySQL database).
  bool setup_charset = false;
  // The back-end keeps named databases on a server.
  bool database = false;
};

// The dialect table; the name is compared exactly ("sqlite3", "mysql", "maria", "sqlserver").
const DbDialect* FindDialect(std::string_view name);

class Connector {
 public:
  // The settings as the connector holds them (Debug only when Internal.Debug is set too).
  const boot::SQL& Config() const { return settings_; }

  // Claims the database for this process, opens it (creating it first when asked), with
  // retries, and migrates the schema in one transaction. Every later transaction is bound to
  // `ctx` (the process entry ends it after the modules have stopped). When `ctx` or `until` ends
  // during the opening, its error is returned.
  Status Migrate(const Context& ctx, const Context& until = Context::Background());

  // Called once, from another thread, when the claim on the database is gone for good: another
  // process holds it (see serving_lock.h); set before `Migrate`.
  void OnClaimLost(ServingLock::Lost lost);
  // False while the claim on the database is lost; `Simple` and `Transaction` then fail with
  // kErrClaimLost, so that nothing is written beside another process that took the database.
  bool Claimed() const;

  // Runs `fn` with a connection outside any transaction and without a time limit.
  Status Simple(const std::function<Status(sql::Tx&)>& fn);
  // Runs `fn` in one transaction limited by Timeout.Transaction and by `Migrate`'s context;
  // committed when `fn` succeeds, rolled back otherwise.
  Status Transaction(const std::function<Status(sql::Tx&)>& fn);

  // The pool, for tests and tools; null before `Migrate` opened it.
  sql::Database* pool() const;

  // For `Initialize` only.
  Connector(boot::SQL settings, DbDialect dialect, boot::Logger logger);
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

 private:
  // `bounded`: a statement's answer is waited for at most Timeout.Transaction (MySQL/MariaDB).
  sql::Options Options(bool with_database, bool bounded = true) const;
  Result<std::unique_ptr<sql::Database>> OpenWithRetries(const Context& ctx, bool with_database,
                                                         bool bounded = true);
  // The claim is lost (or the database gone): what runs on the database is ended.
  void Suspend();
  void CreateDatabase(const Context& ctx);
  Status MigrateSchema(const Context& ctx);
  sql::Tracer MakeTracer() const;

  boot::SQL settings_;
  DbDialect dialect_;
  boot::Logger logger_;
  mutable std::mutex mu_;
  ServingLock::Lost lost_;
  // Held for the process's life once the database was opened; it outlives the pool (declared
  // before it), since closing its descriptor of an SQLite file would drop the pool's locks.
  std::unique_ptr<ServingLock> claim_;
  std::atomic<const ServingLock*> held_claim_{nullptr};
  std::unique_ptr<sql::Database> db_;
  // The migration's own connections while it runs (MySQL/MariaDB), under `mu_`.
  sql::Database* migrating_ = nullptr;
  Context ctx_ = Context::Background();
};

// Registers the records, the migration rules and the initial data with the migrator (once per
// process), checks the settings, picks the dialect and builds the connector. It does not
// connect. Clears `settings.Debug` unless `internal_debug` is set. The connector logs as the
// component "database" (a logger of that name is used as it is).
Result<std::shared_ptr<Connector>> Initialize(boot::SQL& settings, bool internal_debug,
                                              const boot::Logger& logger);

// The application row (id 1) with its plain secret, read on a plain connection.
Result<models::App> ReadApp(Connector& db);

// The settings check alone, in the order the errors are reported.
Status Validate(const boot::SQL& settings);

}  // namespace veyra::database
