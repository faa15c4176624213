// The schema migrator: dated migration rules, the automatic table migration of every record and
// the initial data of a fresh database, with the schema stamp (the time of the newest applied
// rule, in Unix seconds) in column `version` of row 1 of "apps".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/boot/logger/logger.h"
#include "platform/base/error.h"
#include "platform/sql/schema.h"
#include "platform/sql/sql.h"

namespace veyra::database::migration {

inline const Error kErrNotPrepared = Error::New("not prepared for execution");
inline const Error kErrNotYetMigrated = Error::New("not yet migrated");
inline const Error kErrFromFuture = Error::New("database from the future");
inline const Error kErrTimeslotTaken = Error::New("timeslot already chosen by rule: ");
inline const Error kErrTooEarly = Error::New("timestamp seems to be too early");
inline const Error kErrSqlOrTx = Error::New("there has to be either an SQL or TX on the rule");
inline const Error kErrNoTime =
    Error::New("a migration rule needs either a point in time or a stamp text");
// A rule fault: "critical error during migration: " and the fault's text.
inline const Error kErrCritical = Error::New("critical error during migration: ");

using TxFunc = std::function<Status(sql::Tx&)>;
using TimePoint = std::chrono::sys_seconds;

// Marks the initial-data rule, which has no time.
struct Initialization {};
// A legacy rule n seconds after the Unix epoch.
struct Legacy {
  uint8_t seconds = 0;
};
// Stamp text ("27.01.22 13:00", UTC), Unix seconds, a point in time or one of the markers.
using RuleTime =
    std::variant<std::monostate, std::string, int64_t, TimePoint, Initialization, Legacy>;

struct Rule {
  std::optional<TimePoint> time;
  std::string stamp;
  std::string title;
  std::vector<std::string> sql;
  TxFunc tx;
  bool init = false;
  bool legacy = false;
  bool compiled = false;
};

// "dd.mm.yy HH:MM" in UTC; the unset time reads "Initialization".
std::string FormatStamp(std::optional<TimePoint> t);
Result<TimePoint> ParseStamp(std::string_view text);

// Checks a rule and makes it runnable: time from stamp text or stamp text from time, the 2021
// floor for ordinary rules, statements turned into a function, a default title.
Status Compile(Rule& rule);

// The rules and record tables known to the process.
class Registry {
 public:
  Status AddRule(Rule rule);
  void AddModels(const std::vector<const sql::Table*>& tables);

  // Copies as they stand now, rules sorted by time.
  std::vector<Rule> Rules() const;
  std::optional<Rule> InitRule() const;
  std::vector<const sql::Table*> Models() const;

 private:
  mutable std::mutex mu_;
  std::vector<const sql::Table*> models_;
  std::map<int64_t, Rule> rules_;
  std::optional<Rule> init_;
};

// The process's registry.
Registry& GlobalRegistry();

class RuleBuilder {
 public:
  RuleBuilder(Registry& registry, Rule rule) : registry_(registry), rule_(std::move(rule)) {}
  Status WithStatements(std::vector<std::string> statements);
  Status WithTransaction(TxFunc fn);

 private:
  Registry& registry_;
  Rule rule_;
};

RuleBuilder BuildRule(std::string title, RuleTime time, Registry& registry = GlobalRegistry());

enum class State : uint8_t {
  kNotPrepared = 0,
  kDataMigration = 2,
  kInitialization = 4,
  kUpToDate = 16,
  kFailed = 32,
  kMigrated = 64,
};

class Migrator {
 public:
  Migrator(boot::Logger logger, const Registry& registry = GlobalRegistry());

  // Reads the stamp and chooses what `Migrate` does.
  Status Prepare(sql::Tx& tx);
  // Carries the prepared state out; `setup` runs first on a fresh database.
  Status Migrate(sql::Tx& tx, const TxFunc& setup = nullptr);
  // None when the schema is current; "not prepared for execution" or "not yet migrated".
  Status Ready() const;
  State state() const { return state_; }

 private:
  Status Execute(const Rule& rule, sql::Tx& tx) const;
  // Logs the end of a failed migration, at info level when the stop caused it, and returns the
  // failure (the context's error after a stop).
  Status Failed(sql::Tx& tx, const Error& err, const std::string& what_to_do,
                bool per_commit) const;

  std::optional<Rule> init_;
  std::vector<Rule> rules_;
  std::vector<const sql::Table*> models_;
  boot::Logger logger_;
  TimePoint now_{};
  TimePoint old_{};
  State state_ = State::kNotPrepared;
};

// The stamp in row 1 of "apps": 0 when `existing_only` is set and the table is missing; a
// missing row is created with `init`.
Result<int64_t> ReadStamp(sql::Tx& tx, bool existing_only, int64_t init);
// Raises the stamp to `stamp`; never lowers it.
Status SaveStamp(sql::Tx& tx, int64_t stamp);

}  // namespace veyra::database::migration
