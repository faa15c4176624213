// The alarm model: the in-memory alarm (`Havoc`) shared by the store, the engine and the routes,
// the documents the alarm routes read and write, the limit operators and the deadband.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/boot/logger/logger.h"
#include "common/database/models/records.h"
#include "platform/base/error.h"

namespace veyra::module::alarming {

namespace models = ::veyra::database::models;

// Failures of the model; the store has failures with the same texts of its own.
inline const Error kErrDeadbandParseError =
    Error::New("cannot parse deadband value. valid values: (0.00, 100.00)% or an absolute number");
inline const Error kErrAverageDeadband =
    Error::New("cannot set deadband of alarm that watches average value");
inline const Error kErrNoValueDeadband =
    Error::New("cannot set deadband of alarm that watches for not incoming values");
inline const Error kErrWrongValueType = Error::New("limit value type not supported");

inline constexpr const char* kTypeStandard = "standard";
inline constexpr const char* kTypeAverage = "average";
inline constexpr const char* kTypeNoValue = "novalue";

// What answers show in place of a stored web-hook Authorization header.
inline constexpr const char* kMaskedSecret = "********";

enum class OperatorType { kEQ = 0, kNE = 1, kLT = 2, kLE = 3, kGT = 4, kGE = 5 };

// The operator of an accepted text ("GT", ">", "==", ...; compared as given).
std::optional<OperatorType> OperatorTypeFromString(std::string_view text);
// The canonical name ("EQ", ..., "GE").
const char* OperatorTypeName(OperatorType op);

// The row of the alarm's thing that the documents show.
struct ThingInfo {
  uint64_t ID = 0;
  std::string Name;
  std::string Title;
  std::string Description;
  // The tenant that owns the thing; never changes.
  uint64_t Tenant = 0;
};

// An alarm with its state; `Havoc::View` takes a copy under the alarm's lock.
struct HavocView {
  models::Alarm alarm;
  ThingInfo thing;
  std::map<uint64_t, models::Reaction> reactions;
  bool enabled = false;
  bool triggered = false;
  bool activated = false;
  bool acknowledged = false;
};

// One stored alarm with its run-time state. The store keeps exactly one instance per alarm; the
// engine and the routes share it. `mu` guards every member, except the alarm's ID, ThingID,
// PropertyName, Level and Type, which never change once the alarm is stored and may be read
// without it.
class Havoc : public HavocView {
 public:
  mutable std::shared_mutex mu;
  // Keeps the activation rows in the order of their cycles: a new cycle is counted and its row
  // written under it, and so is the row that ends one. Taken before `mu`.
  std::mutex rows_mu;
  // The configuration or the acknowledgement changed since the supervision took the record.
  bool changed = false;
  // The log of each reaction's failed runs, by reaction id: the first is written, later ones
  // are counted into the next line let through. Outlives the supervisions, so that an alarm
  // that comes and goes does not write a line per activation.
  std::map<uint64_t, std::shared_ptr<boot::RateLimited>> failure_logs;

  HavocView View() const;
};
using HavocPtr = std::shared_ptr<Havoc>;

// The live state of one alarm.
struct AlarmStatus {
  uint64_t AlarmID = 0;
  std::string Level;
  std::string PropertyName;
  uint64_t ThingID = 0;
  ThingInfo Thing;
  std::string Severity;
  std::string Title;
  bool Enabled = false;
  bool Triggered = false;
  bool Activated = false;
  bool Acknowledged = false;
};

// One observed sample.
struct DataCounterItem {
  int64_t Timestamp = 0;
  google::protobuf::Value Value;
};

struct AlarmReactionHistory {
  uint64_t ReactionID = 0;
  uint16_t ReactionCount = 0;
  int64_t Triggered = 0;
};

struct AlarmActivationHistory {
  int64_t Activated = 0;
  std::string ActivationValue;
  int64_t Deactivated = 0;
  std::string DeactivationValue;
  int64_t Acknowledged = 0;
  std::string AcknowledgedBy;
  std::vector<AlarmReactionHistory> Reactions;
  uint64_t Cycle = 0;
};

// One period from enabling to disabling.
struct AlarmHistory {
  uint64_t AlarmID = 0;
  int64_t Enabled = 0;
  int64_t Disabled = 0;
  std::vector<AlarmActivationHistory> Activations;
};

struct AlarmFlatHistory {
  uint64_t AlarmID = 0;
  std::string Operation;
  int64_t Time = 0;
  std::string Value;
  std::string User;
  uint64_t Cycle = 0;
};

// An unsigned decimal number (point or comma), or a percentage of one or two digits with up to
// two decimals, an optional blank and "%".
bool IsAtLeastNumber(std::string_view text);

// Decodes an alarm configuration document into a fresh row record: level and type in lower
// case, operator in upper case (checked by the store), limit value and deadband. Failures: the
// model's errors, or a decoding failure of its own.
Result<models::Alarm> DecodeAlarm(std::string_view body);
// Sets Deadband and DeadbandValue of the limit from the entered text (empty: nothing).
Status AssignCorrectDeadbandValueType(models::Alarm& alarm, std::string text);

// The documents, members in their fixed orders.
Result<nlohmann::ordered_json> ConfigDocument(const HavocView& view);
nlohmann::ordered_json StatusDocument(const AlarmStatus& status);
nlohmann::ordered_json ReactionDocument(const models::Reaction& reaction);
nlohmann::ordered_json TemplateDocument(const models::ReactionTemplate& tmpl);
nlohmann::ordered_json HistoryDocument(const AlarmHistory& history);
nlohmann::ordered_json FlatHistoryDocument(const AlarmFlatHistory& entry);

// The text a sample is recorded with: a string unchanged, a number with three decimals, a bool
// as "true" or "false", the empty text for anything else.
std::string SampleText(const google::protobuf::Value& value);

}  // namespace veyra::module::alarming
