/*
 * Stores alarms and their history, and reads back what is needed to show the history and to start
 * the engine again. Each AlarmDatabase method does its work in one transaction. History rows have
 * no column for their kind: the Persist methods express it through flags and the value text, and
 * KindOf reads it back, so both sides must change together. A deadband is stored as its entered
 * value; CalculateDeadband and then RoundValuesBasedOnType make the working number from it, on
 * creation and again on loading. CloseOpenCycles writes the missing end of cycles that were left
 * open.
 */
#include "module/alarming/internal/persistence/alarm_database.h"

#include <cmath>
#include <cstdlib>

#include "common/database/models/encoding.h"
#include "common/model/wot/data_type.h"
#include "common/utils/clock.h"
#include "common/utils/patterns.h"
#include "common/utils/strings.h"
#include "module/alarming/internal/persistence/errors.h"
#include "module/alarming/internal/persistence/transaction.h"
#include "platform/sql/model.h"

namespace veyra::module::alarming::persistence {

namespace {

using model::wot::DataType;

// Column names such as "name", "type", "level" and "cycle" can clash with words of an SQL dialect,
// so they are quoted the way the connection's dialect wants it.
std::string Q(const sql::Tx& tx, std::string_view name) {
  return sql::QuoteIdent(tx.dialect(), name);
}

// An unknown name gives 0, which lies in neither of the two numeric ranges below.
int DataTypeOf(const std::string& name) {
  auto t = model::wot::LookupDataType(name);
  return t ? static_cast<int>(*t) : 0;
}

// These ranges rest on the numbers of the DataType values; renumbering that enum means changing
// both functions, or limits are checked and rounded as the wrong kind.
bool IsInteger(int t) { return t >= 1 && t <= 8; }
bool IsFloat(int t) { return t == 11 || t == 12; }

// The name is the stored spelling, which can differ in case from the one that was asked for.
struct PropertyRow {
  std::string name;
  int type = 0;
};

// With any_case both sides are compared in lower case, which lets CreateAlarm accept any spelling
// and pick up the stored one. Updating and loading ask for the exact name, since the alarm row
// already has it. A missing row becomes kErrPropNotFound; other database errors are passed on.
Result<PropertyRow> ReadProperty(sql::Tx& tx, uint64_t thing, const std::string& prop,
                                 bool any_case) {
  std::string stmt = "SELECT " + Q(tx, "name") + ", " + Q(tx, "type") +
                     " FROM properties WHERE thing_id = ? AND " +
                     (any_case ? "LOWER(" + Q(tx, "name") + ") = ?" : Q(tx, "name") + " = ?");
  auto row = tx.QueryOne(stmt, {thing, any_case ? utils::ToLower(prop) : prop});
  if (!row) {
    if (row.error().Is(sql::kErrNotFound)) return Fail(kErrPropNotFound);
    return Fail(row.error());
  }
  return PropertyRow{(*row)["name"].Text(), DataTypeOf((*row)["type"].Text())};
}

// A missing thing is reported with the database's own error, not turned into one of the store's
// errors.
Result<ThingInfo> ReadThing(sql::Tx& tx, uint64_t id) {
  auto row = tx.QueryOne(
      "SELECT id, " + Q(tx, "name") + ", title, description, tenant_id FROM things WHERE id = ?",
      {id});
  if (!row) return Fail(row.error());
  return ThingInfo{(*row)["id"].Uint(), (*row)["name"].Text(), (*row)["title"].Text(),
                   (*row)["description"].Text(), (*row)["tenant_id"].Uint()};
}

// Counts rows; a failed count counts as none.
bool Exists(sql::Tx& tx, const std::string& stmt, const sql::Params& params) {
  auto row = tx.QueryOne(stmt, params);
  return row && row->size() > 0 && row->at(0).Int() > 0;
}

// Matches the limit against the property's type and rewrites the operator to its canonical name,
// so ">=" is stored as "GE". Numbers take all six operators, strings and booleans just EQ and NE.
// The value is tested before the operator, so with both wrong the type error is the one returned.
// The alarm is changed in place.
Status TestLimit(models::Alarm& alarm, int type) {
  auto& limit = alarm.Limits;
  auto op = OperatorTypeFromString(limit.Operator);
  if (IsInteger(type) || IsFloat(type)) {
    if (!limit.Value || !limit.Value->has_number_value()) return Fail(kErrWrongPropertyType);
    if (!op) return Fail(kErrWrongOperator);
    limit.Operator = OperatorTypeName(*op);
    if (limit.DeadbandValue) {
      // The order matters: the first call sets the deadband from the entered value, the second
      // rounds that result. Either failure is reported as a parse error.
      if (!CalculateDeadband(alarm) || !RoundValuesBasedOnType(alarm, type)) {
        return Fail(kErrDeadbandParseError);
      }
    }
    return Ok();
  }
  bool text = type == static_cast<int>(DataType::kString);
  bool flag = type == static_cast<int>(DataType::kBoolean);
  // Properties of another type, and those whose type name is unknown, cannot have an alarm with a
  // limit.
  if (!text && !flag) return Fail(kErrWrongPropertyType);
  if (!limit.Value || (text && !limit.Value->has_string_value()) ||
      (flag && !limit.Value->has_bool_value())) {
    return Fail(kErrWrongPropertyType);
  }
  if (!op || (*op != OperatorType::kEQ && *op != OperatorType::kNE)) {
    return Fail(kErrWrongOperator);
  }
  limit.Operator = OperatorTypeName(*op);
  return Ok();
}

// A history row together with the user's name from the join, which is empty when the row has no
// user.
struct HistoryRow {
  models::AlarmHistory row;
  std::string user;
};

// A left join, because rows written by the engine have no user and an inner join would drop them.
// The text ends in a blank so that a WHERE clause can follow directly.
std::string HistorySelect(const sql::Tx& tx) {
  return "SELECT alarm_histories.*, users." + Q(tx, "name") +
         " AS user_name FROM alarm_histories LEFT JOIN users ON users.id = "
         "alarm_histories.user_id ";
}

Result<std::vector<HistoryRow>> ReadHistory(sql::Tx& tx, const std::string& where,
                                            const sql::Params& params) {
  auto rows = tx.Query(HistorySelect(tx) + where, params);
  if (!rows) return Fail(rows.error());
  std::vector<HistoryRow> out;
  for (const auto& r : *rows) {
    out.push_back({models::AlarmHistory::M().FromRow(r), r["user_name"].OptText().value_or("")});
  }
  return out;
}

// The alarms the history selection names; kErrNotFound for a missing thing, property or alarm.
Result<std::vector<uint64_t>> SelectAlarms(sql::Tx& tx, uint64_t thing, const std::string& prop,
                                           const std::string& level) {
  std::string where;
  sql::Params params;
  if (thing != 0) {
    if (!Exists(tx, "SELECT COUNT(*) FROM things WHERE id = ?", {thing})) return Fail(kErrNotFound);
    where = " WHERE thing_id = ?";
    params.push_back(thing);
    if (!prop.empty()) {
      if (!Exists(tx, "SELECT COUNT(*) FROM properties WHERE LOWER(" + Q(tx, "name") + ") = ?",
                  {prop})) {
        return Fail(kErrNotFound);
      }
      where += " AND LOWER(property_name) = ?";
      params.push_back(prop);
      if (!level.empty()) {
        if (!Exists(tx,
                    "SELECT COUNT(*) FROM alarms WHERE thing_id = ? AND LOWER(property_name) = ? "
                    "AND " +
                        Q(tx, "level") + " = ?",
                    {thing, prop, level})) {
          return Fail(kErrNotFound);
        }
        where += " AND " + Q(tx, "level") + " = ?";
        params.push_back(level);
      }
    }
  }
  std::vector<uint64_t> ids;
  // The conditions and their parameters were added in the same order, which the placeholders
  // depend on. Sorting by id fixes the order in which LoadAlarmHistory lists the alarms.
  auto rows = tx.Query("SELECT id FROM alarms" + where + " ORDER BY id", params);
  if (rows) {
    for (const auto& r : *rows) ids.push_back(r["id"].Uint());
  }
  return ids;
}

}  // namespace

// The order of the tests decides. An acknowledgement is stored as enabled and without a value
// text, so it would pass for an enabling if it were not tested first. After that an empty text
// means a user's row, enabling or disabling, and a filled one the engine's.
RowKind KindOf(const models::AlarmHistory& row) {
  if (row.Acknowledged) return RowKind::kAcknowledged;
  if (row.ValueString.empty()) return row.Enabled ? RowKind::kEnabled : RowKind::kDisabled;
  return row.Activated ? RowKind::kActivated : RowKind::kDeactivated;
}

// Sets the working deadband from DeadbandValue and the limit value, so both must be in place. A
// number is taken as it is; a text is read as a percentage of the limit. Without a DeadbandValue
// nothing changes, whatever the alarm's type.
Status CalculateDeadband(models::Alarm& alarm) {
  auto& limit = alarm.Limits;
  if (!limit.DeadbandValue) return Ok();
  if (alarm.Type == kTypeNoValue) return Fail(kErrNoValueDeadband);
  if (alarm.Type == kTypeAverage) return Fail(kErrAverageDeadband);
  const auto& d = *limit.DeadbandValue;
  if (d.has_number_value()) {
    limit.Deadband = d.number_value();
    return Ok();
  }
  if (!d.has_string_value()) return Ok();
  const std::string& t = d.string_value();
  if (!IsAtLeastNumber(t) || t == "0%" || t == "0 %") return Fail(kErrDeadbandParseError);
  size_t b = 0, e = t.size();
  while (b < e && t[b] == '%') ++b;
  while (e > b && t[e - 1] == '%') --e;
  while (b < e && t[b] == ' ') ++b;
  while (e > b && t[e - 1] == ' ') --e;
  std::string number = t.substr(b, e - b);
  char* end = nullptr;
  float pct = std::strtof(number.c_str(), &end);
  // The whole text has to be used up; an empty one is tested apart, because there strtof stops at
  // the end without having read a number.
  if (number.empty() || end != number.c_str() + number.size()) {
    return Fail(kErrDeadbandParseError);
  }
  float value = limit.Value && limit.Value->has_number_value()
                    ? static_cast<float>(limit.Value->number_value())
                    : 0.0f;
  // A limit of 80 with "2.5%" gives 80 / 100 * 2.5 = 2. The product is taken in float, so its last
  // digits can be off; callers round it afterwards by the property's type.
  limit.Deadband = static_cast<double>(value / 100.0f * pct);
  return Ok();
}

// Whole numbers for integer properties, hundredths for float ones: 2.5 becomes 3 and 2.456 becomes
// 2.46. Without a DeadbandValue it succeeds for every type, so alarms on strings and booleans
// pass; with one, a type that is not numeric fails.
Status RoundValuesBasedOnType(models::Alarm& alarm, int type) {
  auto& limit = alarm.Limits;
  if (!limit.DeadbandValue) return Ok();
  if (IsInteger(type)) {
    limit.Deadband = std::round(limit.Deadband);
  } else if (IsFloat(type)) {
    limit.Deadband = std::round(limit.Deadband / 0.01) * 0.01;
  } else {
    return Fail(kErrWrongPropertyType);
  }
  return Ok();
}

// Fills in the caller's alarm as well as the table: on success it carries the new id, the stored
// property name and the encoded limit texts. After a failure its type, operator and deadband may
// already have been changed, so callers must go by the result.
Result<ThingInfo> AlarmDatabase::CreateAlarm(uint64_t thing, const std::string& prop,
                                             models::Alarm& alarm) {
  // An empty or unknown type counts as "standard". This comes before the next test, which asks for
  // an observe time from the other two types.
  if (alarm.Type != kTypeAverage && alarm.Type != kTypeNoValue) alarm.Type = kTypeStandard;
  if (alarm.Type != kTypeStandard && alarm.Limits.ObserveTime == 0) {
    return Fail(kErrAttributesMissing);
  }
  if (!utils::MatchString(utils::RExpLevel(), alarm.Level)) return Fail(kErrAttributesMissing);
  ThingInfo info;
  auto st = db_->Transaction([&](sql::Tx& tx) -> Status {
    auto property = ReadProperty(tx, thing, prop, true);
    if (!property) return Fail(property.error());
    // A "novalue" alarm has no limit, so the property may be of any type, even one that TestLimit
    // would refuse.
    if (alarm.Type != kTypeNoValue) VEYRA_TRY(TestLimit(alarm, property->type));
    // The insert works on a copy, so the caller's alarm gets its id and property name only after
    // the row is written and the thing has been read.
    models::Alarm row = alarm;
    row.ID = 0;
    row.ThingID = thing;
    // The stored name, so that the row refers to the property it watches.
    row.PropertyName = property->name;
    VEYRA_TRY(sql::Create(tx, row));
    auto t = ReadThing(tx, thing);
    if (!t) return Fail(t.error());
    info = std::move(*t);
    alarm.ID = row.ID;
    alarm.ThingID = thing;
    alarm.PropertyName = row.PropertyName;
    alarm.Limits.ValueString = row.Limits.ValueString;
    alarm.Limits.DeadbandString = row.Limits.DeadbandString;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return info;
}

Status AlarmDatabase::UpdateAlarm(models::Alarm& alarm) {
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    // Looks for the exact name, which works because CreateAlarm stored the property's own
    // spelling.
    auto property = ReadProperty(tx, alarm.ThingID, alarm.PropertyName, false);
    if (!property) return Fail(property.error());
    if (!RoundValuesBasedOnType(alarm, property->type)) return Fail(kErrDeadbandParseError);
    auto& limit = alarm.Limits;
    // The columns hold encoded texts, so they are made anew from the current values. The deadband
    // text is emptied when there is no limit value, as in a "novalue" alarm.
    limit.ValueString = limit.Value ? database::models::EncodeValue(limit.Value) : "";
    limit.DeadbandString = limit.Value && limit.DeadbandValue
                               ? database::models::EncodeValue(limit.DeadbandValue)
                               : "";
    // Only the listed columns are written. The activation counter is not among them, so an update
    // does not overwrite what UpdateActivationCounter stored; the rounded deadband is missing too,
    // since LoadAll works it out from deadband_string.
    auto changed = sql::Update(tx, alarm,
                               {"severity", "title", "description", "type", "operator",
                                "observe_time", "value_string", "deadband_string"});
    if (!changed) return Fail(changed.error());
    return Ok();
  });
}

Status AlarmDatabase::DeleteAlarm(uint64_t id) {
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    // The result is tested for failure alone, so deleting an id that has no row still succeeds.
    auto n = sql::Delete<models::Alarm>(tx, "id = ?", {id});
    if (!n) return Fail(n.error());
    return Ok();
  });
}

