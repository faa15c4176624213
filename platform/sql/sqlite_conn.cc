// SQLite connections: SOCI opens and closes the database; statements run on its native handle,
// because SOCI's dynamic rows read SQLite "integer" columns as 32-bit numbers.
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <cctype>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sql/conns.h"

namespace veyra::sql {
namespace {

using namespace sqlite_api;

// Statement handles end with the scope that prepared them.
struct StmtCloser {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

Error SqliteError(sqlite3* db, int rc) {
  int ext = sqlite3_extended_errcode(db);
  std::string text = sqlite3_errmsg(db);
  if (rc == SQLITE_INTERRUPT || ext == SQLITE_INTERRUPT) {
    return Error::WithText(kErrInterrupted, text);
  }
  if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
    return Error::WithText(kErrUniqueViolation, text);
  }
  if (ext == SQLITE_CONSTRAINT_FOREIGNKEY) return Error::WithText(kErrForeignKeyViolation, text);
  return Error::New(text);
}

class SqliteConn final : public Conn {
 public:
  explicit SqliteConn(std::unique_ptr<soci::session> session) : session_(std::move(session)) {
    auto* backend = static_cast<soci::sqlite3_session_backend*>(session_->get_backend());
    db_ = reinterpret_cast<sqlite3*>(backend->conn_);
  }

  Dialect dialect() const override { return Dialect::kSqlite; }

