/*
 * Turns alarms, their state and their history into the JSON of the alarm routes, and an entered
 * JSON document back into an alarm record. On the way in, DecodeAlarm checks the field types,
 * evens out the case of level, type and operator, and hands on the deadband text once the limit
 * value is known. On the way out, the document functions read plain structs and take no lock; for
 * a live alarm the struct is the copy that Havoc::View makes under the alarm's lock. They build
 * ordered JSON, so members appear in the order in which the code adds them.
 */
#include "module/alarming/internal/model.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdlib>
#include <mutex>

#include "common/utils/strings.h"
#include "common/utils/value.h"
#include "platform/json/parse.h"

namespace veyra::module::alarming {

namespace {

// Both alternatives are anchored at each end, so even a partial match has to cover the whole text:
// "12", "12,5" and "99.99 %" pass, while "100%", "-1" and ".5" do not. The expression is compiled
// once, on first use, and kept for the life of the process.
const RE2& AtLeastNumber() {
  static const RE2* re =
      new RE2(R"((^[0-9]+(?:(?:\.|,)[0-9]+)?$)|(^[0-9][0-9]?(?:(?:\.|,)[0-9]{1,2})?\ ?%$))");
  return *re;
}

// Changes ASCII letters and leaves other bytes alone, so an operator written as ">=" passes
// through unchanged.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool IsPercentage(std::string_view t) { return !t.empty() && t.back() == '%'; }

// A whole text read as a double; nothing when any of it is left over.
std::optional<double> ParseDouble(const std::string& text) {
  // For an empty text strtod stops where it started, which the end check below would take for a
  // complete number of 0.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// Strips the given character from both ends but not from the middle; taking off "%" and then the
// blank turns "5 %" into "5".
std::string Trim(std::string_view s, char c) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == c) ++b;
  while (e > b && s[e - 1] == c) --e;
  return std::string(s.substr(b, e - b));
}

// A missing member and a null both read as the empty text, so callers cannot tell them from "".
// Another type, such as the number 5 for a title, is a failure.
Result<std::string> ReadText(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Fail(std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key);
  }
  return it->get<std::string>();
}

// An unset text becomes a JSON null, which keeps the member in the document.
nlohmann::ordered_json OptText(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json();
}

nlohmann::ordered_json ValueJson(const google::protobuf::Value& v) {
  return nlohmann::ordered_json(utils::FromValue(v));
}

// The config must hold a value, because it is dereferenced without a test; callers check it first.
// Data that is neither the e-mail nor the web-hook kind gives null.
nlohmann::ordered_json ConfigJson(const std::optional<models::ReactionConfig>& config) {
  using nlohmann::ordered_json;
  if (const auto* e = std::get_if<models::EmailReactionConfig>(&config->data)) {
    ordered_json out = {{"subject", OptText(e->Subject)},
                        {"message", OptText(e->Message)},
                        {"address", OptText(e->Address)}};
    // Unlike the three members above, cc and bcc are left out when unset instead of being shown as
    // null.
    if (e->CC) out["cc"] = *e->CC;
    if (e->BCC) out["bcc"] = *e->BCC;
    return out;
  }
  if (const auto* h = std::get_if<models::WebHookReactionConfig>(&config->data)) {
    ordered_json out = ordered_json::object();
    if (h->Url) out["url"] = *h->Url;
    out["http_method"] = OptText(h->HttpMethod);
    out["content"] = OptText(h->Content);
    std::optional<std::string> auth = h->Header.Authorization;
    // Keeps the stored header value out of the document. An empty or unset one is shown as it is,
    // so a reader can still see whether one is stored.
    if (auth && !auth->empty()) auth = kMaskedSecret;
    out["header"] = {{"authorization", OptText(auth)},
                     {"content_type", OptText(h->Header.ContentType)},
                     {"user_agent", OptText(h->Header.UserAgent)}};
    return out;
  }
  return nullptr;
}

}  // namespace

bool IsAtLeastNumber(std::string_view text) { return RE2::PartialMatch(text, AtLeastNumber()); }

