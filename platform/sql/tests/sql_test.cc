#include "platform/sql/sql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sql/after_commit.h"
#include "platform/sql/conns.h"
#include "platform/sql/testing/fixture.h"
#include "platform/testing/wait.h"

namespace veyra::sql {
namespace {

using namespace std::chrono_literals;
using veyra::testing::Latch;

class SqlTest : public testing::ScratchTest {
 protected:
  void SetUp() override {
    testing::ScratchTest::SetUp();
    if (HasFatalFailure()) return;
    bool maria = db_->dialect() == Dialect::kMysql;
    ASSERT_TRUE(Run(maria ? "CREATE TABLE parents (id bigint unsigned PRIMARY KEY, name "
                            "varchar(100) NOT NULL UNIQUE) ENGINE=InnoDB"
                          : "CREATE TABLE parents (id integer PRIMARY KEY, name text NOT NULL "
                            "UNIQUE)"));
    ASSERT_TRUE(Run(maria ? "CREATE TABLE children (id bigint unsigned PRIMARY KEY, parent_id "
                            "bigint unsigned NOT NULL, FOREIGN KEY (parent_id) REFERENCES "
                            "parents(id) ON DELETE CASCADE) ENGINE=InnoDB"
                          : "CREATE TABLE children (id integer PRIMARY KEY, parent_id integer NOT "
                            "NULL REFERENCES parents(id) ON DELETE CASCADE)"));
  }
  void TearDown() override {
    db_.reset();
    scratch_.reset();
  }