  Result<uint64_t> Exec(std::string_view sql, const Params& params) override {
    if (sqlite3_stmt* cached = Cached(sql)) {
      std::unique_ptr<sqlite3_stmt, StmtResetter> in_use(cached);
      if (auto s = Bind(cached, params); !s) return Fail(s.error());
      for (int rc; (rc = sqlite3_step(cached)) != SQLITE_DONE;) {
        if (rc != SQLITE_ROW) return Fail(SqliteError(db_, rc));
      }
      return static_cast<uint64_t>(sqlite3_changes64(db_));
    }
    // A text may hold several statements (DDL scripts); parameters go to a single one.
    const char* tail = sql.data();
    const char* end = sql.data() + sql.size();
    uint64_t changed = 0;
    bool first = true;
    while (tail < end) {
      sqlite3_stmt* raw = nullptr;
      const char* next = nullptr;
      int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &next);
      Stmt st(raw);
      if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc));
      tail = next;
      if (!st) continue;  // only blanks or comments were left
      if (first) {
        if (auto s = Bind(st.get(), params); !s) return Fail(s.error());
        first = false;
      }
      for (;;) {
        rc = sqlite3_step(st.get());
        if (rc == SQLITE_ROW) continue;
        if (rc == SQLITE_DONE) break;
        return Fail(SqliteError(db_, rc));
      }
      changed = static_cast<uint64_t>(sqlite3_changes64(db_));
    }
    return changed;
  }

  Result<std::vector<Row>> Query(std::string_view sql, const Params& params) override {
    Stmt owned;
    VEYRA_TRY_ASSIGN(stmt, Statement(sql, owned));
    if (stmt == nullptr) return std::vector<Row>{};
    // A kept statement is reset on every way out: one left stepping would hold its read
    // snapshot (and the transaction) open.
    std::unique_ptr<sqlite3_stmt, StmtResetter> in_use(owned ? nullptr : stmt);
    return Read(stmt, params);
  }

  Result<uint64_t> QueryEach(std::string_view sql, const Params& params,
                             const EachRow& each) override {
    Stmt owned;
    VEYRA_TRY_ASSIGN(st, Statement(sql, owned));
    if (st == nullptr) return 0;
    std::unique_ptr<sqlite3_stmt, StmtResetter> in_use(owned ? nullptr : st);
    if (auto s = Bind(st, params); !s) return Fail(s.error());
    // One row object serves every row; its texts keep their memory from row to row.
    Row row;
    uint64_t count = 0;
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return Fail(SqliteError(db_, rc));
      if (count == 0) {
        const int n = sqlite3_column_count(st);
        row.Reset(ColumnNames(st, n), static_cast<size_t>(n));
      }
      for (size_t i = 0; i < row.size(); ++i) SetColumn(st, static_cast<int>(i), row.at(i));
      ++count;
      VEYRA_TRY(each(row));
    }
    return count;
  }

  Result<uint64_t> LastInsertId() override {
    return static_cast<uint64_t>(sqlite3_last_insert_rowid(db_));
  }

  void Interrupt() override { sqlite3_interrupt(db_); }
  bool Healthy() const override { return true; }

 private:
  // Reading statements are prepared once per connection and kept, the most recently used
  // ones up to kCachedStatements: preparing a joined question costs about as much as running
  // it. Only plain SELECTs and the statements that begin and end every transaction are kept;
  // what a PRAGMA reports can be fixed when it is prepared.
  static constexpr size_t kCachedStatements = 32;
  struct StmtResetter {
    void operator()(sqlite3_stmt* st) const {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  };
  struct CacheEntry {
    std::string sql;
    Stmt stmt;
  };

  // The statement for `sql`: the kept one, else one prepared into `owned`; null for a text
  // that holds no statement.
  Result<sqlite3_stmt*> Statement(std::string_view sql, Stmt& owned) {
    if (sqlite3_stmt* cached = Cached(sql)) return cached;
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    owned.reset(raw);
    if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc));
    return raw;
  }

  static bool Cacheable(std::string_view sql) {
    if (sql == "BEGIN" || sql == "BEGIN IMMEDIATE" || sql == "COMMIT" || sql == "ROLLBACK") {
      return true;
    }
    size_t i = 0;
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (sql.size() - i < 6) return false;
    std::string word(sql.substr(i, 6));
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return word == "SELECT";
  }

  // The kept statement for `sql`, prepared now if need be; null when it is not kept (or does
  // not prepare: the caller's own preparation then reports the error).
  sqlite3_stmt* Cached(std::string_view sql) {
    if (!Cacheable(sql)) return nullptr;
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->sql == sql) {
        cache_.splice(cache_.begin(), cache_, it);
        return cache_.front().stmt.get();
      }
    }
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &raw, &tail);
    Stmt st(raw);
    // Texts with a second statement behind the first are prepared afresh every time.
    if (rc != SQLITE_OK || !st || tail != sql.data() + sql.size()) return nullptr;
    cache_.push_front(CacheEntry{std::string(sql), std::move(st)});
    if (cache_.size() > kCachedStatements) cache_.pop_back();
    return cache_.front().stmt.get();
  }

  Result<std::vector<Row>> Read(sqlite3_stmt* st, const Params& params) {
    if (auto s = Bind(st, params); !s) return Fail(s.error());
    // The columns are read once a row is there: a kept statement whose tables changed is
    // prepared anew by its first step, and a "SELECT *" may then have other columns.
    int n = -1;
    Row::Names names;
    std::vector<Row> rows;
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return Fail(SqliteError(db_, rc));
      if (n < 0) {
        n = sqlite3_column_count(st);
        names = ColumnNames(st, n);
      }
      std::vector<Value> values;
      values.reserve(n);
      for (int i = 0; i < n; ++i) values.push_back(Column(st, i));
      rows.emplace_back(names, std::move(values));
    }
    return rows;
  }

  Status Bind(sqlite3_stmt* st, const Params& params) {
    int expected = sqlite3_bind_parameter_count(st);
    if (expected != static_cast<int>(params.size())) {
      return Fail("statement expects " + std::to_string(expected) + " parameters, got " +
                  std::to_string(params.size()));
    }
    for (size_t i = 0; i < params.size(); ++i) {
      const Value& v = params[i];
      int idx = static_cast<int>(i) + 1;
      int rc = SQLITE_OK;
      switch (v.kind()) {
        case Value::Kind::kNull:
          rc = sqlite3_bind_null(st, idx);
          break;
        case Value::Kind::kInt:
        case Value::Kind::kUint:
        case Value::Kind::kBool:
          rc = sqlite3_bind_int64(st, idx, v.Int());
          break;
        case Value::Kind::kDouble:
          rc = sqlite3_bind_double(st, idx, v.Double());
          break;
        case Value::Kind::kText: {
          std::string text = v.Text();
          rc =
              sqlite3_bind_text64(st, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
        case Value::Kind::kBlob: {
          std::string bytes = v.Text();
          rc = sqlite3_bind_blob64(st, idx, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
          break;
        }
      }
      if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc));
    }
    return Ok();
  }

  static Row::Names ColumnNames(sqlite3_stmt* st, int n) {
    std::vector<std::string> columns;
    for (int i = 0; i < n; ++i) columns.emplace_back(sqlite3_column_name(st, i));
    return std::make_shared<const std::vector<std::string>>(std::move(columns));
  }

  // Column(st, i) into `out`, reusing the memory of a text it holds.
  static void SetColumn(sqlite3_stmt* st, int i, Value& out) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        out.SetText(std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st, i))));
        return;
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
        const auto size = static_cast<size_t>(sqlite3_column_bytes(st, i));
        out.SetBlob(p != nullptr ? std::string_view(p, size) : std::string_view());
        return;
      }
      default:
        out = Column(st, i);
    }
  }

  static Value Column(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_INTEGER:
        return Value(static_cast<int64_t>(sqlite3_column_int64(st, i)));
      case SQLITE_FLOAT:
        return Value(sqlite3_column_double(st, i));
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        return Value(std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))));
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
        return Value::Blob(
            std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i))));
      }
      default:
        return Value();
    }
  }

  std::unique_ptr<soci::session> session_;
  sqlite3* db_ = nullptr;
  // Declared after the session: its statements are finalised before the database closes.
  std::list<CacheEntry> cache_;
};

