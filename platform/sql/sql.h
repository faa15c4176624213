// The SQL layer: a pool of connections over SOCI with transactions that have a time limit.
//
// Statements are written with '?' placeholders; every value is bound, never spliced into the
// text. A transaction runs on one connection leased from the pool; when its context ends (its
// time limit or the process stopping), the statement that runs is interrupted
// (sqlite3_interrupt on SQLite, KILL QUERY from a second connection on MySQL/MariaDB) and the
// transaction is rolled back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/sql/value.h"

namespace veyra::sql {

// The SQL flavour a connection speaks.
enum class Dialect { kSqlite, kMysql, kSqlServer };

// A query that was expected to find a row found none: an ordinary outcome, not a failure of
// the database.
inline const Error kErrNotFound = Error::New("record not found");
inline const Error kErrNoConnection = Error::New("no connection");
// Constraint violations keep the driver's text and carry one of these identities.
inline const Error kErrUniqueViolation = Error::New("unique constraint violated");
inline const Error kErrForeignKeyViolation = Error::New("foreign key constraint violated");
// The statement was interrupted because its transaction's context ended.
inline const Error kErrInterrupted = Error::New("statement interrupted");
// The caller asked for an IN list of no values, which SQL cannot express.
inline const Error kErrEmptyInList = Error::New("empty IN list");
// The server could not be reached, or a connection to it was lost (the driver's text is kept).
// The connection is closed; the next lease opens a new one.
inline const Error kErrUnavailable = Error::New("database unavailable");

struct Options {
  Dialect dialect = Dialect::kSqlite;
  // SQLite: the database file.
  std::string path;
  // Server back-ends. An empty database connects to the server without selecting one.
  std::string host;
  int port = 0;
  std::string database;
  std::string user;
  std::string password;
  // MySQL/MariaDB: statements run on every new connection, e.g. "SET SESSION tx_isolation=...".
  std::vector<std::string> on_connect;
  // SQL Server: the ODBC driver name.
  std::string odbc_driver = "FreeTDS";
  // How long a SQLite statement waits for a lock held by another connection.
  Duration busy_timeout = std::chrono::seconds(5);
  // Connecting to a server gives up after this long (0: the driver's default).
  Duration connect_timeout = std::chrono::seconds(10);
  // MySQL/MariaDB: reading a statement's answer, or sending it, gives up after this long (0: no
  // bound, the driver's default).
  Duration io_timeout = Duration(0);
  // Connections kept open at most; callers beyond that wait for one to come free, in the order
  // they came. Every guarded request reads the permissions on a connection of its own while
  // the HTTP server runs handlers side by side, so the pool is sized for many concurrent
  // readers: a small one made requests queue for connections instead of for the processors.
  int max_connections = 64;
  // A connection that sat idle for longer is checked with a round trip before it is leased
  // again, so that one the server closed meanwhile (a restart, a fail-over) is replaced instead
  // of failing a caller.
  Duration verify_after_idle = std::chrono::seconds(1);
};

// One statement as the trace sees it: the text with its placeholders, never the values.
struct Trace {
  std::string_view sql;
  Duration elapsed{};
  int64_t rows = -1;
  const Error* error = nullptr;
  // A query (rows read) rather than a change (rows changed).
  bool is_query = false;
};
using Tracer = std::function<void(const Trace&)>;

// One open connection. Not safe for use by several threads, except `Interrupt`.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Dialect dialect() const = 0;
  // Runs a statement; the number of rows it changed.
  virtual Result<uint64_t> Exec(std::string_view sql, const Params& params) = 0;
  virtual Result<std::vector<Row>> Query(std::string_view sql, const Params& params) = 0;
  // Hands the rows to `each` one at a time, in order, and stops at its first error; the number
  // of rows handed over. The row is valid only during the call: a back-end may reuse it for
  // the next one. This one reads them all first with Query.
  using EachRow = std::function<Status(const Row&)>;
  virtual Result<uint64_t> QueryEach(std::string_view sql, const Params& params,
                                     const EachRow& each);
  // The key the last insert on this connection was given.
  virtual Result<uint64_t> LastInsertId() = 0;
  // Stops the statement that runs now, from another thread.
  virtual void Interrupt() = 0;
  // False once the connection failed in a way that makes it unusable.
  virtual bool Healthy() const = 0;
  // One round trip to the server; `kErrUnavailable` when the connection is gone.
  virtual Status Ping() { return Ok(); }
  // Ends the connection from another thread, as the server would by closing it: what runs on it
  // now, and every later statement, fails with `kErrUnavailable`. Nothing where there is no
  // connection to a server (SQLite).
  virtual void Abort() {}
  // The descriptor of the connection to the server, for a caller that watches for the server
  // closing it; -1 where there is none (SQLite).
  virtual int Socket() const { return -1; }
};