  Status Run(std::string_view stmt, const Params& params = {}) {
    return db_->Simple([&](Tx& tx) -> Status {
      auto r = tx.Exec(stmt, params);
      if (!r) return Fail(r.error());
      return Ok();
    });
  }
  // A pool of its own on the scratch database, with at most `max_connections`.
  std::unique_ptr<Database> Pool(int max_connections) {
    Options options = scratch_->options();
    options.max_connections = max_connections;
    auto opened = Database::Open(options);
    EXPECT_TRUE(opened) << opened.error().Text();
    return opened ? std::move(*opened) : nullptr;
  }
  // The runners of transactions that write, one after the other.
  using Runner = Status (Database::*)(const Context&, const std::function<Status(Tx&)>&);
  static constexpr std::pair<const char*, Runner> kWriters[] = {
      {"transaction", &Database::Transaction},
      {"schema transaction", &Database::SchemaTransaction}};
  int64_t Count(std::string_view table) {
    int64_t n = -1;
    auto s = db_->Simple([&](Tx& tx) -> Status {
      auto row = tx.QueryOne("SELECT COUNT(*) AS n FROM " + std::string(table));
      if (!row) return Fail(row.error());
      n = (*row)["n"].Int();
      return Ok();
    });
    EXPECT_TRUE(s) << s.error().Text();
    return n;
  }
};

TEST_P(SqlTest, ValuesRoundTripThroughBoundParameters) {
  bool maria = db_->dialect() == Dialect::kMysql;
  ASSERT_TRUE(Run(maria ? "CREATE TABLE v (i bigint, u bigint unsigned, d double, t longtext, "
                          "b mediumblob, f boolean, n bigint)"
                        : "CREATE TABLE v (i integer, u integer, d real, t text, b blob, f "
                          "numeric, n integer)"));
  const std::string binary("a\0b'\"?", 6);
  Params in{int64_t{-(1LL << 40)},
            uint64_t{1ULL << 63},
            2.5,
            std::string("it's ? here"),
            Value::Blob(binary),
            true,
            nullptr};
  ASSERT_TRUE(Run("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?)", in));
  auto s = db_->Simple([&](Tx& tx) -> Status {
    auto row = tx.QueryOne("SELECT i, u, d, t, b, f, n FROM v WHERE t = ?", {"it's ? here"});
    if (!row) return Fail(row.error());
    EXPECT_EQ((*row)["i"].Int(), -(1LL << 40));
    EXPECT_EQ((*row)["u"].Uint(), 1ULL << 63);
    EXPECT_DOUBLE_EQ((*row)["d"].Double(), 2.5);
    EXPECT_EQ((*row)["t"].Text(), "it's ? here");
    EXPECT_EQ((*row)["b"].Text(), binary);
    EXPECT_TRUE((*row)["f"].Bool());
    EXPECT_TRUE((*row)["n"].IsNull());
    return Ok();
  });
  ASSERT_TRUE(s) << s.error().Text();
}

TEST_P(SqlTest, RowsOfOneResultShareTheirColumnNames) {
  ASSERT_TRUE(Run("CREATE TABLE r (id integer, Label text)"));
  ASSERT_TRUE(Run("INSERT INTO r VALUES (1, 'a'), (2, 'b')"));
  auto s = db_->Simple([&](Tx& tx) -> Status {
    auto rows = tx.Query("SELECT id, Label FROM r ORDER BY id");
    if (!rows) return Fail(rows.error());
    EXPECT_EQ(rows->size(), 2u);
    if (rows->size() != 2) return Ok();
    const Row& second = (*rows)[1];
    EXPECT_EQ(&(*rows)[0].names(), &second.names());
    EXPECT_EQ(second.names(), (std::vector<std::string>{"id", "Label"}));
    // By name exactly, then ignoring case; a position to look at first is only a hint.
    EXPECT_EQ(second["Label"].Text(), "b");
    EXPECT_EQ(second["label"].Text(), "b");
    EXPECT_EQ(second.Find("id", 1)->Int(), 2);
    EXPECT_EQ(second.Find("nosuch", 7), nullptr);
    EXPECT_TRUE(second["nosuch"].IsNull());
    EXPECT_FALSE(second.Has("nosuch"));
    EXPECT_TRUE(Row().names().empty());
    return Ok();
  });
  ASSERT_TRUE(s) << s.error().Text();
}

// Rows handed over one at a time may share one object whose texts keep their memory: each row
// must still read exactly as Query gives it, whatever the row before held in that column.
TEST_P(SqlTest, RowsHandedOverOneByOneReadAsQueryGivesThem) {
  bool maria = db_->dialect() == Dialect::kMysql;
  ASSERT_TRUE(Run(maria ? "CREATE TABLE e (id integer PRIMARY KEY, c longtext, b mediumblob)"
                        : "CREATE TABLE e (id integer PRIMARY KEY, c, b blob)"));
  const std::string long_text(200, 'x');
  const std::vector<Params> rows = {
      {1, long_text, Value::Blob(std::string("\0\1\2", 3))},
      {2, std::string("ab"), Value::Blob("")},
      {3, nullptr, nullptr},
      {4, std::string("after null"), Value::Blob(long_text)},
      {5, std::string(""), Value::Blob("z")},
      {6, long_text + "y", nullptr},
  };
  for (const auto& r : rows) ASSERT_TRUE(Run("INSERT INTO e VALUES (?, ?, ?)", r));
  if (!maria) {
    ASSERT_TRUE(Run("INSERT INTO e VALUES (7, 42, NULL)"));  // an integer after texts
  }
  const std::string stmt = "SELECT id, c, b FROM e WHERE id > ? ORDER BY id";
  const Error stop = Error::New("stop here");
  auto s = db_->Simple([&](Tx& tx) -> Status {
    auto all = tx.Query(stmt, {0});
    if (!all) return Fail(all.error());
    std::vector<Row> handed;
    auto n = tx.QueryEach(stmt, {0}, [&](const Row& row) {
      handed.push_back(row);
      return Ok();
    });
    if (!n) return Fail(n.error());
    EXPECT_EQ(*n, all->size());
    EXPECT_EQ(handed.size(), all->size());
    for (size_t i = 0; i < std::min(handed.size(), all->size()); ++i) {
      EXPECT_EQ(handed[i].names(), (*all)[i].names()) << "row " << i;
      for (size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(handed[i].at(c), (*all)[i].at(c)) << "row " << i << " column " << c;
      }
    }
    // The first error of the callee ends the reading with that error; the statement serves
    // the next caller from its first row.
    int calls = 0;
    auto stopped = tx.QueryEach(stmt, {0}, [&](const Row&) -> Status {
      if (++calls == 2) return Fail(stop);
      return Ok();
    });
    EXPECT_FALSE(stopped);
    if (!stopped) {
      EXPECT_TRUE(stopped.error().Is(stop)) << stopped.error().Text();
    }
    EXPECT_EQ(calls, 2);
    auto again = tx.Query(stmt, {0});
    if (!again) return Fail(again.error());
    EXPECT_EQ(again->size(), all->size());
    return Ok();
  });
  ASSERT_TRUE(s) << s.error().Text();
}

TEST_P(SqlTest, OutcomesHaveTheirOwnIdentities) {
  ASSERT_TRUE(Run("INSERT INTO parents (id, name) VALUES (?, ?)", {1, "a"}));
  auto dup = Run("INSERT INTO parents (id, name) VALUES (?, ?)", {2, "a"});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(kErrUniqueViolation)) << dup.error().Text();

