#include "platform/sql/sql.h"

#include <cctype>
#include <chrono>
#include <exception>
#include <unordered_map>
#include <vector>

#include "platform/sql/after_commit.h"
#include "platform/sql/conns.h"

namespace veyra::sql {

Result<std::unique_ptr<Conn>> Connect(const Options& options) {
  if (options.dialect == Dialect::kSqlite) return ConnectSqlite(options);
  return ConnectSoci(options);
}

Result<uint64_t> Conn::QueryEach(std::string_view sql, const Params& params, const EachRow& each) {
  auto rows = Query(sql, params);
  if (!rows) return Fail(rows.error());
  for (const Row& row : *rows) VEYRA_TRY(each(row));
  return rows->size();
}

Result<std::string> InList(size_t n) {
  if (n == 0) return Fail(kErrEmptyInList);
  std::string out = "(?";
  for (size_t i = 1; i < n; ++i) out += ", ?";
  return out + ")";
}

std::string QuoteIdent(Dialect dialect, std::string_view name) {
  std::string out;
  char open = '"', close = '"';
  if (dialect == Dialect::kMysql) open = close = '`';
  if (dialect == Dialect::kSqlServer) open = '[', close = ']';
  out += open;
  for (char c : name) {
    out += c;
    if (c == close) out += c;
  }
  out += close;
  return out;
}

std::string QuoteIdentList(Dialect dialect, const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ",";
    out += QuoteIdent(dialect, names[i]);
  }
  return out;
}

// --- Tx ---------------------------------------------------------------------------------------

Status Tx::CheckContext() const {
  if (auto err = ctx_.Err()) return Fail(*err);
  return Ok();
}

namespace {

// The work registered on the transactions of this thread: a Tx runs on the thread that made it,
// and its entry is taken out when it ends.
thread_local std::unordered_map<const Tx*, std::vector<std::function<void()>>> after_commit;

void RunAfterCommit(const Tx& tx) {
  auto it = after_commit.find(&tx);
  if (it == after_commit.end()) return;
  auto fns = std::move(it->second);
  after_commit.erase(it);
  for (auto& fn : fns) fn();
}

void DropAfterCommit(const Tx& tx) { after_commit.erase(&tx); }

// How much work is registered on `tx` so far, and dropping what came after that mark: the work
// of a savepoint that was rolled back goes with what it stored.
size_t AfterCommitMark(const Tx& tx) {
  auto it = after_commit.find(&tx);
  return it == after_commit.end() ? 0 : it->second.size();
}

void DropAfterCommitSince(const Tx& tx, size_t mark) {
  auto it = after_commit.find(&tx);
  if (it == after_commit.end() || it->second.size() <= mark) return;
  it->second.erase(it->second.begin() + static_cast<std::ptrdiff_t>(mark), it->second.end());
}

// MySQL commits the open transaction before and after every schema statement.
bool IsSchemaStatement(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  }
  return word == "CREATE" || word == "ALTER" || word == "DROP" || word == "RENAME" ||
         word == "TRUNCATE";
}

// Runs `call` (a statement on the connection), timed for the tracer when there is one; `rows`
// counts the rows of its result.
template <typename Call, typename Rows>
auto Traced(const Tracer* tracer, std::string_view sql, bool is_query, Call&& call, Rows&& rows) {
  auto start = std::chrono::steady_clock::now();
  auto r = call();
  if (tracer && *tracer) {
    (*tracer)(Trace{sql, std::chrono::steady_clock::now() - start,
                    r ? static_cast<int64_t>(rows(*r)) : -1, r ? nullptr : &r.error(), is_query});
  }
  return r;
}

}  // namespace

Result<uint64_t> Tx::Exec(std::string_view sql, const Params& params) {
  if (auto s = CheckContext(); !s) return Fail(s.error());
  // A change whose connection is lost may have been made all the same.
  untouched_ = false;
  auto r = Traced(
      tracer_, sql, false, [&] { return conn_.Exec(sql, params); }, [](uint64_t n) { return n; });
  // The schema change stays, but what follows it is again one transaction that a failure rolls
  // back, instead of statements that each commit on their own.
  if (in_transaction_ && dialect() == Dialect::kMysql && IsSchemaStatement(sql)) {
    if (auto b = conn_.Exec("START TRANSACTION", {}); !b) return Fail(b.error());
  }
  return r;
}

Status Tx::Run(std::string_view sql, const Params& params) {
  if (auto r = Exec(sql, params); !r) return Fail(r.error());
  return Ok();
}