// Process-wide settings, made once before SQLite initialises (they are refused afterwards, when
// another part of the process was first; SQLite then simply keeps its defaults):
// - multi-thread mode: a connection is used by one thread at a time (the pool leases it), so
//   the lock that serialized mode takes around every call on a connection guards nothing;
// - no memory statistics, which take one global mutex around every allocation of every
//   connection;
// - an up-front bulk of two page-cache lines per cache. Every temporary b-tree of a statement
//   (an IN list that drives an index, DISTINCT, materialised subqueries) opens a cache of its
//   own and needs two lines; a line from outside the bulk is counted under one process-wide
//   mutex when it is allocated and again when it is freed, which made concurrent statements
//   queue there. The default bulk of twenty lines (some 90 KiB) made the allocator grow and
//   trim the heap around each statement instead: a page fault for every page touched again.
void ConfigureSqliteOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 2);
  });
}

}  // namespace

Result<std::unique_ptr<Conn>> ConnectSqlite(const Options& options) {
  if (options.path.empty()) return Fail("no database file given");
  ConfigureSqliteOnce();
  std::unique_ptr<soci::session> session;
  try {
    // SOCI's connect string takes a double-quoted value as it stands.
    if (options.path.find('"') != std::string::npos) {
      return Fail("database file name must not contain '\"'");
    }
    session =
        std::make_unique<soci::session>(*soci::factory_sqlite3(), "db=\"" + options.path + "\"");
  } catch (const std::exception& e) {
    return Fail(std::string("opening database file failed: ") + e.what());
  }
  auto conn = std::make_unique<SqliteConn>(std::move(session));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.busy_timeout).count();
  // Every connection of the pool waits for locks, sees the others' commits while it reads
  // (WAL) and enforces foreign keys, which SQLite leaves off per connection.
  if (auto r = conn->Exec("PRAGMA busy_timeout = " + std::to_string(ms), {}); !r) {
    return Fail(r.error());
  }
  if (auto r = conn->Query("PRAGMA journal_mode = WAL", {}); !r) return Fail(r.error());
  // A read opens the log and its shared index ("-shm"), so that both exist from here on (the
  // claim on the database allocates the index's room ahead).
  if (auto r = conn->Query("SELECT count(*) FROM sqlite_master", {}); !r) return Fail(r.error());
  if (auto r = conn->Exec("PRAGMA foreign_keys = ON;", {}); !r) return Fail(r.error());
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace veyra::sql