// An empty property name limits the check to the thing. The two cases fail differently, with
// kErrNotFound for the thing and kErrPropNotFound for the property.
Status AlarmDatabase::CheckIfExists(uint64_t thing, const std::string& prop) {
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    if (!Exists(tx, "SELECT COUNT(*) FROM things WHERE id = ?", {thing})) return Fail(kErrNotFound);
    if (!prop.empty() && !Exists(tx,
                                 "SELECT COUNT(*) FROM properties WHERE thing_id = ? AND LOWER(" +
                                     Q(tx, "name") + ") = ?",
                                 {thing, utils::ToLower(prop)})) {
      return Fail(kErrPropNotFound);
    }
    return Ok();
  });
}

// Leaves the value text empty, which marks the row as an enabling or a disabling for KindOf. A
// user of 0 stores no user, and the history then shows an empty name.
Status AlarmDatabase::PersistAlarmHistory(uint64_t alarm, bool enabled, uint64_t cycle,
                                          uint64_t user) {
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    models::AlarmHistory row;
    row.AlarmID = alarm;
    row.Enabled = enabled;
    if (user != 0) row.UserID = user;
    row.Timestamp = utils::UnixMilli();
    row.Cycle = cycle;
    return sql::Create(tx, row);
  });
}

// Writes the start of a cycle with activated set, or its end without it. The enabled flag has no
// part in telling these two apart, since the value text is filled in both.
Status AlarmDatabase::PersistAlarmActivation(uint64_t alarm, bool enabled, bool activated,
                                             uint64_t cycle, const std::string& value) {
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    models::AlarmHistory row;
    row.AlarmID = alarm;
    row.Enabled = enabled;
    row.Activated = activated;
    // Never empty: the value text is what tells the engine's rows from the users'.
    row.ValueString = value.empty() ? "-" : value;
    row.Timestamp = utils::UnixMilli();
    row.Cycle = cycle;
    return sql::Create(tx, row);
  });
}