// Opens one connection.
Result<std::unique_ptr<Conn>> Connect(const Options& options);

// Statements on one leased connection, inside a transaction or not.
class Tx {
 public:
  Tx(Conn& conn, Context ctx, const Tracer* tracer, bool in_transaction)
      : conn_(conn), ctx_(std::move(ctx)), tracer_(tracer), in_transaction_(in_transaction) {}

  Dialect dialect() const { return conn_.dialect(); }
  const Context& context() const { return ctx_; }

  Result<uint64_t> Exec(std::string_view sql, const Params& params = {});
  // Exec for a statement whose count of rows does not matter.
  Status Run(std::string_view sql, const Params& params = {});
  Result<std::vector<Row>> Query(std::string_view sql, const Params& params = {});
  // Conn::QueryEach: for results too large to be held as rows.
  Result<uint64_t> QueryEach(std::string_view sql, const Params& params, const Conn::EachRow& each);
  // The first row; `kErrNotFound` when there is none.
  Result<Row> QueryOne(std::string_view sql, const Params& params = {});
  Result<uint64_t> LastInsertId() { return conn_.LastInsertId(); }
  // Runs `fn` inside a savepoint: an error of `fn` undoes only what `fn` did and is returned.
  // Outside a transaction `fn` simply runs.
  Status Savepoint(const std::function<Status(Tx&)>& fn);
  // True while no statement on it has had an effect or handed a row over: none ran but reads
  // that failed. Work whose first read found the connection gone may run again elsewhere.
  bool Untouched() const { return untouched_; }

 private:
  Status CheckContext() const;
  Conn& conn_;
  Context ctx_;
  const Tracer* tracer_;
  bool in_transaction_;
  int savepoints_ = 0;
  bool untouched_ = true;
};

// "(?, ?, ?)" for n values; `kErrEmptyInList` for none, so that no statement ever carries an
// empty "IN ()".
Result<std::string> InList(size_t n);

// Quotes an identifier for the dialect ("name", `name`, [name]).
std::string QuoteIdent(Dialect dialect, std::string_view name);

// The quoted identifiers, separated by commas.
std::string QuoteIdentList(Dialect dialect, const std::vector<std::string>& names);

// A pool of connections to one database. Safe for use by several threads.
class Database {
 public:
  // Opens the first connection at once, so that a database that cannot be reached fails here.
  static Result<std::unique_ptr<Database>> Open(const Options& options);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Dialect dialect() const { return options_.dialect; }
  const Options& options() const { return options_; }
  // Set before the pool is shared; traces every statement.
  void SetTracer(Tracer tracer) { tracer_ = std::move(tracer); }
  // Set before the pool is shared; told when the server stops answering (with the cause) and
  // when it answers again: once per change, not once per failed statement.
  using AvailabilityObserver = std::function<void(bool available, const Error* cause)>;
  void SetAvailabilityObserver(AvailabilityObserver observer) {
    availability_observer_ = std::move(observer);
  }

  // Runs `fn` in one transaction, committed when `fn` succeeds and rolled back otherwise. When
  // `ctx` ends first, the running statement is interrupted, the transaction rolled back and the
  // context's error returned. A transaction whose BEGIN finds its connection gone runs once more
  // on a new connection (nothing of it happened); one that lost its connection later is not
  // repeated, since its effects are unknown.
  Status Transaction(const Context& ctx, const std::function<Status(Tx&)>& fn);
  // Like `Transaction`, for `fn` that only reads: one consistent view of the database without
  // taking the write lock. On SQLite (WAL) such readers run beside each other and beside a
  // writer instead of queueing for the lock; MySQL/MariaDB start it READ ONLY, which refuses
  // writes. A write inside it on SQLite may fail as busy: writers use `Transaction`.
  Status ReadTransaction(const Context& ctx, const std::function<Status(Tx&)>& fn);
  // Like `Transaction`, for schema changes that may rebuild tables others refer to: on SQLite
  // on a connection of its own (closed afterwards) with foreign keys unenforced, since their
  // enforcement cannot change inside a transaction and a pooled connection must keep it; the
  // whole database is checked (PRAGMA foreign_key_check) before the commit when anything
  // changed. Elsewhere it is `Transaction`.
  Status SchemaTransaction(const Context& ctx, const std::function<Status(Tx&)>& fn);
  // Runs `fn` on a leased connection without a transaction: every statement commits on its own.
  // When the first statement of `fn` is a read that finds the connection gone, `fn` runs once
  // more on a new connection (it has had nothing from the database yet, so it must not have
  // changed anything before that read that a second run would repeat).
  Status Simple(const std::function<Status(Tx&)>& fn);
  // Closes the idle connections; for tests that reopen the database.
  void CloseIdle();
  // Ends every connection to the server (`Conn::Abort`), those in use too: what waits on it
  // fails at once with `kErrUnavailable`, as when the server closes them, and is not run again
  // on a new connection. For a server that stopped answering, whose connections would otherwise
  // wait for their read time limit.
  void AbortAll();