  // Every pooled connection enforces foreign keys, not only the first one.
  std::vector<std::thread> threads;
  std::atomic<int> fk_refused{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto r = db_->Transaction(Context::Background(), [&](Tx& tx) -> Status {
        auto e = tx.Exec("INSERT INTO children (id, parent_id) VALUES (?, ?)", {10 + i, 99});
        if (!e) return Fail(e.error());
        return Ok();
      });
      if (!r && r.error().Is(kErrForeignKeyViolation)) ++fk_refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fk_refused.load(), 4);
  // The driver's text never carries the bound values.
  auto fk = Run("INSERT INTO children (id, parent_id) VALUES (?, ?)", {424242, 99});
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().Text().find("424242"), std::string::npos) << fk.error().Text();

  auto none = db_->Simple([](Tx& tx) -> Status {
    auto row = tx.QueryOne("SELECT id FROM parents WHERE name = ?", {"nobody"});
    if (!row) return Fail(row.error());
    return Ok();
  });
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrNotFound));
}

TEST_P(SqlTest, TransactionsCommitRollBackAndKeepSavepoints) {
  auto failed = db_->Transaction(Context::Background(), [](Tx& tx) -> Status {
    if (auto r = tx.Exec("INSERT INTO parents (id, name) VALUES (1, 'a')"); !r) {
      return Fail(r.error());
    }
    return Fail("stop");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "stop");
  EXPECT_EQ(Count("parents"), 0);

  auto ok = db_->Transaction(Context::Background(), [](Tx& tx) -> Status {
    if (auto r = tx.Exec("INSERT INTO parents (id, name) VALUES (1, 'a')"); !r) {
      return Fail(r.error());
    }
    // The failing part is undone on its own; the transaction goes on.
    auto inner = tx.Savepoint([](Tx& t) -> Status {
      if (auto r = t.Exec("INSERT INTO parents (id, name) VALUES (2, 'b')"); !r) {
        return Fail(r.error());
      }
      auto r = t.Exec("INSERT INTO parents (id, name) VALUES (3, 'a')");
      if (!r) return Fail(r.error());
      return Ok();
    });
    EXPECT_FALSE(inner);
    return Ok();
  });
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(Count("parents"), 1);
}

TEST_P(SqlTest, AfterCommitWorkRunsOnlyForWhatWasKept) {
  std::vector<std::string> ran;
  auto note = [&](Tx& tx, std::string what) {
    AfterCommit(tx, [&ran, what] { ran.push_back(what); });
  };
  auto insert = [](Tx& tx, int id) -> Status {
    return tx.Run("INSERT INTO parents (id, name) VALUES (?, ?)", {id, std::to_string(id)});
  };
  for (auto [name, run] : kWriters) {
    SCOPED_TRACE(name);
    ran.clear();
    ASSERT_TRUE(Run("DELETE FROM parents"));
    auto ok = (db_.get()->*run)(Context::Background(), [&](Tx& tx) -> Status {
      note(tx, "before");
      EXPECT_FALSE(tx.Savepoint([&](Tx& t) -> Status {
        note(t, "undone");
        VEYRA_TRY(insert(t, 1));
        return Fail("stop");
      }));
      EXPECT_TRUE(tx.Savepoint([&](Tx& t) -> Status {
        note(t, "kept");
        // An inner savepoint that fails takes only its own work along.
        EXPECT_FALSE(t.Savepoint([&](Tx& inner) -> Status {
          note(inner, "inner undone");
          return Fail("stop");
        }));
        note(t, "kept after inner");
        return insert(t, 2);
      }));
      note(tx, "after");
      return Ok();
    });
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(ran, (std::vector<std::string>{"before", "kept", "kept after inner", "after"}));
    EXPECT_EQ(Count("parents"), 1);

    ran.clear();
    auto failed = (db_.get()->*run)(Context::Background(), [&](Tx& tx) -> Status {
      EXPECT_TRUE(tx.Savepoint([&](Tx& t) -> Status {
        note(t, "kept by a transaction that fails");
        return Ok();
      }));
      return Fail("stop");
    });
    ASSERT_FALSE(failed);
    // Nor does the work of the failed one run with a later transaction, which may well have its
    // place on the stack.
    for (auto [_, again] : kWriters) {
      ASSERT_TRUE((db_.get()->*again)(Context::Background(), [](Tx&) { return Ok(); }));
    }
    EXPECT_TRUE(ran.empty());
  }
}

TEST_P(SqlTest, TimeLimitInterruptsARunningStatement) {
  // Neither statement ends within the test's time limit on its own.
  std::string endless = db_->dialect() == Dialect::kMysql
                            ? "SELECT SLEEP(3600)"
                            : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                              "SELECT COUNT(*) FROM c";
  for (auto [name, run] : kWriters) {
    SCOPED_TRACE(name);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
    auto r = (db_.get()->*run)(ctx, [&](Tx& tx) -> Status {
      VEYRA_TRY(tx.Run("INSERT INTO parents (id, name) VALUES (1, 'a')"));
      auto q = tx.Query(endless);
      if (!q) return Fail(q.error());
      return Ok();
    });
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrDeadlineExceeded)) << r.error().Text();
    EXPECT_EQ(Count("parents"), 0);
    // The connection goes back to the pool in a usable state.
    EXPECT_TRUE(Run("INSERT INTO parents (id, name) VALUES (2, 'b')"));
    EXPECT_TRUE(Run("DELETE FROM parents"));
  }
}