// The lookup and the insert share a transaction, and the row's flags match what KindOf tests
// first.
Status AlarmDatabase::PersistAlarmHistoryAcknowledgement(uint64_t alarm, uint64_t cycle,
                                                         uint64_t user) {
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    auto rows = sql::Find<models::AlarmHistory>(
        tx, "alarm_id = ? AND " + Q(tx, "cycle") + " = ? AND (acknowledged = ? OR activated = ?)",
        {alarm, cycle, true, true});
    if (!rows) return Fail(rows.error());
    // One row that is not an acknowledgement is the cycle's activation, still waiting. Once
    // acknowledged, the cycle has two matching rows and a second call fails; a cycle that was not
    // activated has none and fails with the same error.
    if (rows->size() != 1 || (*rows)[0].Acknowledged) return Fail(kErrAlarmAlreadyAcknowledged);
    models::AlarmHistory row;
    row.AlarmID = alarm;
    row.Enabled = true;
    row.Acknowledged = true;
    if (user != 0) row.UserID = user;
    row.Timestamp = utils::UnixMilli();
    row.Cycle = cycle;
    return sql::Create(tx, row);
  });
}

Status AlarmDatabase::UpdateActivationCounter(uint64_t alarm, uint64_t activations) {
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    // Stores the total handed in instead of adding to the column, so the caller keeps the count.
    auto n = tx.Exec("UPDATE alarms SET activations = ? WHERE id = ?", {activations, alarm});
    if (!n) return Fail(n.error());
    return Ok();
  });
}