 private:
  explicit Database(Options options);
  enum class TxKind { kWrite, kRead, kSchema };
  Status RunTransaction(const Context& ctx, TxKind kind, const std::function<Status(Tx&)>& fn);
  Status TryTransaction(const Context& ctx, TxKind kind, const std::function<Status(Tx&)>& fn,
                        bool& repeatable);
  // An open connection of the pool, when it was last given back, and the generation of the
  // pool it was opened in.
  struct Pooled {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;
    uint64_t generation = 0;
  };
  Result<std::unique_ptr<Pooled>> Acquire(const Context& ctx);
  // Acquire's way when no idle connection was at hand: an idle one when nobody queues ahead,
  // null when a new one may be opened (counted in `open_`), else one handed over in turn.
  Result<std::unique_ptr<Pooled>> Queue(const Context& ctx);
  // Follows the outcome of a call as its caller sees it: a `kErrUnavailable` marks the server
  // unavailable, anything else available; the observer hears of changes.
  void NoteOutcome(const Status& outcome);
  // Gives a connection back; a null or unhealthy one is closed and its place freed.
  void Release(std::unique_ptr<Pooled> conn);
  // Closes the connection and frees its place. One that the server closed ends its generation:
  // the connections opened with it were most likely closed by the same restart, so none of
  // them is leased again and the idle ones are closed now.
  void Discard(std::unique_ptr<Pooled> conn);
  // Runs `fn` once on a leased connection without a transaction; `retry` is set when the
  // connection was found gone before anything of `fn` took effect.
  Status TrySimple(const std::function<Status(Tx&)>& fn, bool& retry);
  // An idle connection, or null; without a lock.
  Pooled* TakeIdle();
  void PutIdle(Pooled* conn);
  // Under `mu_`: hands idle connections to the waiters, first come first served.
  void ServeWaiters();
  // The connections leased out, for `AbortAll`; followed only where `Conn::Abort` does
  // something (server back-ends), so that SQLite's leases take no lock.
  void Leased(Conn* conn);
  void Returned(Conn* conn);
  void InterruptLoop();

  struct Lease;
  struct Guard;

  Options options_;
  Tracer tracer_;
  AvailabilityObserver availability_observer_;
  std::atomic<bool> available_{true};
  // Moves when a connection is found closed by the server; connections of an older generation
  // are closed instead of leased.
  std::atomic<uint64_t> generation_{0};
  // Idle connections wait in slots, one per connection the pool may open, each on a cache line
  // of its own. A thread gives its connection back to the slot it took it from and looks there
  // first when it needs one again, so that concurrent callers take and return connections
  // without meeting on a lock or a shared line.
  struct alignas(64) Slot {
    std::atomic<Pooled*> idle{nullptr};
  };
  std::unique_ptr<Slot[]> slots_;
  // Callers waiting for a connection, first come first served: a released connection goes to
  // the first of them directly, so that each release wakes exactly the caller that gets it.
  // While anybody waits (`waiting_` counts them), callers queue behind them instead of taking
  // an idle connection.
  struct Waiter;
  std::mutex mu_;
  std::deque<Waiter*> waiters_;
  std::atomic<int> waiting_{0};
  int open_ = 0;  // connections open or being opened, under `mu_`
  const bool follow_leases_;
  std::atomic<uint64_t> aborts_{0};
  std::mutex leased_mu_;
  std::vector<Conn*> leased_;

  // Interrupts are sent from a thread of their own: the context's callback only queues them,
  // since reaching a server to stop a statement may take a while.
  std::mutex int_mu_;
  std::condition_variable int_cv_;
  std::vector<std::shared_ptr<Guard>> pending_;
  bool stopping_ = false;
  std::thread interrupter_;
};

}  // namespace veyra::sql