Result<std::vector<Row>> Tx::Query(std::string_view sql, const Params& params) {
  if (auto s = CheckContext(); !s) return Fail(s.error());
  auto rows = Traced(
      tracer_, sql, true, [&] { return conn_.Query(sql, params); },
      [](const std::vector<Row>& rows) { return rows.size(); });
  if (rows) untouched_ = false;
  return rows;
}

Result<uint64_t> Tx::QueryEach(std::string_view sql, const Params& params,
                               const Conn::EachRow& each) {
  if (auto s = CheckContext(); !s) return Fail(s.error());
  // Rows may be handed over before the connection is lost.
  untouched_ = false;
  return Traced(
      tracer_, sql, true, [&] { return conn_.QueryEach(sql, params, each); },
      [](uint64_t n) { return n; });
}

Result<Row> Tx::QueryOne(std::string_view sql, const Params& params) {
  auto rows = Query(sql, params);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(kErrNotFound);
  return std::move(rows->front());
}

Status Tx::Savepoint(const std::function<Status(Tx&)>& fn) {
  if (!in_transaction_) return fn(*this);
  std::string name = "sp" + std::to_string(++savepoints_);
  bool mssql = dialect() == Dialect::kSqlServer;
  if (auto r = Exec((mssql ? "SAVE TRANSACTION " : "SAVEPOINT ") + name); !r)
    return Fail(r.error());
  const size_t mark = AfterCommitMark(*this);
  Status result;
  try {
    result = fn(*this);
  } catch (const std::exception& e) {
    result = Fail(std::string("savepoint aborted: ") + e.what());
  }
  if (!result) DropAfterCommitSince(*this, mark);
  if (result) {
    if (!mssql) {
      if (auto r = Exec("RELEASE SAVEPOINT " + name); !r) return Fail(r.error());
    }
    return Ok();
  }
  if (auto r = Exec((mssql ? "ROLLBACK TRANSACTION " : "ROLLBACK TO SAVEPOINT ") + name); !r) {
    return Fail(r.error());
  }
  return result;
}

// --- Database ---------------------------------------------------------------------------------

// A transaction's claim on interrupting its connection; cleared when the transaction ends, so a
// late interrupt never reaches the connection's next user.
struct Database::Guard {
  std::mutex mu;
  Conn* conn = nullptr;
};

Database::Database(Options options)
    : options_(std::move(options)), follow_leases_(options_.dialect == Dialect::kMysql) {
  if (options_.max_connections < 1) options_.max_connections = 1;
  slots_ = std::make_unique<Slot[]>(static_cast<size_t>(options_.max_connections));
  interrupter_ = std::thread([this] { InterruptLoop(); });
}

Database::~Database() {
  {
    std::lock_guard lock(int_mu_);
    stopping_ = true;
  }
  int_cv_.notify_all();
  if (interrupter_.joinable()) interrupter_.join();
  CloseIdle();
}

Result<std::unique_ptr<Database>> Database::Open(const Options& options) {
  std::unique_ptr<Database> db(new Database(options));
  auto conn = Connect(db->options_);
  if (!conn) return Fail(conn.error());
  db->open_ = 1;
  db->PutIdle(new Pooled{std::move(*conn), std::chrono::steady_clock::now(), 0});
  return db;
}

void Database::InterruptLoop() {
  std::unique_lock lock(int_mu_);
  for (;;) {
    int_cv_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty() && stopping_) return;
    auto batch = std::move(pending_);
    pending_.clear();
    lock.unlock();
    for (auto& guard : batch) {
      std::lock_guard g(guard->mu);
      if (guard->conn) guard->conn->Interrupt();
    }
    lock.lock();
  }
}

struct Database::Waiter {
  std::condition_variable cv;
  std::unique_ptr<Pooled> conn;  // handed over by Release or ServeWaiters
  bool may_open = false;         // a connection was closed: the waiter may open one in its place
};

namespace {

// The slot where this thread last took or left a connection. Threads start at different slots,
// so that each soon has connections of its own.
size_t& SlotHint() {
  static std::atomic<size_t> next{0};
  thread_local size_t hint = next.fetch_add(1, std::memory_order_relaxed);
  return hint;
}

}  // namespace