// Folds the rows of each alarm into periods from enabling to disabling, with activations inside
// them. One period and one cycle are open at a time. The rows come sorted by cycle first, so an
// acknowledgement written after the next activation still lands in its own cycle; within a cycle
// time decides. For example, the rows enabled, activated, deactivated, disabled give one period
// with one activation.
Result<std::vector<AlarmHistory>> AlarmDatabase::LoadAlarmHistory(uint64_t thing,
                                                                  const std::string& prop,
                                                                  const std::string& level) {
  return InTransaction<std::vector<AlarmHistory>>(
      *db_, [&](sql::Tx& tx) -> Result<std::vector<AlarmHistory>> {
        std::vector<AlarmHistory> out;
        auto ids = SelectAlarms(tx, thing, prop, level);
        if (!ids) return Fail(ids.error());
        for (uint64_t id : *ids) {
          auto rows = ReadHistory(tx,
                                  "WHERE alarm_histories.alarm_id = ? ORDER BY alarm_histories." +
                                      Q(tx, "cycle") + ", alarm_histories." + Q(tx, "timestamp"),
                                  {id});
          // A failed read leaves this alarm out of the answer and goes on with the next.
          if (!rows) continue;
          std::optional<AlarmHistory> period;
          std::optional<AlarmActivationHistory> cycle;
          auto close_cycle = [&] {
            // Needs an open period. A cycle without an activation is dropped here, as it would
            // show an activation at time 0.
            if (cycle && cycle->Activated != 0) period->Activations.push_back(std::move(*cycle));
            cycle.reset();
          };
          for (const auto& [row, user] : *rows) {
            // Whatever row comes first opens the period, so a history that does not begin with an
            // enabling still appears, with Enabled at 0.
            if (!period) period = AlarmHistory{id, 0, 0, {}};
            RowKind kind = KindOf(row);
            if (kind == RowKind::kEnabled && period->Enabled == 0) {
              period->Enabled = row.Timestamp;
              continue;
            }
            if (kind == RowKind::kDisabled && period->Enabled != 0) {
              period->Disabled = row.Timestamp;
              close_cycle();
              out.push_back(std::move(*period));
              // Moving out of an optional leaves it engaged, so without the reset the next row
              // would be added to an emptied period.
              period.reset();
              continue;
            }
            // A new cycle number ends the collected cycle even if no deactivation was seen for it.
            if (cycle && cycle->Cycle != row.Cycle) {
              period->Activations.push_back(std::move(*cycle));
              cycle.reset();
            }
            if (!cycle) {
              cycle = AlarmActivationHistory{};
              cycle->Cycle = row.Cycle;
              // Read once, when the cycle's first row turns up. Cycle numbers repeat between
              // alarms, so the runs are narrowed to the reactions of this alarm. If the read
              // fails, the cycle is shown without reactions.
              auto runs = sql::Find<models::ReactionExecutionHistory>(
                  tx,
                  Q(tx, "cycle") +
                      " = ? AND reaction_id IN (SELECT id FROM reactions WHERE alarm_id = ?)",
                  {row.Cycle, id});
              if (runs) {
                // Puts the runs in order of time; runs with the same timestamp keep the order in
                // which they were read.
                std::stable_sort(runs->begin(), runs->end(), [](const auto& a, const auto& b) {
                  return a.Timestamp < b.Timestamp;
                });
                for (const auto& run : *runs) {
                  cycle->Reactions.push_back(
                      {run.ReactionID.value_or(0), run.IntervalCount, run.Timestamp});
                }
              }
            }
            switch (kind) {
              case RowKind::kActivated:
                cycle->Activated = row.Timestamp;
                cycle->ActivationValue = row.ValueString;
                break;
              case RowKind::kDeactivated:
                cycle->Deactivated = row.Timestamp;
                cycle->DeactivationValue = row.ValueString;
                break;
              case RowKind::kAcknowledged:
                cycle->Acknowledged = row.Timestamp;
                cycle->AcknowledgedBy = user;
                break;
              // A repeated enabling, or a disabling without an enabling before it, gets here and
              // sets nothing.
              default:
                break;
            }
          }
          // Rows that end without a disabling leave a period open; it is listed with Disabled at
          // 0, along with the cycle in progress.
          if (period) {
            if (cycle) period->Activations.push_back(std::move(*cycle));
            out.push_back(std::move(*period));
          }
        }
        return out;
      });
}