// The table has no lower-case words; DecodeAlarm upper-cases the text beforehand, so an entered
// "gt" is looked up as "GT".
std::optional<OperatorType> OperatorTypeFromString(std::string_view text) {
  static const std::map<std::string_view, OperatorType> table = {
      {"EQ", OperatorType::kEQ}, {"=", OperatorType::kEQ},  {"==", OperatorType::kEQ},
      {"NE", OperatorType::kNE}, {"!=", OperatorType::kNE}, {"<>", OperatorType::kNE},
      {"LT", OperatorType::kLT}, {"<", OperatorType::kLT},  {"LE", OperatorType::kLE},
      {"<=", OperatorType::kLE}, {"GT", OperatorType::kGT}, {">", OperatorType::kGT},
      {"GE", OperatorType::kGE}, {">=", OperatorType::kGE}};
  auto it = table.find(text);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

const char* OperatorTypeName(OperatorType op) {
  // Indexed by the number of the enum value, so the order here must follow OperatorType.
  static const char* const names[] = {"EQ", "NE", "LT", "LE", "GT", "GE"};
  return names[static_cast<int>(op)];
}

// The cast copies the HavocView part alone, without the locks and the failure logs. The copy is
// complete before the lock is released, so its members belong to one moment. The calling thread
// must not hold `mu` already, since a shared_mutex cannot be locked again by its owner.
HavocView Havoc::View() const {
  std::shared_lock lock(mu);
  return static_cast<const HavocView&>(*this);
}

Result<models::Alarm> DecodeAlarm(std::string_view body) {
  auto doc = json::Parse(body);
  if (doc.is_discarded()) return Fail("invalid character in JSON input");
  if (!doc.is_object()) return Fail("json: cannot unmarshal into an alarm");
  models::Alarm a;
  auto level = ReadText(doc, "level");
  auto severity = ReadText(doc, "severity");
  auto title = ReadText(doc, "title");
  auto description = ReadText(doc, "description");
  auto type = ReadText(doc, "type");
  // Checked in this order, so with several bad fields the first one in the list names the error.
  for (const auto* r : {&level, &severity, &title, &description, &type}) {
    if (!*r) return Fail(r->error());
  }
  // An absent or null limit counts as an empty object, so the reads below find no members and give
  // their defaults.
  nlohmann::json limit = nlohmann::json::object();
  if (auto it = doc.find("limit"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("json: cannot unmarshal limit");
    limit = *it;
  }
  auto op = ReadText(limit, "operator");
  auto deadband = ReadText(limit, "deadband_input");
  if (!op) return Fail(op.error());
  if (!deadband) return Fail(deadband.error());
  uint64_t observe = 0;
  if (auto it = limit.find("observetime"); it != limit.end() && !it->is_null()) {
    // The parser holds -5 as signed and 1.5 as a float, so both are refused here.
    if (!it->is_number_unsigned()) return Fail("json: cannot unmarshal observetime");
    observe = it->get<uint64_t>();
  }

  a.Level = utils::ToLower(*level);
  a.Severity = *severity;
  a.Title = *title;
  a.Description = *description;
  a.Type = utils::ToLower(*type);
  a.Limits.ObserveTime = observe;
  // A "novalue" alarm compares nothing, so its operator, limit value and deadband are dropped,
  // although a wrong type in the two texts has already failed above.
  if (a.Type == kTypeNoValue) return a;

  a.Limits.Operator = Upper(*op);
  auto value = limit.find("value");
  // An absent value, a null, an array or an object ends here; the kind is matched against the
  // property's type later, in the store.
  if (value == limit.end() || !(value->is_string() || value->is_number() || value->is_boolean())) {
    return Fail(kErrWrongValueType);
  }
  a.Limits.Value = utils::ToValue(*value);
  // Has to come after the type and the limit value are set: the type can forbid a deadband, and a
  // percentage is taken of the value.
  VEYRA_TRY(AssignCorrectDeadbandValueType(a, *deadband));
  return a;
}

// Works on its own copy of the text, in which "0,5" becomes "0.5" for strtod. A percentage is kept
// as text in DeadbandValue and an absolute deadband as a number; CalculateDeadband and
// ConfigDocument tell the two apart by that kind.
Status AssignCorrectDeadbandValueType(models::Alarm& alarm, std::string t) {
  if (t.empty()) return Ok();
  for (char& c : t) {
    if (c == ',') c = '.';
  }
  if (alarm.Type == kTypeNoValue) return Fail(kErrNoValueDeadband);
  if (alarm.Type == kTypeAverage) return Fail(kErrAverageDeadband);
  if (!IsAtLeastNumber(t) || t == "0%" || t == "0 %") {
    return Fail(kErrDeadbandParseError);
  }
  auto& limit = alarm.Limits;
  if (IsPercentage(t)) {
    // With no number to take a share of, the call succeeds and leaves both deadband fields as they
    // were.
    if (!limit.Value || !limit.Value->has_number_value()) return Ok();
    auto pct = ParseDouble(Trim(Trim(t, '%'), ' '));
    if (!pct) return Fail(kErrDeadbandParseError);
    // A limit of 50 with "5%" gives 50 / 100 * 5 = 2.5, while the text "5%" is kept so that the
    // share can be worked out again on loading.
    limit.Deadband = limit.Value->number_value() / 100 * *pct;
    google::protobuf::Value v;
    v.set_string_value(t);
    limit.DeadbandValue = v;
    return Ok();
  }
  auto abs = ParseDouble(t);
  // The pattern also accepts "0" and "0.00", so this comparison is what refuses an absolute
  // deadband of zero.
  if (!abs || !(*abs > 0)) return Fail(kErrDeadbandParseError);
  limit.Deadband = *abs;
  google::protobuf::Value v;
  v.set_number_value(*abs);
  limit.DeadbandValue = v;
  return Ok();
}

Result<nlohmann::ordered_json> ConfigDocument(const HavocView& view) {
  using nlohmann::ordered_json;
  const models::Alarm& a = view.alarm;
  const auto& limit = a.Limits;
  ordered_json lim = ordered_json::object();
  if (limit.Deadband != 0) lim["deadband"] = limit.Deadband;
  if (limit.DeadbandValue) {
    const auto& d = *limit.DeadbandValue;
    if (d.has_number_value()) {
      // A number goes out as text with two decimals, 2.5 as "2.50"; a percentage goes out as the
      // text that was kept.
      lim["deadband_input"] = fmt::format("{:.2f}", d.number_value());
    } else if (d.has_string_value()) {
      if (!d.string_value().empty()) lim["deadband_input"] = d.string_value();
    } else if (d.kind_case() != google::protobuf::Value::KIND_NOT_SET && !d.has_null_value()) {
      return Fail(kErrWrongValueType);
    }
  }
  lim["observetime"] = limit.ObserveTime;
  lim["operator"] = limit.Operator;
  if (a.Type == kTypeNoValue) {
    // The member stays in the document as null, so "limit" has a "value" for this type too.
    lim["value"] = nullptr;
  } else {
    if (!limit.Value || !(limit.Value->has_string_value() || limit.Value->has_number_value() ||
                          limit.Value->has_bool_value())) {
      return Fail(kErrWrongValueType);
    }
    lim["value"] = ValueJson(*limit.Value);
  }
  ordered_json property = {
      {"name", a.PropertyName}, {"thing_id", a.ThingID}, {"thing_name", view.thing.Name}};
  if (!view.thing.Title.empty()) property["thing_title"] = view.thing.Title;
  if (!view.thing.Description.empty()) property["thing_description"] = view.thing.Description;
  ordered_json reactions = ordered_json::array();
  // The map is keyed by reaction id, which puts the reactions in ascending order of id.
  for (const auto& [id, r] : view.reactions) reactions.push_back(ReactionDocument(r));

  return ordered_json{
      {"description", a.Description},
      {"enabled", view.enabled},
      {"href", fmt::format("/alarms/config/things/{}/properties/{}/{}", a.ThingID, a.PropertyName,
                           a.Level)},
      {"id", a.ID},
      {"level", a.Level},
      {"limit", std::move(lim)},
      {"property", std::move(property)},
      {"reactions", std::move(reactions)},
      {"severity", a.Severity},
      {"title", a.Title},
      {"type", a.Type},
  };
}

nlohmann::ordered_json StatusDocument(const AlarmStatus& s) {
  nlohmann::ordered_json property = {
      {"name", s.PropertyName}, {"thing_id", s.ThingID}, {"thing_name", s.Thing.Name}};
  if (!s.Thing.Title.empty()) property["thing_title"] = s.Thing.Title;
  return {{"acknowledged", s.Acknowledged},
          {"activated", s.Activated},
          {"enabled", s.Enabled},
          {"id", s.AlarmID},
          {"level", s.Level},
          {"property", std::move(property)},
          {"severity", s.Severity},
          {"title", s.Title}};
}

// Title, description and type appear even when empty, whereas TemplateDocument leaves empty ones
// out. An id of 0 is left out in both.
nlohmann::ordered_json ReactionDocument(const models::Reaction& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (r.ID != 0) out["id"] = r.ID;
  out["title"] = r.Title;
  out["description"] = r.Description;
  out["type"] = r.Type;
  if (r.Config) out["config"] = ConfigJson(r.Config);
  out["alarm_id"] = r.AlarmID;
  // The flag alone decides whether the member appears; with both texts empty it is an empty
  // object.
  if (r.HasInterval) {
    nlohmann::ordered_json iv = nlohmann::ordered_json::object();
    if (!r.Intervals.Initial.empty()) iv["initial"] = r.Intervals.Initial;
    if (r.Intervals.Repeat && !r.Intervals.Repeat->empty()) iv["repeat"] = *r.Intervals.Repeat;
    out["interval"] = std::move(iv);
  }
  if (r.TemplateID) out["template_id"] = *r.TemplateID;
  return out;
}

nlohmann::ordered_json TemplateDocument(const models::ReactionTemplate& t) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (t.ID != 0) out["id"] = t.ID;
  if (!t.Title.empty()) out["title"] = t.Title;
  if (!t.Description.empty()) out["description"] = t.Description;
  if (!t.Type.empty()) out["type"] = t.Type;
  if (t.Config && t.Config->HasData()) out["config"] = ConfigJson(t.Config);
  return out;
}

// Times of 0 are written as they are. LoadAlarmHistory leaves 0 where it found no row, so an
// activation that is still open shows "deactivated" as 0 with an empty value.
nlohmann::ordered_json HistoryDocument(const AlarmHistory& h) {
  nlohmann::ordered_json activations = nlohmann::ordered_json::array();
  for (const auto& a : h.Activations) {
    nlohmann::ordered_json reactions = nlohmann::ordered_json::array();
    for (const auto& r : a.Reactions) {
      reactions.push_back({{"reaction_id", r.ReactionID},
                           {"reaction_counter", r.ReactionCount},
                           {"triggered", r.Triggered}});
    }
    activations.push_back({{"activated", a.Activated},
                           {"activation_value", a.ActivationValue},
                           {"deactivated", a.Deactivated},
                           {"deactivation_value", a.DeactivationValue},
                           {"acknowledged", a.Acknowledged},
                           {"acknowledged_by", a.AcknowledgedBy},
                           {"reactions", std::move(reactions)},
                           {"cycle", a.Cycle}});
  }
  return {{"alarm_id", h.AlarmID},
          {"enabled", h.Enabled},
          {"disabled", h.Disabled},
          {"activations", std::move(activations)}};
}

nlohmann::ordered_json FlatHistoryDocument(const AlarmFlatHistory& e) {
  nlohmann::ordered_json out = {
      {"alarm_id", e.AlarmID}, {"operation", e.Operation}, {"time", e.Time}};
  // Rows written for a user's action carry no value text and the engine's rows carry no user, so
  // both members depend on the kind of entry.
  if (!e.Value.empty()) out["value"] = e.Value;
  if (!e.User.empty()) out["user"] = e.User;
  out["cycle"] = e.Cycle;
  return out;
}

// The number 21.5 gives "21.500"; a null, a list or a struct gives the empty text, which
// PersistAlarmActivation would store as "-".
std::string SampleText(const google::protobuf::Value& v) {
  switch (v.kind_case()) {
    case google::protobuf::Value::kStringValue:
      return v.string_value();
    case google::protobuf::Value::kNumberValue:
      return fmt::format("{:.3f}", v.number_value());
    case google::protobuf::Value::kBoolValue:
      return v.bool_value() ? "true" : "false";
    default:
      return "";
  }
}

}  // namespace veyra::module::alarming