// The slots are read and written in one total order (sequentially consistent atomics) with
// `waiting_`: a caller that queues counts itself in `waiting_` and then looks at the slots, a
// caller that gives a connection back fills a slot and then looks at `waiting_`, so that at
// least one of them sees the other and no connection stays idle while somebody waits.
Database::Pooled* Database::TakeIdle() {
  const size_t n = static_cast<size_t>(options_.max_connections);
  size_t& hint = SlotHint();
  for (size_t i = 0; i < n; ++i) {
    const size_t at = (hint + i) % n;
    if (!slots_[at].idle.load()) continue;
    if (Pooled* conn = slots_[at].idle.exchange(nullptr)) {
      hint = at;
      return conn;
    }
  }
  return nullptr;
}

void Database::PutIdle(Pooled* conn) {
  // There are as many slots as connections may be open: one is free for every idle connection,
  // though others may fill it first while this one looks.
  const size_t n = static_cast<size_t>(options_.max_connections);
  size_t& hint = SlotHint();
  for (size_t i = 0;; ++i) {
    const size_t at = (hint + i) % n;
    Pooled* empty = nullptr;
    if (!slots_[at].idle.load() && slots_[at].idle.compare_exchange_strong(empty, conn)) {
      hint = at;
      return;
    }
  }
}

void Database::ServeWaiters() {
  while (!waiters_.empty()) {
    Pooled* conn = TakeIdle();
    if (!conn) return;
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    waiting_.fetch_sub(1);
    next->conn.reset(conn);
    // Under the lock: the waiter's state lives on its stack and ends when it returns.
    next->cv.notify_one();
  }
}

Result<std::unique_ptr<Database::Pooled>> Database::Acquire(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  // Nobody queues ahead: an idle connection, taken without a lock.
  std::unique_ptr<Pooled> conn(waiting_.load() == 0 ? TakeIdle() : nullptr);
  if (!conn) {
    auto got = Queue(ctx);
    if (!got) return Fail(got.error());
    conn = std::move(*got);
  }
  if (!conn) {
    // Read before connecting: a generation that ends meanwhile takes this connection too.
    const uint64_t generation = generation_.load();
    auto opened = Connect(options_);
    if (!opened) {
      Release(nullptr);
      return Fail(opened.error());
    }
    Leased(opened->get());
    return std::make_unique<Pooled>(Pooled{std::move(*opened), {}, generation});
  }
  // Before the round trip below: one that waits on a server gone silent is ended too.
  Leased(conn->conn.get());
  if (conn->generation < generation_.load()) {
    Discard(std::move(conn));
    return Acquire(ctx);
  }
  if (std::chrono::steady_clock::now() - conn->since < options_.verify_after_idle) return conn;
  if (conn->conn->Ping()) return conn;
  // Closed by the server while it sat idle: replaced by another idle one or a new one.
  Discard(std::move(conn));
  return Acquire(ctx);
}