// Lists the same rows one by one, mixed across the selected alarms in order of time; the id
// settles rows with equal timestamps.
Result<std::vector<AlarmFlatHistory>> AlarmDatabase::LoadFlatHistoryList(uint64_t thing,
                                                                         const std::string& prop,
                                                                         const std::string& level) {
  return InTransaction<std::vector<AlarmFlatHistory>>(
      *db_, [&](sql::Tx& tx) -> Result<std::vector<AlarmFlatHistory>> {
        std::vector<AlarmFlatHistory> out;
        auto ids = SelectAlarms(tx, thing, prop, level);
        if (!ids) return Fail(ids.error());
        // Returns before the list is built, since SQL has no valid form for an IN with no entries.
        if (ids->empty()) return out;
        auto in = sql::InList(ids->size());
        if (!in) return Fail(in.error());
        sql::Params params(ids->begin(), ids->end());
        auto rows =
            ReadHistory(tx,
                        "WHERE alarm_histories.alarm_id IN " + *in + " ORDER BY alarm_histories." +
                            Q(tx, "timestamp") + ", alarm_histories.id",
                        params);
        if (!rows) return out;
        // Indexed by the number that KindOf returns, so the order must follow RowKind.
        static const char* const kOperations[] = {"enabled", "disabled", "activated", "deactivated",
                                                  "acknowledged"};
        for (const auto& [row, user] : *rows) {
          out.push_back({row.AlarmID.value_or(0), kOperations[static_cast<int>(KindOf(row))],
                         row.Timestamp, row.ValueString, user, row.Cycle});
        }
        return out;
      });
}