TEST_P(SqlTest, ConcurrentWritersAllSucceed) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto r = db_->Transaction(Context::Background(), [&](Tx& tx) -> Status {
          auto e = tx.Exec("INSERT INTO parents (id, name) VALUES (?, ?)",
                           {t * 100 + i, "n" + std::to_string(t * 100 + i)});
          if (!e) return Fail(e.error());
          return Ok();
        });
        if (!r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("parents"), 160);
}

// With every connection leased, callers queue: one whose time runs out leaves the queue with
// its context's failure, the next one gets the connection as soon as it comes back.
TEST_P(SqlTest, CallersQueueForTheLastConnection) {
  auto pool = Pool(1);
  ASSERT_TRUE(pool);
  auto& db = *pool;
  Latch leased, release;
  std::thread holder([&] {
    (void)db.ReadTransaction(Context::Background(), [&](Tx&) -> Status {  // the test holds it open
      leased.Release();
      release.Wait();
      return Ok();
    });
  });
  EXPECT_TRUE(leased.Wait());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto late = db.ReadTransaction(ctx, [](Tx&) { return Ok(); });
  cancel();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kErrDeadlineExceeded)) << late.error().Text();
  auto waiting = std::async(std::launch::async, [&] {
    return db.ReadTransaction(Context::Background(), [](Tx& tx) -> Status {
      auto r = tx.QueryOne("SELECT 1");
      return r ? Ok() : Status(Fail(r.error()));
    });
  });
  release.Release();
  holder.join();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

// Many callers on a small pool, some giving up while they wait: never more callers at once than
// connections (a connection leased twice would show as one more), no patient caller fails (a
// connection left idle while somebody waits would fail one), and afterwards every connection is
// back.
TEST_P(SqlTest, AConnectionServesOneCallerAtATime) {
  auto pool = Pool(2);
  ASSERT_TRUE(pool);
  auto& db = *pool;
  std::atomic<int> inside{0}, most{0}, failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const bool patient = (t + i) % 3 != 0;
        auto [ctx, cancel] = WithTimeout(Context::Background(), patient ? 5s : 100us);
        auto r = db.ReadTransaction(ctx, [&](Tx& tx) -> Status {
          int now = ++inside;
          for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          auto q = tx.QueryOne("SELECT 1");
          --inside;
          return q ? Ok() : Status(Fail(q.error()));
        });
        cancel();
        if (!r && (patient || !r.error().Is(kErrDeadlineExceeded))) ++failures;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(failures.load(), 0);
  Latch both_in;
  std::atomic<int> in{0};
  auto hold = [&] {
    return db.ReadTransaction(Context::Background(), [&](Tx&) -> Status {
      if (++in == 2) both_in.Release();
      return both_in.Wait() ? Ok() : Status(Fail("the other caller got no connection"));
    });
  };
  auto other = std::async(std::launch::async, hold);
  EXPECT_TRUE(hold());
  EXPECT_TRUE(other.get());
}

