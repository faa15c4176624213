#include "common/database/connector.h"

#include <chrono>
#include <optional>

#include "common/database/migration/initialization/initialization.h"
#include "common/database/migration/migrator.h"
#include "common/database/migration/rules.h"
#include "common/database/models/models.h"
#include "common/utils/clock.h"
#include "common/utils/retry.h"
#include "platform/sql/model.h"
#include "re2/re2.h"

namespace veyra::database {
namespace {

using boot::F;
using namespace std::chrono_literals;

const std::vector<DbDialect>& Dialects() {
  static const std::vector<DbDialect> dialects = {
      {"sqlite3", sql::Dialect::kSqlite, {}, false, false},
      {"mysql",
       sql::Dialect::kMysql,
       {"SET SESSION transaction_isolation = 'READ-COMMITTED'"},
       true,
       true},
      {"maria", sql::Dialect::kMysql, {"SET SESSION tx_isolation = 'READ-COMMITTED'"}, true, true},
      {"sqlserver", sql::Dialect::kSqlServer, {}, false, true},
  };
  return dialects;
}

bool PlainIdentifier(const std::string& name) {
  static const RE2 re("^[A-Za-z0-9_$]+$");
  return RE2::FullMatch(name, re);
}

// Registrations happen once per process, before the first migrator is made.
Status RegisterSchema(const boot::Logger& logger) {
  static std::once_flag once;
  static Status result;
  std::call_once(once, [&] {
    // Creation times come from the server's one replaceable clock.
    sql::SetNowUnix([] { return utils::Unix(); });
    auto& reg = migration::GlobalRegistry();
    reg.AddModels(models::AllTables());
    if (auto s = migration::RegisterRules(reg); !s) {
      result = s;
      return;
    }
    result = migration::initialization::Register(logger);
  });
  return result;
}

}  // namespace

const DbDialect* FindDialect(std::string_view name) {
  for (const auto& d : Dialects()) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

Status Validate(const boot::SQL& settings) {
  const DbDialect* d = FindDialect(settings.Dialect);
  if (!d) return Fail(kErrUnsupportedDialect);
  if (!d->database) {
    if (settings.Path.empty()) return Fail(kErrUndefinedPath);
    return Ok();
  }
  if (settings.Name.empty()) return Fail(kErrUndefinedName);
  if (settings.Host.empty()) return Fail(kErrUndefinedHost);
  if (settings.Port < 1) return Fail(kErrInvalidPort);
  if (settings.User.empty()) return Fail(kErrUndefinedUser);
  return Ok();
}

Result<std::shared_ptr<Connector>> Initialize(boot::SQL& settings, bool internal_debug,
                                              const boot::Logger& logger) {
  // The component logger "database"; a logger already named so is taken as it is.
  auto named = logger.Name() == "database" ? logger : logger.Named("database");
  if (auto s = RegisterSchema(named); !s) return Fail(s.error());
  settings.Debug = settings.Debug && internal_debug;
  if (auto s = Validate(settings); !s) return Fail(s.error());
  return std::make_shared<Connector>(settings, *FindDialect(settings.Dialect), named);
}

Connector::Connector(boot::SQL settings, DbDialect dialect, boot::Logger logger)
    : settings_(std::move(settings)), dialect_(std::move(dialect)), logger_(std::move(logger)) {}

sql::Database* Connector::pool() const {
  std::lock_guard lock(mu_);
  return db_.get();
}

Connector::~Connector() {
  // The keeper ends what runs on the pool when it finds the claim lost: it stops before the pool
  // goes.
  if (claim_) claim_->StopKeeping();
}

sql::Options Connector::Options(bool with_database, bool bounded) const {
  sql::Options o;
  o.dialect = dialect_.sql;
  o.path = settings_.Path;
  o.host = settings_.Host;
  o.port = static_cast<int>(settings_.Port);
  o.user = settings_.User;
  o.password = settings_.Password;
  // No statement's answer is waited for longer than a transaction may last, so that a server
  // that stopped answering holds no caller for ever, Simple's included (which has no time limit
  // of its own). The claim's keeper ends the waits sooner: it finds such a server within seconds.
  // The migration alone may wait longer, for a schema change of a large table.
  if (bounded) o.io_timeout = settings_.Timeout.Transaction;
  if (with_database) {
    o.database = settings_.Name;
    o.on_connect = dialect_.on_connect;
  }
  return o;
}

sql::Tracer Connector::MakeTracer() const {
  bool statements = settings_.Debug;
  boot::Logger logger = logger_;
  return [statements, logger](const sql::Trace& t) {
    // Statements are logged with their placeholders only: values may be secrets.
    if (statements && logger.Enabled(boot::Level::kDebug)) {
      logger.Debug(
          "SQL", {F("duration,", t.elapsed), F("rows", static_cast<long long>(t.rows)),
                  F("404", t.is_query && t.rows == 0 && !t.error), F("query", std::string(t.sql))});
    }
    // A lost server is logged once by the availability observer, not by every statement; a
    // statement interrupted because its context ended (a stop, a time limit) is its caller's.
    if (t.error && !t.error->Is(sql::kErrNotFound) && !t.error->Is(sql::kErrUnavailable) &&
        !t.error->Is(sql::kErrInterrupted)) {
      logger.Error("an error occurred during transaction", {F("error", *t.error)});
    }
  };
}

Result<std::unique_ptr<sql::Database>> Connector::OpenWithRetries(const Context& ctx,
                                                                  bool with_database,
                                                                  bool bounded) {
  std::unique_ptr<sql::Database> opened;
  auto retry = utils::NewRetryHandler(10, 60s, 1s);
  utils::Retry r;
  r.Context = ctx;
  r.Execute = [&](const Context&) -> Status {
    auto db = sql::Database::Open(Options(with_database, bounded));
    if (!db) return Fail(db.error());
    opened = std::move(*db);
    return Ok();
  };
  r.PreWait = [this](uint32_t retries, const Error& err) {
    if (retries == 0) {
      logger_.Error("issues connecting with database", {F("error", err)});
    } else {
      logger_.Debug("retrying connecting with database failed again", {F("error", err)});
    }
  };
  r.PreFail = [this](const Error&) { logger_.Debug("retry connection failed. stopping attempts"); };
  if (auto s = retry.Until(r); !s) return Fail(s.error());
  opened->SetTracer(MakeTracer());
  opened->SetAvailabilityObserver([logger = logger_](bool available, const Error* cause) {
    if (available) {
      logger.Info("connection to database restored");
    } else {
      logger.Error("connection to database lost", {F("error", *cause)});
    }
  });
  return opened;
}

void Connector::CreateDatabase(const Context& ctx) {
  if (!dialect_.database) return;
  if (!settings_.Create) {
    logger_.Debug("no root database connection ");
    return;
  }
  logger_.Debug("trying for database ", {F("DB", settings_.Name)});
  if (!PlainIdentifier(settings_.Name)) {
    logger_.Error("error creating database", {F("error", kErrDatabaseName)});
    return;
  }
  auto root = OpenWithRetries(ctx, false);
  if (!root) {
    if (!ctx.Done()) logger_.Error("error creating database", {F("error", root.error())});
    return;
  }
  std::string stmt =
      dialect_.sql == sql::Dialect::kSqlServer
          ? "IF DB_ID(N'" + settings_.Name + "') IS NULL CREATE DATABASE " +
                sql::QuoteIdent(dialect_.sql, settings_.Name)
          : "CREATE DATABASE IF NOT EXISTS " + sql::QuoteIdent(dialect_.sql, settings_.Name);
  auto s = (*root)->Simple([&](sql::Tx& tx) -> Status {
    auto e = tx.Exec(stmt);
    return e ? Ok() : Status(Fail(e.error()));
  });
  if (!s) logger_.Error("error creating database", {F("error", s.error())});
}

Status Connector::MigrateSchema(const Context& ctx) {
  migration::Migrator migrator(logger_);
  migration::TxFunc setup;
  if (dialect_.setup_charset) {
    std::string name = settings_.Name;
    setup = [name](sql::Tx& tx) -> Status {
      if (!PlainIdentifier(name)) return Fail(kErrDatabaseName);
      auto e = tx.Exec("ALTER DATABASE " + sql::QuoteIdent(sql::Dialect::kMysql, name) +
                       " CHARACTER SET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
      return e ? Ok() : Status(Fail(e.error()));
    };
  }
  auto migrate = [&](sql::Database& db) {
    return db.SchemaTransaction(ctx, [&](sql::Tx& tx) -> Status {
      VEYRA_TRY(migrator.Prepare(tx));
      return migrator.Migrate(tx, setup);
    });
  };
  if (dialect_.sql != sql::Dialect::kMysql) return migrate(*pool());
  // On connections without the read time limit of the pool's: a schema change of a large table
  // may take longer than a transaction. The claim's keeper still ends them when the server
  // stops answering.
  auto unbounded = OpenWithRetries(ctx, true, false);
  if (!unbounded) return Fail(unbounded.error());
  {
    std::lock_guard lock(mu_);
    migrating_ = unbounded->get();
  }
  Status migrated = migrate(**unbounded);
  {
    std::lock_guard lock(mu_);
    migrating_ = nullptr;
  }
  return migrated;
}

void Connector::Suspend() {
  std::lock_guard lock(mu_);
  if (db_) db_->AbortAll();
  if (migrating_) migrating_->AbortAll();
}

Status Connector::Migrate(const Context& storing, const Context& until) {
  {
    std::lock_guard lock(mu_);
    ctx_ = storing;
  }
  // A stop during the opening ends the start quietly: the context's error goes back to the entry,
  // which ends the process with exit code 0.
  auto [ctx, cancel] = WithCancel(storing);
  const uint64_t hook = until.OnDone(cancel);
  auto opened = [&]() -> Status {
    auto ended = [&]() -> std::optional<Error> { return ctx.Err(); };
    // Only before SQLite has the file open: closing a descriptor of it would drop SQLite's locks.
    if (pool() == nullptr) VEYRA_TRY(PrepareSqliteFile(Options(true)));
    CreateDatabase(ctx);
    if (auto e = ended()) return Fail(*e);
    auto db = OpenWithRetries(ctx, true);
    if (auto e = ended()) return Fail(*e);
    if (!db) return Fail(db.error());
    // Before the schema is touched: a database that another process serves is left as it is.
    // A connector that opens again keeps the claim it holds.
    bool claimed;
    ServingLock::Lost lost;
    {
      std::lock_guard lock(mu_);
      claimed = claim_ != nullptr;
      lost = lost_;
    }
    std::unique_ptr<ServingLock> claim;
    if (!claimed) {
      VEYRA_TRY_ASSIGN(taken, ServingLock::Claim(Options(true), settings_.Name, logger_, lost,
                                                 [this] { Suspend(); }));
      claim = std::move(taken);
    }
    {
      std::lock_guard lock(mu_);
      db_ = std::move(*db);
      if (claim) {
        claim_ = std::move(claim);
        held_claim_.store(claim_.get());
      }
    }
    auto s = MigrateSchema(ctx);
    if (auto e = ended()) return Fail(*e);
    if (s) {
      // From now on a database that loses its tables or data under the server is seen.
      std::vector<std::string> tables;
      for (const sql::Table* table : models::AllTables()) tables.push_back(table->name);
      std::lock_guard lock(mu_);
      if (claim_) claim_->Watch(std::move(tables));
    }
    return s;
  }();
  until.RemoveOnDone(hook);
  cancel();
  return opened;
}

void Connector::OnClaimLost(ServingLock::Lost lost) {
  std::lock_guard lock(mu_);
  lost_ = std::move(lost);
}

bool Connector::Claimed() const {
  const ServingLock* claim = held_claim_.load();
  return !claim || claim->Held();
}

Status Connector::Simple(const std::function<Status(sql::Tx&)>& fn) {
  sql::Database* db = pool();
  if (!db) return Fail(kErrNoConnection);
  if (!Claimed()) return Fail(kErrClaimLost);
  return db->Simple(fn);
}

Status Connector::Transaction(const std::function<Status(sql::Tx&)>& fn) {
  sql::Database* db = pool();
  if (!db) return Fail(kErrNoConnection);
  if (!Claimed()) return Fail(kErrClaimLost);
  Context base = Context::Background();
  {
    std::lock_guard lock(mu_);
    base = ctx_;
  }
  if (settings_.Timeout.Transaction <= Duration::zero()) return db->Transaction(base, fn);
  auto [ctx, cancel] = WithTimeout(base, settings_.Timeout.Transaction);
  auto s = db->Transaction(ctx, fn);
  cancel();
  return s;
}

Result<models::App> ReadApp(Connector& db) {
  models::App app;
  Status read = db.Simple([&](sql::Tx& tx) -> Status {
    auto row = sql::First<models::App>(tx, "id = ?", {1});
    if (!row) return Fail(row.error());
    app = std::move(*row);
    return Ok();
  });
  if (!read) return Fail(read.error());
  return app;
}

}  // namespace veyra::database