// Meant for a start, before new cycles are written: it gives each cycle with more activations than
// ends one closing row. A cycle that was activated and acknowledged has opened 1 and ended 0 and
// is closed; one with a deactivation has 1 and 1 and is skipped. The new row counts as an end
// itself, so running this again adds nothing.
Status AlarmDatabase::CloseOpenCycles(const std::map<uint64_t, bool>& enabled) {
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    // Rows of activations, and rows that end a cycle: deactivations (a value text) and
    // disablings (none, not enabled). Acknowledgements and enablings end nothing.
    auto rows =
        tx.Query("SELECT alarm_id, " + Q(tx, "cycle") +
                     ", COUNT(CASE WHEN activated = ? THEN 1 END) AS opened, "
                     "COUNT(CASE WHEN activated = ? AND acknowledged = ? AND (enabled = ? OR "
                     "value_string <> '') THEN 1 END) AS ended FROM alarm_histories GROUP BY "
                     "alarm_id, " +
                     Q(tx, "cycle"),
                 {true, false, false, false});
    if (!rows) return Fail(rows.error());
    for (const auto& r : *rows) {
      if (r["opened"].Int() <= r["ended"].Int()) continue;
      const uint64_t alarm = r["alarm_id"].Uint();
      auto state = enabled.find(alarm);
      models::AlarmHistory row;
      row.AlarmID = alarm;
      // An alarm that is not in the map counts as disabled. The flag does not decide whether the
      // row ends the cycle, because the value text does that.
      row.Enabled = state != enabled.end() && state->second;
      // Has to be a text that is not empty, or KindOf would read the row as an enabling or a
      // disabling.
      row.ValueString = kRestartedText;
      row.Timestamp = utils::UnixMilli();
      row.Cycle = r["cycle"].Uint();
      VEYRA_TRY(sql::Create(tx, row));
    }
    return Ok();
  });
}