Result<std::unique_ptr<Database::Pooled>> Database::Queue(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (waiters_.empty()) {
    if (Pooled* idle = TakeIdle()) return std::unique_ptr<Pooled>(idle);
    if (open_ < options_.max_connections) {
      ++open_;
      return nullptr;
    }
  }
  Waiter me;
  waiters_.push_back(&me);
  waiting_.fetch_add(1);
  // A connection given back before `waiting_` counted this caller.
  ServeWaiters();
  // Waits in slices so that the end of `ctx` is seen without a callback.
  while (!me.conn && !me.may_open) {
    if (auto err = ctx.Err()) {
      std::erase(waiters_, &me);
      waiting_.fetch_sub(1);
      return Fail(*err);
    }
    me.cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (me.may_open) ++open_;
  return std::move(me.conn);
}

void Database::Leased(Conn* conn) {
  if (!follow_leases_) return;
  std::lock_guard lock(leased_mu_);
  leased_.push_back(conn);
}

void Database::Returned(Conn* conn) {
  if (!follow_leases_) return;
  std::lock_guard lock(leased_mu_);
  std::erase(leased_, conn);
}

void Database::AbortAll() {
  aborts_.fetch_add(1);
  // The idle ones are closed instead of leased again.
  generation_.fetch_add(1);
  std::lock_guard lock(leased_mu_);
  for (Conn* conn : leased_) conn->Abort();
}

void Database::Discard(std::unique_ptr<Pooled> conn) {
  Returned(conn->conn.get());
  uint64_t failed = conn->generation;
  const bool lost = !conn->conn->Healthy();
  conn.reset();
  Release(nullptr);
  if (!lost || !generation_.compare_exchange_strong(failed, failed + 1)) return;
  // The first to find its generation ended closes the idle connections of that generation
  // (and older); later ones go back.
  for (int i = 0; i < options_.max_connections; ++i) {
    std::unique_ptr<Pooled> idle{slots_[i].idle.exchange(nullptr)};
    if (!idle) continue;
    if (idle->generation > failed) {
      Release(std::move(idle));
    } else {
      idle.reset();
      Release(nullptr);
    }
  }
}

void Database::Release(std::unique_ptr<Pooled> conn) {
  if (conn) Returned(conn->conn.get());
  if (conn && !conn->conn->Healthy()) return Discard(std::move(conn));
  if (conn && conn->generation >= generation_.load()) {
    conn->since = std::chrono::steady_clock::now();
    PutIdle(conn.release());
    // Somebody waits, or began to wait meanwhile and may have missed this connection.
    if (waiting_.load() == 0) return;
    std::lock_guard lock(mu_);
    ServeWaiters();
    return;
  }
  conn.reset();
  std::lock_guard lock(mu_);
  --open_;
  if (waiters_.empty()) return;
  // The first waiter may open a connection in place of the closed one.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  waiting_.fetch_sub(1);
  next->may_open = true;
  // Under the lock: the waiter's state lives on its stack and ends when it returns.
  next->cv.notify_one();
}

void Database::NoteOutcome(const Status& outcome) {
  const bool available = outcome || !outcome.error().Is(kErrUnavailable);
  // Read first: every transaction of every thread comes here, and a write to the shared flag
  // each time would pass its cache line from core to core.
  if (available_.load(std::memory_order_relaxed) == available) return;
  if (available_.exchange(available) == available) return;
  if (availability_observer_)
    availability_observer_(available, outcome ? nullptr : &outcome.error());
}

void Database::CloseIdle() {
  std::lock_guard lock(mu_);
  for (int i = 0; i < options_.max_connections; ++i) {
    if (std::unique_ptr<Pooled> conn{slots_[i].idle.exchange(nullptr)}) --open_;
  }
}

Status Database::Simple(const std::function<Status(Tx&)>& fn) {
  bool retry = false;
  const uint64_t aborts = aborts_.load();
  Status result = TrySimple(fn, retry);
  // Work ended by AbortAll is not run again: the server it would wait on does not answer.
  if (retry && aborts_.load() == aborts) result = TrySimple(fn, retry);
  NoteOutcome(result);
  return result;
}

Status Database::TrySimple(const std::function<Status(Tx&)>& fn, bool& retry) {
  retry = false;
  auto conn = Acquire(Context::Background());
  if (!conn) return Fail(conn.error());
  Status result;
  {
    Tx tx(*(*conn)->conn, Context::Background(), &tracer_, false);
    try {
      result = fn(tx);
    } catch (const std::exception& e) {
      result = Fail(std::string("database call aborted: ") + e.what());
    }
    RunAfterCommit(tx);
    retry = !result && result.error().Is(kErrUnavailable) && tx.Untouched();
  }
  Release(std::move(*conn));
  return result;
}

Status Database::Transaction(const Context& ctx, const std::function<Status(Tx&)>& fn) {
  return RunTransaction(ctx, TxKind::kWrite, fn);
}

Status Database::ReadTransaction(const Context& ctx, const std::function<Status(Tx&)>& fn) {
  return RunTransaction(ctx, TxKind::kRead, fn);
}

Status Database::SchemaTransaction(const Context& ctx, const std::function<Status(Tx&)>& fn) {
  return RunTransaction(ctx, TxKind::kSchema, fn);
}

Status Database::RunTransaction(const Context& ctx, TxKind kind,
                                const std::function<Status(Tx&)>& fn) {
  bool repeatable = false;
  const uint64_t aborts = aborts_.load();
  Status result = TryTransaction(ctx, kind, fn, repeatable);
  if (repeatable && aborts_.load() == aborts) {
    result = TryTransaction(ctx, kind, fn, repeatable);
  }
  NoteOutcome(result);
  return result;
}

namespace {

const char* BeginStatement(Dialect dialect, bool read_only) {
  switch (dialect) {
    case Dialect::kSqlite:
      // A deferred transaction takes its snapshot at the first read and never the write lock,
      // so concurrent readers neither wait for each other nor sleep in the busy handler; a
      // writer takes the lock at once, so that it never deadlocks upgrading it later.
      return read_only ? "BEGIN" : "BEGIN IMMEDIATE";
    case Dialect::kMysql:
      return read_only ? "START TRANSACTION READ ONLY" : "START TRANSACTION";
    case Dialect::kSqlServer:
      break;
  }
  return "BEGIN TRANSACTION";
}

// What a SQLite transaction changed so far, rows and schema; empty when it cannot be read.
std::string SqliteChanges(Tx& tx) {
  auto r = tx.Query("SELECT total_changes(), schema_version FROM pragma_schema_version");
  return r && !r->empty() ? r->front().at(0).Text() + " " + r->front().at(1).Text() : "";
}

// Every foreign key of the SQLite database holds.
Status SqliteForeignKeysHold(Tx& tx) {
  auto broken = tx.Query("PRAGMA foreign_key_check");
  if (!broken) return Fail(broken.error());
  if (broken->empty()) return Ok();
  const auto& r = broken->front();
  return Fail(std::to_string(broken->size()) + " rows violate foreign keys, the first in table " +
              r.at(0).Text() + " (row " + r.at(1).Text() + ", referring to " + r.at(2).Text() +
              ")");
}

}  // namespace

Status Database::TryTransaction(const Context& ctx, TxKind kind,
                                const std::function<Status(Tx&)>& fn, bool& repeatable) {
  // A schema transaction on SQLite runs on a connection of its own with foreign keys
  // unenforced: enforcement cannot change inside a transaction, and a pooled connection must
  // keep it.
  const bool own = kind == TxKind::kSchema && dialect() == Dialect::kSqlite;
  std::unique_ptr<Pooled> pooled;
  if (own) {
    auto opened = Connect(options_);
    if (!opened) return Fail(opened.error());
    pooled = std::make_unique<Pooled>(Pooled{std::move(*opened), {}, 0});
  } else {
    auto leased = Acquire(ctx);
    if (!leased) return Fail(leased.error());
    pooled = std::move(*leased);
  }
  Conn* conn = pooled->conn.get();

  auto guard = std::make_shared<Guard>();
  guard->conn = conn;
  uint64_t cb = ctx.OnDone([this, guard] {
    {
      std::lock_guard lock(int_mu_);
      pending_.push_back(guard);
    }
    int_cv_.notify_one();
  });
  auto forget_connection = [&] {
    ctx.RemoveOnDone(cb);
    std::lock_guard g(guard->mu);
    guard->conn = nullptr;
  };

  Status result;
  {
    Tx tx(*conn, ctx, &tracer_, true);
    Status begun = own ? tx.Run("PRAGMA foreign_keys = OFF") : Ok();
    if (begun) begun = tx.Run(BeginStatement(dialect(), kind == TxKind::kRead));
    if (!begun) {
      result = begun;
      repeatable = begun.error().Is(kErrUnavailable);
    } else {
      // An unchanged database is not checked again.
      const std::string before = own ? SqliteChanges(tx) : "";
      try {
        result = fn(tx);
      } catch (const std::exception& e) {
        result = Fail(std::string("transaction aborted: ") + e.what());
      }
      if (result && own && (before.empty() || SqliteChanges(tx) != before)) {
        result = SqliteForeignKeysHold(tx);
      }
      // A transaction whose time ran out is never committed, even when `fn` missed it.
      if (result && ctx.Done()) result = Fail(*ctx.Err());
      if (result) {
        if (auto c = conn->Exec("COMMIT", {}); !c) result = Fail(c.error());
        RunAfterCommit(tx);
      }
      // Work of a transaction that was rolled back goes; none may stay for a later transaction
      // whose Tx happens to live at the same address.
      DropAfterCommit(tx);
      if (!result) {
        if (auto rb = conn->Exec("ROLLBACK", {}); !rb && !own) {
          // A connection that cannot roll back may still hold the transaction: drop it.
          forget_connection();
          Discard(std::move(pooled));
          return result;
        }
      }
    }
  }
  forget_connection();
  // An interrupted statement reports its own text; the caller wants to know why.
  if (!result && ctx.Done() && result.error().Is(kErrInterrupted)) {
    result = Fail(Error::Wrap(*ctx.Err(), ctx.Err()->Text() + ": " + result.error().Text()));
  }
  // A connection of its own is closed; its place was never counted in the pool.
  if (!own) Release(std::move(pooled));
  return result;
}

void AfterCommit(Tx& tx, std::function<void()> fn) { after_commit[&tx].push_back(std::move(fn)); }

}  // namespace veyra::sql