TEST_P(SqlTest, ReadTransactionsRunBesideAnOpenWriterAndSeeOnlyCommittedRows) {
  ASSERT_TRUE(Run("INSERT INTO parents (id, name) VALUES (1, 'a')"));
  Latch written, read_done;
  std::thread writer([&] {
    auto r = db_->Transaction(Context::Background(), [&](Tx& tx) -> Status {
      auto e = tx.Exec("INSERT INTO parents (id, name) VALUES (2, 'b')");
      if (!e) return Fail(e.error());
      written.Release();
      // Holds the write lock until the reader is through (or gave up).
      read_done.Wait();
      return Ok();
    });
    EXPECT_TRUE(r) << r.error().Text();
  });
  ASSERT_TRUE(written.Wait());
  // A short limit: a reader that queued for the write lock would run out of it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
  int64_t seen = -1;
  auto r = db_->ReadTransaction(ctx, [&](Tx& tx) -> Status {
    auto row = tx.QueryOne("SELECT COUNT(*) AS n FROM parents");
    if (!row) return Fail(row.error());
    seen = (*row)["n"].Int();
    return Ok();
  });
  cancel();
  read_done.Release();
  writer.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(Count("parents"), 2);

  // The connection of a read goes back to the pool ready for writes.
  auto refused = db_->ReadTransaction(Context::Background(), [](Tx& tx) -> Status {
    auto e = tx.Exec("INSERT INTO parents (id, name) VALUES (3, 'c')");
    if (!e) return Fail(e.error());
    return Ok();
  });
  if (db_->dialect() == Dialect::kMysql) {
    EXPECT_FALSE(refused);
  }
  EXPECT_TRUE(Run("INSERT INTO parents (id, name) VALUES (4, 'd')"));
}

// Statements asked again (kept prepared on SQLite) take their new values, survive a refused
// call and follow a change of their table.
TEST_P(SqlTest, RepeatedQueriesFollowValuesAndSchema) {
  ASSERT_TRUE(Run("INSERT INTO parents (id, name) VALUES (1, 'a')"));
  ASSERT_TRUE(Run("INSERT INTO parents (id, name) VALUES (2, 'b')"));
  auto ask = [&](const Params& params) -> Result<Row> {
    Result<Row> out = Fail("not asked");
    auto s = db_->Simple([&](Tx& tx) -> Status {
      out = tx.QueryOne("SELECT * FROM parents WHERE id = ?", params);
      return Ok();
    });
    EXPECT_TRUE(s);
    return out;
  };
  for (int round = 0; round < 2; ++round) {
    auto a = ask({1});
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ((*a)["name"].Text(), "a");
    auto b = ask({2});
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ((*b)["name"].Text(), "b");
    EXPECT_TRUE(ask({3}).error().Is(kErrNotFound));
    EXPECT_FALSE(ask({}));
  }
  ASSERT_TRUE(Run(db_->dialect() == Dialect::kMysql
                      ? "ALTER TABLE parents ADD COLUMN extra varchar(10) NOT NULL DEFAULT 'x'"
                      : "ALTER TABLE parents ADD COLUMN extra text NOT NULL DEFAULT 'x'"));
  auto changed = ask({1});
  ASSERT_TRUE(changed) << changed.error().Text();
  ASSERT_TRUE(changed->Has("extra"));
  EXPECT_EQ((*changed)["extra"].Text(), "x");
  // Nothing asked before holds a lock a writer would wait for.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
  auto w = db_->Transaction(ctx, [](Tx& tx) -> Status {
    auto e = tx.Exec("DELETE FROM parents WHERE id = ?", {2});
    if (!e) return Fail(e.error());
    return Ok();
  });
  cancel();
  EXPECT_TRUE(w) << w.error().Text();
}

TEST_P(SqlTest, CredentialsWithSpecialCharactersReachTheServerIntact) {
  if (db_->dialect() != Dialect::kMysql) GTEST_SKIP() << "server back-ends only";
  const std::string password = "p a's;s=x\\";
  ASSERT_TRUE(Run("CREATE USER 'odd user'@'127.0.0.1' IDENTIFIED BY ?", {password}));
  Options o = scratch_->options();
  o.user = "odd user";
  o.password = password;
  o.database.clear();
  auto conn = Connect(o);
  EXPECT_TRUE(conn) << conn.error().Text();
  o.password = "p a's;s=y";
  EXPECT_FALSE(Connect(o));
  EXPECT_TRUE(Run("DROP USER 'odd user'@'127.0.0.1'"));
}