// Gives the last stored value of the properties that alarms watch. EXISTS returns a property once
// even when several alarms watch it, which a join would repeat.
Result<std::vector<StoredValue>> AlarmDatabase::LoadStoredValues() {
  return InTransaction<std::vector<StoredValue>>(
      *db_, [&](sql::Tx& tx) -> Result<std::vector<StoredValue>> {
        auto rows =
            tx.Query("SELECT p.thing_id, p." + Q(tx, "name") + " AS pname, p." + Q(tx, "value") +
                         " AS pvalue, p.last_received_time FROM properties p WHERE "
                         "EXISTS (SELECT 1 FROM alarms a WHERE a.thing_id = p.thing_id "
                         "AND a.property_name = p." +
                         Q(tx, "name") + ")",
                     {});
        if (!rows) return Fail(rows.error());
        std::vector<StoredValue> out;
        for (const auto& r : *rows) {
          auto value = database::models::DecodeValue(r["pvalue"].OptText().value_or(""));
          // Skips properties whose text cannot be decoded as well as those without a value, so one
          // bad row does not stop the load.
          if (!value || !*value) continue;
          out.push_back({r["thing_id"].Uint(),
                         r["pname"].Text(),
                         {r["last_received_time"].OptInt().value_or(0), std::move(**value)}});
        }
        return out;
      });
}

// Rebuilds the alarms with their things, reactions and working deadbands. Alarms and reactions are
// read in one query each and matched in memory by alarm id; a database failure in any of these
// reads fails the whole load.
Result<std::vector<LoadedAlarm>> AlarmDatabase::LoadAll() {
  return InTransaction<std::vector<LoadedAlarm>>(
      *db_, [&](sql::Tx& tx) -> Result<std::vector<LoadedAlarm>> {
        std::vector<LoadedAlarm> out;
        auto alarms = sql::Find<models::Alarm>(tx);
        if (!alarms) return Fail(alarms.error());
        auto reactions = sql::Find<models::Reaction>(tx);
        if (!reactions) return Fail(reactions.error());
        std::map<uint64_t, std::map<uint64_t, models::Reaction>> by_alarm;
        // Both keys are read before the assignment moves the reaction's contents, so using r on
        // both sides is sound.
        for (auto& r : *reactions) by_alarm[r.AlarmID][r.ID] = std::move(r);
        std::map<uint64_t, ThingInfo> things;
        for (auto& a : *alarms) {
          LoadedAlarm loaded;
          // Several alarms can share a thing, so its row is read once and then copied from the
          // map.
          if (!things.count(a.ThingID)) {
            auto t = ReadThing(tx, a.ThingID);
            if (!t) return Fail(t.error());
            things[a.ThingID] = std::move(*t);
          }
          loaded.thing = things[a.ThingID];
          // An alarm without reactions gets an empty map, because the lookup creates the missing
          // entry.
          loaded.reactions = std::move(by_alarm[a.ID]);
          // The working deadband is made anew from the stored value. A value that cannot be used
          // fails the whole load, unlike the rounding below.
          VEYRA_TRY(CalculateDeadband(a));
          // If the property cannot be read, the alarm is still loaded, with its deadband left
          // unrounded.
          if (auto property = ReadProperty(tx, a.ThingID, a.PropertyName, false)) {
            (void)RoundValuesBasedOnType(a, property->type);  // a failure keeps the deadband
          }
          // Comes last, since the steps above still read the alarm's id, thing and property name.
          loaded.alarm = std::move(a);
          out.push_back(std::move(loaded));
        }
        return out;
      });
}

}  // namespace veyra::module::alarming::persistence
