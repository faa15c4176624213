/*
 * Carries a database from the schema it was last left in to the present one. Rules are compiled as
 * they enter a Registry, and a Migrator copies rules, initial-data rule and models when it is
 * constructed, so later registrations do not reach it. Prepare must run first: it compares the
 * stored stamp with the clock and the newest rule and picks the state that Migrate acts on.
 * Migrate gathers errors as it goes and raises the stamp only when there are none. Ready then
 * tells callers whether the schema can be used.
 */
#include "common/database/migration/migrator.h"

#include <cstdio>
#include <ctime>
#include <exception>

#include "common/utils/clock.h"
#include "common/utils/multi_error.h"
#include "platform/sql/alter.h"
#include "platform/sql/automigrate.h"
#include "platform/sql/converge.h"

namespace veyra::database::migration {
namespace {

using boot::F;

constexpr int64_t k2021 = 1609459200;  // 2021-01-01 00:00:00 UTC

// TimePoint counts whole seconds, so the count is the Unix time itself, with no conversion.
int64_t Unix(TimePoint t) { return t.time_since_epoch().count(); }
TimePoint FromUnix(int64_t s) { return TimePoint(std::chrono::seconds(s)); }

// Where schema changes commit at once, a failed migration cannot be rolled back: each rule is
// committed with the stamp after it, and a failed rule stops the run, so that the next start
// goes on from that rule (whose steps check what is done already).
Status CommitRule(sql::Tx& tx, int64_t stamp) {
  // The stamp is written before the COMMIT so that it becomes durable together with the rule's
  // changes. The new transaction is for the rules and steps that follow.
  VEYRA_TRY(SaveStamp(tx, stamp));
  for (const char* stmt : {"COMMIT", "START TRANSACTION"}) {
    VEYRA_TRY(tx.Run(stmt));
  }
  return Ok();
}

}  // namespace

// Goes down to the minute only, so different times can share one text: the legacy rules at 2 s and
// 3 s both read "01.01.70 00:00". Every field is reduced modulo 100, which keeps it at two digits.
std::string FormatStamp(std::optional<TimePoint> t) {
  if (!t) return "Initialization";
  std::time_t secs = static_cast<std::time_t>(Unix(*t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%02d %02d:%02d", tm.tm_mday % 100,
                (tm.tm_mon + 1) % 100, tm.tm_year % 100, tm.tm_hour % 100, tm.tm_min % 100);
  return buf;
}

Result<TimePoint> ParseStamp(std::string_view text) {
  // Exactly "dd.mm.yy HH:MM".
  auto bad = [&] {
    return Fail("parsing time \"" + std::string(text) + "\" as \"02.01.06 15:04\": cannot parse");
  };
  // The length is tested first, so the fixed positions read here and in `two` exist.
  if (text.size() != 14 || text[2] != '.' || text[5] != '.' || text[8] != ' ' || text[11] != ':') {
    return bad();
  }
  // Reads two digits at a fixed place: '2' and '7' give 2 * 10 + 7 = 27. A sign or a blank is
  // refused.
  auto two = [&](size_t at, int& out) {
    if (!std::isdigit(static_cast<unsigned char>(text[at])) ||
        !std::isdigit(static_cast<unsigned char>(text[at + 1]))) {
      return false;
    }
    out = (text[at] - '0') * 10 + (text[at + 1] - '0');
    return true;
  };
  int day, month, year, hour, minute;
  if (!two(0, day) || !two(3, month) || !two(6, year) || !two(9, hour) || !two(12, minute)) {
    return bad();
  }
  // The upper end of the day depends on month and year and is left to ymd.ok() below, which
  // refuses 30.02. for one.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59) return bad();
  // Two-digit years: 69 to 99 are 19xx, the rest 20xx.
  int full_year = year >= 69 ? 1900 + year : 2000 + year;
  std::chrono::year_month_day ymd{std::chrono::year(full_year), std::chrono::month(month),
                                  std::chrono::day(day)};
  if (!ymd.ok()) return bad();
  // "27.01.22 13:00" becomes midnight of 2022-01-27 plus 13 hours, 1643288400 in Unix seconds.
  return TimePoint(std::chrono::sys_days(ymd)) + std::chrono::hours(hour) +
         std::chrono::minutes(minute);
}

Status Compile(Rule& rule) {
  // A compiled rule has both time and stamp, which the checks below would refuse with kErrNoTime,
  // so a second call must end here.
  if (rule.compiled) return Ok();
  if (!rule.init) {
    // Exactly one of time and stamp may be given. Both or neither ends in kErrNoTime.
    if (!rule.time && !rule.stamp.empty()) {
      auto t = ParseStamp(rule.stamp);
      if (!t) return Fail(t.error());
      rule.time = *t;
    } else if (rule.time && rule.stamp.empty()) {
      rule.stamp = FormatStamp(rule.time);
    } else {
      return Fail(kErrNoTime);
    }
    // Legacy rules lie a few seconds after the epoch and would not pass this floor.
    if (!rule.legacy && Unix(*rule.time) < k2021) return Fail(kErrTooEarly);
  }
  if (!rule.sql.empty() && !rule.tx) {
    // The function holds its own copy of the statements, because the rule is moved and copied
    // after this. A failing statement ends the rule, and those after it do not run.
    auto statements = rule.sql;
    rule.tx = [statements](sql::Tx& tx) -> Status {
      for (const auto& s : statements) {
        VEYRA_TRY(tx.Run(s));
      }
      return Ok();
    };
  } else if (rule.sql.empty() == !rule.tx) {
    // Reached with neither statements nor function (true == true) or with both (false == false). A
    // function alone gives true == false and passes.
    return Fail(kErrSqlOrTx);
  }
  if (rule.title.empty()) rule.title = "<Noname Rule> from " + rule.stamp;
  rule.compiled = true;
  return Ok();
}

// Compiling comes before the lock and works on the caller's copy, so a refused rule leaves the
// registry unchanged and what is stored is compiled.
Status Registry::AddRule(Rule rule) {
  VEYRA_TRY(Compile(rule));
  std::lock_guard lock(mu_);
  if (rule.init) {
    // There is one place for the initial-data rule: a later one replaces it without an error,
    // unlike a dated rule whose second is taken.
    init_ = std::move(rule);
    return Ok();
  }
  int64_t key = Unix(*rule.time);
  // The stamp records progress as a single time, so two rules in one second could not be told
  // apart. The error names the rule that holds the slot.
  if (auto it = rules_.find(key); it != rules_.end()) {
    return Fail(Error::WithText(kErrTimeslotTaken, kErrTimeslotTaken.Text() + it->second.title));
  }
  rules_.emplace(key, std::move(rule));
  return Ok();
}

// Only pointers are kept, so the tables must outlive the registry and each Migrator that copied
// them. Duplicates are not filtered out.
void Registry::AddModels(const std::vector<const sql::Table*>& tables) {
  std::lock_guard lock(mu_);
  models_.insert(models_.end(), tables.begin(), tables.end());
}

std::vector<Rule> Registry::Rules() const {
  std::lock_guard lock(mu_);
  std::vector<Rule> out;
  // The map is ordered by its key, so the copies come out oldest first. Prepare takes the last one
  // as the newest, and Migrate runs and stamps them in this order.
  for (const auto& [_, r] : rules_) out.push_back(r);
  return out;
}

std::optional<Rule> Registry::InitRule() const {
  std::lock_guard lock(mu_);
  return init_;
}

std::vector<const sql::Table*> Registry::Models() const {
  std::lock_guard lock(mu_);
  return models_;
}

Registry& GlobalRegistry() {
  // Constructed on the first call, so code that runs during static initialization can register
  // rules too.
  static Registry registry;
  return registry;
}

// An empty RuleTime matches no branch and leaves the rule without a time, which Compile refuses.
// Unix seconds given as a plain number stay subject to the 2021 floor; only Legacy lifts it.
RuleBuilder BuildRule(std::string title, RuleTime time, Registry& registry) {
  Rule r;
  r.title = std::move(title);
  if (auto* s = std::get_if<std::string>(&time)) {
    r.stamp = *s;
  } else if (auto* n = std::get_if<int64_t>(&time)) {
    r.time = FromUnix(*n);
  } else if (auto* t = std::get_if<TimePoint>(&time)) {
    r.time = *t;
  } else if (std::holds_alternative<Initialization>(time)) {
    r.init = true;
  } else if (auto* l = std::get_if<Legacy>(&time)) {
    r.time = FromUnix(l->seconds);
    r.legacy = true;
  }
  return RuleBuilder(registry, std::move(r));
}

Status RuleBuilder::WithStatements(std::vector<std::string> statements) {
  // An empty list counts as no statements, so AddRule then fails with kErrSqlOrTx.
  rule_.sql = std::move(statements);
  return registry_.AddRule(rule_);
}

Status RuleBuilder::WithTransaction(TxFunc fn) {
  rule_.tx = std::move(fn);
  return registry_.AddRule(rule_);
}

// --- stamp ------------------------------------------------------------------------------------

Result<int64_t> ReadStamp(sql::Tx& tx, bool existing_only, int64_t init) {
  // Selecting from a missing table would be an error, not a missing row, so the table is looked
  // for first.
  if (existing_only) {
    auto has = sql::HasTable(tx, "apps");
    if (!has) return Fail(has.error());
    if (!*has) return int64_t{0};
  }
  auto row = tx.QueryOne("SELECT id, version FROM apps WHERE id = 1");
  if (row) return (*row)["version"].Int();
  // Only a missing row goes on to the insert; other failures are handed back.
  if (!row.error().Is(sql::kErrNotFound)) return Fail(row.error());
  if (auto r = tx.Exec("INSERT INTO apps (id, version) VALUES (1, ?)", {init}); !r) {
    return Fail(r.error());
  }
  return init;
}

Status SaveStamp(sql::Tx& tx, int64_t stamp) {
  // Passing the new stamp as the initial value means that a missing row is created with it
  // already. The comparison below then finds them equal and no update is needed.
  auto old = ReadStamp(tx, false, stamp);
  if (!old) return Fail(old.error());
  if (*old >= stamp) return Ok();
  if (auto r = tx.Exec("UPDATE apps SET version = ? WHERE id = 1", {stamp}); !r) {
    return Fail(r.error());
  }
  return Ok();
}

// --- migrator ---------------------------------------------------------------------------------

Migrator::Migrator(boot::Logger logger, const Registry& registry)
    : init_(registry.InitRule()),
      rules_(registry.Rules()),
      models_(registry.Models()),
      logger_(std::move(logger)) {}

Status Migrator::Prepare(sql::Tx& tx) {
  auto stamp = ReadStamp(tx, true, 0);
  if (!stamp) return Fail(stamp.error());
  // Cut to whole seconds, the unit of the stamps it is compared with.
  now_ = std::chrono::floor<std::chrono::seconds>(utils::Now());
  old_ = FromUnix(*stamp);
  // Zero stands for a missing "apps" table, a row just created and a stored 0 alike.
  if (*stamp == 0) {
    state_ = State::kInitialization;
  } else if (old_ > now_) {
    logger_.Error("database detected from future during migration preparation",
                  {F("old", FormatStamp(old_)), F("now", FormatStamp(now_))});
    state_ = State::kFailed;
    return Fail(kErrFromFuture);
  } else if (rules_.empty() || old_ > *rules_.back().time) {
    // Only a stamp later than the newest rule gets here. An equal one, which a finished migration
    // leaves behind, takes the branch below: Migrate then skips every rule but still converges the
    // tables.
    state_ = State::kUpToDate;
  } else {
    state_ = State::kDataMigration;
  }
  logger_.Info("migration preparation successful",
               {F("old", FormatStamp(old_)), F("now", FormatStamp(now_)),
                F("data migration", state_ == State::kDataMigration),
                F("data initialization", state_ == State::kInitialization)});
  return Ok();
}

Status Migrator::Execute(const Rule& rule, sql::Tx& tx) const {
  if (!rule.compiled || !rule.tx) return Fail(kErrNotPrepared);
  // An exception from a rule becomes an ordinary failure, so that Migrate still logs it, sets its
  // state and returns through Failed.
  try {
    return rule.tx(tx);
  } catch (const std::exception& e) {
    return Fail(Error::WithText(kErrCritical, kErrCritical.Text() + e.what()));
  } catch (...) {
    return Fail(Error::WithText(kErrCritical, kErrCritical.Text() + "unknown fault"));
  }
}

Status Migrator::Migrate(sql::Tx& tx, const TxFunc& setup) {
  // After a failure the same object needs a new Prepare before it can try again; after a success
  // another call does nothing.
  if (state_ == State::kNotPrepared || state_ == State::kFailed) return Fail(kErrNotPrepared);
  if (state_ == State::kMigrated) return Ok();
  utils::MultiError errs;
  // A failure that the stop caused (its statements interrupted) is no error: the next start
  // resumes the migration, which one info line says at the end.
  auto report = [&tx, this](std::string_view message, const boot::Fields& fields) {
    if (!tx.context().Done()) logger_.Error(message, fields);
  };

  // A failed setup does not end the run: the table migration and the initial data are still tried
  // and their errors gathered, but no stamp is written.
  if (state_ == State::kInitialization && setup) {
    if (auto s = setup(tx); !s) {
      report("database initialization failed with an error", {F("error", s.error())});
      errs.Append(s);
    }
  }

  bool foreign_keys = true;
  bool rules_ran = false;
  const bool per_commit = sql::CommitsSchemaChanges(tx.dialect());
  const std::string what_to_do =
      per_commit ? "the rules before the failed one are kept; mend what the error names and "
                   "start again: the migration goes on from the failed rule"
                 : "the database is left as it was; mend what the error names and start again";
  if (state_ == State::kDataMigration) {
    foreign_keys = false;
    bool failed = false;
    for (const auto& rule : rules_) {
      // Going on would commit a later stamp over the failed rule. With rules at 10, 20 and 30 and
      // a failure at 20, a stamp of 30 would make the next start skip 20 for good. Elsewhere the
      // loop continues and collects further errors.
      if (failed && per_commit) break;
      // A rule whose time equals the stamp has already run: stamp 2 skips the rule at 2 s and runs
      // the one at 3 s.
      if (!(old_ < *rule.time)) {
        logger_.Debug("migration rule from before. skipping.",
                      {F("rule", rule.title), F("stamp", rule.stamp), F("old", FormatStamp(old_))});
      } else if (*rule.time > now_) {
        // The final stamp never counts this rule as applied, so a start after its time will run
        // it.
        logger_.Info("migration rule from the future. ignoring.",
                     {F("rule", rule.title), F("stamp", rule.stamp), F("now", FormatStamp(now_))});
      } else if (auto s = Execute(rule, tx); !s) {
        report("migration rule failed with error", {F("rule", rule.title), F("error", s.error())});
        errs.Append(s);
        failed = true;
      } else {
        logger_.Info("successfully executed migration rule",
                     {F("rule", rule.title), F("stamp", rule.stamp), F("legacy", rule.legacy)});
        rules_ran = true;
        if (per_commit) {
          if (auto c = CommitRule(tx, Unix(*rule.time)); !c) {
            report("migration rule failed with error",
                   {F("rule", rule.title), F("error", c.error())});
            errs.Append(c);
            failed = true;
          }
        }
      }
    }
    if (failed) {
      // Ends before the table migration, which would otherwise work on data that the rules left
      // half converted. Whatever set `failed` also appended an error, so errs.Return() holds one
      // here.
      state_ = State::kFailed;
      return Failed(tx, *errs.Return(), what_to_do, per_commit);
    }
  }

  // Also runs for kUpToDate, where it is the only work done.
  if (auto s = sql::AutoMigrate(tx, models_, {.foreign_keys = foreign_keys}); !s) {
    report("table migration failed with an error", {F("error", s.error())});
    errs.Append(s);
  }

  // The rules and the table migration leave older tables as an older release made them where no
  // rule named a difference: every table is brought to the shape a fresh database has.
  if (state_ == State::kDataMigration && errs.Empty()) {
    sql::ConvergeOptions options;
    options.all_orphans = rules_ran;
    options.report = [this](const sql::Converged& c) {
      std::string changes;
      for (const auto& line : c.changes) changes += (changes.empty() ? "" : "; ") + line;
      logger_.Info("table brought to the present schema",
                   {F("table", c.table),
                    F("orphans removed", static_cast<unsigned long long>(c.orphans_removed)),
                    F("references cleared", static_cast<unsigned long long>(c.references_cleared)),
                    F("changes", changes)});
    };
    if (auto s = sql::Converge(tx, models_, options); !s) {
      report("table migration failed with an error", {F("error", s.error())});
      errs.Append(s);
    }
  }

  if (state_ == State::kInitialization && init_) {
    // Comes after the table migration, which makes the tables that the initial data goes into.
    if (auto s = Execute(*init_, tx); !s) {
      report("data initialization failed with an error", {F("error", s.error())});
      errs.Append(s);
    }
  }

  if ((state_ == State::kInitialization || state_ == State::kDataMigration) && errs.Empty()) {
    // The rules are sorted, so the last assignment is the newest one due: rules at 10, 20 and 40
    // with the clock at 30 give 20. A fresh database thus counts them as applied without running
    // them. The clock itself is stored only when no rule is due.
    int64_t stamp = Unix(now_);
    for (const auto& rule : rules_) {
      if (*rule.time <= now_) stamp = Unix(*rule.time);
    }
    if (auto s = SaveStamp(tx, stamp); !s) {
      report("writing of migration stamp failed with an error", {F("error", s.error())});
      errs.Append(s);
    } else {
      logger_.Debug("updated migration timestamp", {F("new", static_cast<long long>(stamp))});
    }
  }

  if (auto err = errs.Return()) {
    state_ = State::kFailed;
    return Failed(tx, *err, what_to_do, per_commit);
  }
  state_ = State::kMigrated;
  return Ok();
}

Status Migrator::Failed(sql::Tx& tx, const Error& err, const std::string& what_to_do,
                        bool per_commit) const {
  // After a stop the context's error is returned in place of the failure it caused, so the caller
  // can tell the two apart.
  if (auto stopped = tx.context().Err()) {
    logger_.Info("migration stopped by the stop; the next start resumes it",
                 {F("kept", per_commit ? "the rules that ended before the stop"
                                       : "nothing of it: the database is as it was")});
    return Fail(*stopped);
  }
  logger_.Error("migration failed", {F("error", err), F("what to do", what_to_do)});
  return Fail(err);
}

Status Migrator::Ready() const {
  switch (state_) {
    case State::kUpToDate:
    case State::kMigrated:
      return Ok();
    case State::kNotPrepared:
      return Fail(kErrNotPrepared);
    // A failed migration also ends here and reads as "not yet migrated".
    default:
      return Fail(kErrNotYetMigrated);
  }
}

}  // namespace veyra::database::migration