// Connections that the server closed while they sat in the pool (a restart, a fail-over) are
// replaced before a caller sees them: checked when they were idle for long; otherwise the first
// call that finds its connection gone ends the generation of connections it belongs to, so that
// none of the others the same restart closed is leased, and it runs again on a new connection
// when nothing of it took effect (a transaction whose BEGIN failed, a plain call whose first
// statement is a read). A change that lost its connection fails; the pool says so once, and once
// when the server answers again.
TEST_P(SqlTest, ConnectionsClosedByTheServerAreReplaced) {
  if (db_->dialect() != Dialect::kMysql) GTEST_SKIP() << "server back-ends only";
  db_->CloseIdle();  // only the pools below hold connections to the scratch database
  auto admin = Connect(scratch_->options());
  ASSERT_TRUE(admin) << admin.error().Text();
  // Opens `n` connections of `db` side by side, then closes them all from the server's side.
  auto kill_idle = [&](Database& db, int n) {
    Latch all_in;
    std::atomic<int> in{0};
    std::vector<std::thread> holders;
    for (int i = 0; i < n; ++i) {
      holders.emplace_back([&] {
        (void)db.Transaction(Context::Background(),  // the test holds them open
                             [&](Tx&) -> Status {
                               if (++in == n) all_in.Release();
                               all_in.Wait();
                               return Ok();
                             });
      });
    }
    for (auto& t : holders) t.join();
    const std::string mine =
        "SELECT id FROM information_schema.processlist WHERE db = ? AND "
        "id <> CONNECTION_ID()";
    auto ids = (*admin)->Query(mine, {scratch_->options().database});
    ASSERT_TRUE(ids) << ids.error().Text();
    ASSERT_EQ(ids->size(), static_cast<size_t>(n));
    for (auto& row : *ids) ASSERT_TRUE((*admin)->Exec("KILL ?", {row.at(0).Uint()}));
    ASSERT_TRUE(veyra::testing::WaitUntil([&] {
      auto left = (*admin)->Query(mine, {scratch_->options().database});
      return left && left->empty();
    }));
  };
  std::vector<bool> changes;
  auto open = [&](Duration verify_after_idle) {
    Options o = scratch_->options();
    o.verify_after_idle = verify_after_idle;
    auto db = Database::Open(o);
    EXPECT_TRUE(db) << db.error().Text();
    (*db)->SetAvailabilityObserver([&](bool available, const Error* cause) {
      changes.push_back(available);
      if (!available) {
        EXPECT_TRUE(cause && cause->Is(kErrUnavailable));
      }
    });
    return std::move(*db);
  };
  auto select = [](Tx& tx) -> Status {
    auto r = tx.Query("SELECT 1");
    return r ? Ok() : Status(Fail(r.error()));
  };
  auto change = [](Tx& tx) -> Status {
    auto r = tx.Exec("DO 1");
    return r ? Ok() : Status(Fail(r.error()));
  };

  // Checked before use: every closed connection is replaced in one call.
  auto checked = open(0s);
  kill_idle(*checked, 3);
  EXPECT_TRUE(checked->Simple(select));
  EXPECT_TRUE(changes.empty());
  checked.reset();

  // Not checked (recently used).
  auto trusted = open(std::chrono::hours(1));
  kill_idle(*trusted, 4);
  EXPECT_TRUE(trusted->Transaction(Context::Background(), select));
  EXPECT_TRUE(trusted->Simple(select));
  kill_idle(*trusted, 4);
  EXPECT_TRUE(trusted->Simple(select));
  EXPECT_TRUE(trusted->Transaction(Context::Background(), change));
  EXPECT_TRUE(changes.empty());
  kill_idle(*trusted, 4);
  auto lost = trusted->Simple(change);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(kErrUnavailable)) << lost.error().Text();
  EXPECT_TRUE(trusted->Simple(change));
  EXPECT_TRUE(trusted->Simple(select));
  EXPECT_EQ(changes, (std::vector<bool>{false, true}));
}

INSTANTIATE_TEST_SUITE_P(Backends, SqlTest, ::testing::ValuesIn(testing::Backends()),
                         [](const auto& info) { return info.param; });

TEST(SqlText, PlaceholdersAndInLists) {
  EXPECT_EQ(NamedPlaceholders("a = ? AND b = '?' AND c IN (?, ?)"),
            "a = :p1 AND b = '?' AND c IN (:p2, :p3)");
  EXPECT_EQ(*InList(3), "(?, ?, ?)");
  auto empty = InList(0);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(kErrEmptyInList));
  EXPECT_EQ(QuoteIdent(Dialect::kMysql, "a`b"), "`a``b`");
  EXPECT_EQ(QuoteIdent(Dialect::kSqlServer, "a]b"), "[a]]b]");
}

}  // namespace
}  // namespace veyra::sql
