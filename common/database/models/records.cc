/*
 * Maps things, agents, alarms, reactions, web apps and workflows to their tables and converts the
 * parts that do not fit a column directly. Hooks before a save turn alarm limits and reaction
 * configurations into text columns, and the hooks after a load rebuild them. A reaction
 * configuration has two JSON forms: the stored one, Base64 text written and read by
 * EncodeReactionConfig and DecodeReactionConfig, and the one of incoming documents, read by
 * ReactionFromJson and ReactionTemplateFromJson. The incoming readers work on a copy and replace
 * the caller's record only when the whole document was accepted.
 */
#include "common/database/models/records.h"

#include <array>
#include <cctype>

#include "common/database/models/encoding.h"
#include "common/database/models/table_helpers.h"
#include "platform/base/duration.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"

namespace veyra::database::models {

namespace {

using namespace table;

// The position is the state number kept in agents.status: 0 is UNKNOWN, 1 is UNASSIGNED and 18 is
// NOT_FOUND. New names belong at the end, since inserting one in the middle would change the
// meaning of the rows already stored.
constexpr std::array<const char*, 19> kAgentStates = {
    "UNKNOWN",        "UNASSIGNED",     "ASSIGNED",       "CONNECTED", "DISCONNECTED",
    "INSTALLING",     "DOWNLOADING",    "DECOMPRESSING",  "INSTALLED", "STARTING",
    "STARTED",        "STOPPING",       "STOPPED",        "DELETED",   "STREAMING",
    "INSTALL_FAILED", "STARTUP_FAILED", "PROCESS_EXITED", "NOT_FOUND"};

// JSON kept in a column is written without HTML escapes: '<', '>' and '&' stay one byte each.
template <typename J>
std::string StoredJson(const J& value) {
  return json::Write(value, {.escape_html = false});
}

// Writes a missing value as null and not as "", so that ReadOpt can tell the two apart when the
// document is read back.
nlohmann::json OptText(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

// Lenient on purpose of reading stored documents: a missing key, null or a value of another type
// all clear `out` without an error. ReadText is the strict counterpart for incoming JSON.
void ReadOpt(const nlohmann::json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) {
    out = it->get<std::string>();
  } else {
    out.reset();
  }
}

}  // namespace

// --- things -----------------------------------------------------------------------------------

const Model<PropertyAttributes>& PropertyAttributes::M() {
  // The foreign key spans thing_id and property_name together, matching the two-part key of
  // properties. Deleting a thing therefore cascades to its properties and from there to these
  // rows.
  static const Model<PropertyAttributes> m(
      "property_attributes",
      {Bind(&PropertyAttributes::ThingID, U64("thing_id").Pk()),
       Bind(&PropertyAttributes::PropertyName, Str("property_name", 100).Pk()),
       Bind(&PropertyAttributes::Name, Str("name", 100).Pk()),
       Bind(&PropertyAttributes::Value, Text("value"))},
      {},
      {Fk("fk_properties_attributes", {"thing_id", "property_name"}, "properties",
          {"thing_id", "name"}, kRestrict, kCascade)});
  return m;
}

// A property is identified by its thing and its name, so two things may each have one called
// "temperature". The value, the intended value and both limits are kept as text columns, whatever
// the property's type is.
const Model<Properties>& Properties::M() {
  static const Model<Properties> m(
      "properties",
      {Bind(&Properties::ThingID, U64("thing_id").Pk()),
       Bind(&Properties::Name, Str("name", 100).Pk()), Bind(&Properties::Title, Str("title", 100)),
       Bind(&Properties::Description, Str("description", 1000)),
       Bind(&Properties::Unit, Str("unit", 100)), Bind(&Properties::ReadOnly, Bool("read_only")),
       Bind(&Properties::Type, StrAuto("type").NotNull()), Bind(&Properties::Value, Text("value")),
       Bind(&Properties::ValueIntent, Text("value_intent")),
       Bind(&Properties::Minimum, Text("minimum")), Bind(&Properties::Maximum, Text("maximum")),
       Bind(&Properties::LastMeasurementTime, I64("last_measurement_time")),
       Bind(&Properties::LastReceivedTime, I64("last_received_time"))},
      {}, {Fk("fk_things_properties", {"thing_id"}, "things", {"id"}, kRestrict, kCascade)});
  return m;
}

// These attributes hang on the thing itself; those of a single property are in
// property_attributes.
const Model<ThingAttributes>& ThingAttributes::M() {
  static const Model<ThingAttributes> m(
      "thing_attributes",
      {Bind(&ThingAttributes::ThingID, U64("thing_id").Pk()),
       Bind(&ThingAttributes::Name, Str("name", 100).Pk()),
       Bind(&ThingAttributes::Value, Text("value"))},
      {}, {Fk("fk_things_attributes", {"thing_id"}, "things", {"id"}, kRestrict, kCascade)});
  return m;
}

// The key has three parts, so an item id needs to be unique only within one action of one thing.
// Status and request time are required, while completion time, input and output are not marked
// NotNull.
const Model<ActionItems>& ActionItems::M() {
  static const Model<ActionItems> m(
      "action_items",
      {Bind(&ActionItems::ThingID, U64("thing_id").Pk()),
       Bind(&ActionItems::ActionName, Str("action_name", 100).Pk()),
       Bind(&ActionItems::ItemID, Str("item_id", 100).Pk()),
       Bind(&ActionItems::Status, Str("status", 100).NotNull()),
       Bind(&ActionItems::RequestTime, I64("request_time").NotNull()),
       Bind(&ActionItems::CompletionTime, I64("completion_time")),
       Bind(&ActionItems::Input, Text("input")), Bind(&ActionItems::Output, Text("output"))},
      {},
      {Fk("fk_actions_items", {"thing_id", "action_name"}, "actions", {"thing_id", "name"},
          kRestrict, kCascade)});
  return m;
}

// The pair of thing_id and name is what action_items refers to; changing the key here affects that
// foreign key as well.
const Model<Actions>& Actions::M() {
  static const Model<Actions> m(
      "actions",
      {Bind(&Actions::ThingID, U64("thing_id").Pk()), Bind(&Actions::Name, Str("name", 100).Pk()),
       Bind(&Actions::Title, Str("title", 100)),
       Bind(&Actions::Description, Str("description", 1000)), Bind(&Actions::Input, Text("input")),
       Bind(&Actions::Output, Text("output"))},
      {}, {Fk("fk_things_actions", {"thing_id"}, "things", {"id"}, kRestrict, kCascade)});
  return m;
}

// Built like action_items: the item id counts within one event of one thing, and deleting the
// event takes its items along.
const Model<EventItems>& EventItems::M() {
  static const Model<EventItems> m(
      "event_items",
      {Bind(&EventItems::ThingID, U64("thing_id").Pk()),
       Bind(&EventItems::EventName, Str("event_name", 100).Pk()),
       Bind(&EventItems::ItemID, Str("item_id", 100).Pk()), Bind(&EventItems::Data, Text("data")),
       Bind(&EventItems::Timestamp, I64("timestamp").NotNull())},
      {},
      {Fk("fk_events_items", {"thing_id", "event_name"}, "events", {"thing_id", "name"}, kRestrict,
          kCascade)});
  return m;
}

// The limits and multiple_of are text columns, as in properties, and the pair of thing_id and name
// is the target of event_items.
const Model<Events>& Events::M() {
  static const Model<Events> m(
      "events",
      {Bind(&Events::ThingID, U64("thing_id").Pk()), Bind(&Events::Name, Str("name", 100).Pk()),
       Bind(&Events::Title, Str("title", 100)),
       Bind(&Events::Description, Str("description", 1000)),
       Bind(&Events::ContextType, Str("context_type", 100)), Bind(&Events::Type, Str("type", 100)),
       Bind(&Events::Unit, Str("unit", 100)), Bind(&Events::Minimum, Text("minimum")),
       Bind(&Events::Maximum, Text("maximum")), Bind(&Events::MultipleOf, Text("multiple_of"))},
      {}, {Fk("fk_things_events", {"thing_id"}, "things", {"id"}, kRestrict, kCascade)});
  return m;
}

// Deleting an agent sets agent_id to null and keeps the thing, which is why that column must not
// be NotNull. The name is indexed together with the tenant and carries no Unique mark of its own.
const Model<Things>& Things::M() {
  static const Model<Things> m(
      "things",
      {Bind(&Things::ID, U64("id").Pk().AutoIncrement()),
       Bind(&Things::Name, Str("name", 100).NotNull()),
       Bind(&Things::ThingTypes, Str("thing_types", 255).NotNull()),
       Bind(&Things::Version, U64("version")), Bind(&Things::Title, Str("title", 100)),
       Bind(&Things::Description, Str("description", 1000)),
       Bind(&Things::AgentID, U64("agent_id")),
       Bind(&Things::TenantID, U64("tenant_id").NotNull())},
      {{"idx_tenant_thing", {"tenant_id", "name"}, true}},
      {Fk("fk_agents_things", {"agent_id"}, "agents", {"id"}, kRestrict, kSetNull),
       TenantFk("things")});
  return m;
}

// --- agents -----------------------------------------------------------------------------------

std::string AgentStateName(StateType state) {
  // The range check has to come before the cast to size_t, which would turn a negative state into
  // a huge index. State 18 gives "NOT_FOUND"; 19 and -1 give an empty string.
  if (state < 0 || state >= static_cast<StateType>(kAgentStates.size())) return "";
  return kAgentStates[static_cast<size_t>(state)];
}

// The name in lower case, so state 5 becomes "installing". A number outside the table becomes an
// empty text, not null.
nlohmann::json StateTypeToJson(StateType state) {
  std::string name = AgentStateName(state);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Accepts the names in any letter case. Anything else, including an unknown name or a JSON number,
// becomes 0, so the caller cannot tell a bad value from "unknown".
StateType StateTypeFromJson(const nlohmann::json& value) {
  if (!value.is_string()) return 0;
  std::string upper = value.get<std::string>();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (size_t i = 0; i < kAgentStates.size(); ++i) {
    if (upper == kAgentStates[i]) return static_cast<StateType>(i);
  }
  return 0;
}

// The id is a text supplied by the writer, not a generated number as in most of the other tables
// here.
const Model<Controllers>& Controllers::M() {
  static const Model<Controllers> m("controllers",
                                    {Bind(&Controllers::ID, Str("id", 100).Pk()),
                                     Bind(&Controllers::TenantID, U64("tenant_id").NotNull())},
                                    {}, {TenantFk("controllers")});
  return m;
}

// The token has an index of its own, separate from that of tenant and name, so an agent can be
// found by token without knowing its tenant. Status defaults to 1, which is UNASSIGNED in
// kAgentStates. Deleting a controller sets controller_id to null and keeps the agent.
const Model<Agents>& Agents::M() {
  static const Model<Agents> m(
      "agents",
      {Bind(&Agents::ID, U64("id").Pk().AutoIncrement()),
       Bind(&Agents::Name, Str("name", 100).NotNull()),
       Bind(&Agents::Token, Str("token", 100).NotNull()),
       Bind(&Agents::Type, Str("type", 100).NotNull()),
       Bind(&Agents::Description, Str("description", 1000)),
       Bind(&Agents::ControllerID, StrAuto("controller_id").DefaultNull()),
       Bind(&Agents::State, &AgentState::Status, I32("status").DefaultNumber(1)),
       Bind(&Agents::State, &AgentState::Reason, Str("reason", 1000)),
       Bind(&Agents::SecretKey, Str("secret_key", 64)), Bind(&Agents::Title, Str("title", 100)),
       Bind(&Agents::Config, Text("config")),
       Bind(&Agents::Enabled, Bool("enabled").DefaultBool(true)),
       Bind(&Agents::DenyThing, Bool("deny_thing").DefaultBool(false)),
       Bind(&Agents::TenantID, U64("tenant_id").NotNull())},
      {{"idx_agents_token", {"token"}, true}, {"idx_tenant_agent", {"tenant_id", "name"}, true}},
      {Fk("fk_agents_controller", {"controller_id"}, "controllers", {"id"}, kRestrict, kSetNull),
       TenantFk("agents")});
  return m;
}

// The order of the assignments decides who wins. The default for "debug" goes in first, so the
// stored Config may override it; "token" and "id" go in last, so Config cannot. For agent 4, a
// Config of {"debug":true,"id":"9"} gives debug true and id "4".
nlohmann::json Agents::GetConfig() const {
  nlohmann::json out = nlohmann::json::object();
  out["debug"] = false;
  auto parsed = json::Parse(Config);
  // Text that does not parse, or JSON that is no object, is skipped without an error; the result
  // then holds just debug, token and id.
  if (!parsed.is_discarded() && parsed.is_object()) {
    for (auto it = parsed.begin(); it != parsed.end(); ++it) out[it.key()] = it.value();
  }
  out["token"] = Token;
  // Written as decimal text, not as a JSON number, so readers must expect a string.
  out["id"] = std::to_string(ID);
  return out;
}

// --- alarms -----------------------------------------------------------------------------------

const Model<Alarm>& Alarm::M() {
  // The index covers thing, property and level, so alarms on one property are told apart by level.
  // Deleting the thing or the property deletes the alarm, while deleting its author only empties
  // author_id. The members of Limits are stored as columns of this table.
  static const Model<Alarm> m(
      "alarms",
      {Bind(&Alarm::ID, U64("id").Pk().AutoIncrement()), Bind(&Alarm::ThingID, U64("thing_id")),
       Bind(&Alarm::PropertyName, Str("property_name", 100)),
       Bind(&Alarm::Level, Str("level", 100).NotNull()),
       Bind(&Alarm::Severity, Str("severity", 100).NotNull()),
       Bind(&Alarm::Title, Str("title", 100).NotNull()),
       Bind(&Alarm::Description, Str("description", 1000)), Bind(&Alarm::Type, Str("type", 100)),
       Bind(&Alarm::Limits, &Limit::ValueString, Text("value_string")),
       Bind(&Alarm::Limits, &Limit::Operator, Str("operator", 10)),
       Bind(&Alarm::Limits, &Limit::DeadbandString, Text("deadband_string")),
       Bind(&Alarm::Limits, &Limit::ObserveTime, U64("observe_time")),
       Bind(&Alarm::Activations, U64("activations")), Bind(&Alarm::AuthorID, U64("author_id"))},
      {{"ui_triggers_level", {"thing_id", "property_name", "level"}, true}},
      {Fk("fk_alarms_author", {"author_id"}, "users", {"id"}, kNone, kSetNull),
       Fk("fk_alarms_thing", {"thing_id"}, "things", {"id"}, kCascade, kCascade),
       Fk("fk_alarms_property", {"thing_id", "property_name"}, "properties", {"thing_id", "name"},
          kCascade, kCascade)});
  return m;
}

// Turns the decoded limit values into their text columns. Without a Value both texts stay as they
// are, even if a deadband is set, so a record that carries only the stored texts keeps them.
Status Alarm::BeforeSave() {
  if (!Limits.Value) return Ok();
  Limits.ValueString = EncodeValue(Limits.Value);
  // Without a deadband value the earlier text is kept and not cleared.
  if (Limits.DeadbandValue) Limits.DeadbandString = EncodeValue(Limits.DeadbandValue);
  return Ok();
}

// Decodes both texts and stops at the first error. If the deadband fails, Limits.Value has already
// been replaced, so a record whose load failed should not be used.
Status Alarm::AfterLoad() {
  auto v = DecodeValue(Limits.ValueString);
  if (!v) return Fail(v.error());
  Limits.Value = std::move(*v);
  auto d = DecodeValue(Limits.DeadbandString);
  if (!d) return Fail(d.error());
  Limits.DeadbandValue = std::move(*d);
  return Ok();
}

// Builds {"kind": ..., "fields": {...}} and encodes it as Base64. No configuration at all still
// gives a non-empty text, because {"kind": null} is written; a configuration without data is an
// error.
Result<std::string> EncodeReactionConfig(const std::optional<ReactionConfig>& config) {
  // ordered_json keeps the keys in the order of insertion, whereas the plain json type would sort
  // them. The same configuration thus gives the same text each time, with "kind" in front.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (!config) {
    doc["kind"] = nullptr;
  } else if (const auto* e = std::get_if<EmailReactionConfig>(&config->data)) {
    doc["kind"] = "EmailReactionConfig";
    // The field names here are part of the stored format and must match those in
    // DecodeReactionConfig. A name changed on one side would read back as a missing value, without
    // an error.
    doc["fields"] = {{"Subject", OptText(e->Subject)},
                     {"Message", OptText(e->Message)},
                     {"Address", OptText(e->Address)},
                     {"CC", OptText(e->CC)},
                     {"BCC", OptText(e->BCC)}};
  } else if (const auto* h = std::get_if<WebHookReactionConfig>(&config->data)) {
    doc["kind"] = "WebHookReactionConfig";
    doc["fields"] = {{"Url", OptText(h->Url)},
                     {"HttpMethod", OptText(h->HttpMethod)},
                     {"Content", OptText(h->Content)},
                     {"Header",
                      {{"Authorization", OptText(h->Header.Authorization)},
                       {"ContentType", OptText(h->Header.ContentType)},
                       {"UserAgent", OptText(h->Header.UserAgent)}}}};
  } else {
    // Reached when the variant holds neither of the two record types. Reaction::BeforeSave filters
    // out this case before it calls.
    return Fail("reaction configuration of kind \"" + config->kind + "\" holds no data");
  }
  return Base64Encode(StoredJson(doc));
}

// Reverses EncodeReactionConfig. An empty result means that no configuration was stored, which
// differs from a failure.
Result<std::optional<ReactionConfig>> DecodeReactionConfig(std::string_view stored) {
  std::string text = Base64DecodeLenient(stored);
  // Empty text is an error here, so a caller for whom an empty column is normal has to test for it
  // first, as Reaction::AfterLoad does.
  if (text.empty()) return Fail("unexpected EOF");
  auto doc = json::Parse(text);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("kind")) {
    return Fail("reaction configuration cannot be decoded");
  }
  const auto& kind = doc["kind"];
  // The counterpart of writing {"kind": null}: success with nothing inside.
  if (kind.is_null()) return std::optional<ReactionConfig>();
  // Without "fields" an empty object stands in, and all members of the configuration come out
  // unset. One branch is a temporary, so the expression yields a copy, and the const reference
  // keeps it alive to the end of the function.
  const auto& f = doc.contains("fields") ? doc["fields"] : nlohmann::json::object();
  if (kind == "EmailReactionConfig") {
    EmailReactionConfig e;
    ReadOpt(f, "Subject", e.Subject);
    ReadOpt(f, "Message", e.Message);
    ReadOpt(f, "Address", e.Address);
    ReadOpt(f, "CC", e.CC);
    ReadOpt(f, "BCC", e.BCC);
    // The stored document names the record type, but in memory the kind is the short word that is
    // also used in the Type column.
    return std::optional<ReactionConfig>(ReactionConfig{"email", e});
  }
  if (kind == "WebHookReactionConfig") {
    WebHookReactionConfig h;
    ReadOpt(f, "Url", h.Url);
    ReadOpt(f, "HttpMethod", h.HttpMethod);
    ReadOpt(f, "Content", h.Content);
    // A missing header is treated like missing fields: its three values stay unset.
    const auto& hd = f.contains("Header") ? f["Header"] : nlohmann::json::object();
    ReadOpt(hd, "Authorization", h.Header.Authorization);
    ReadOpt(hd, "ContentType", h.Header.ContentType);
    ReadOpt(hd, "UserAgent", h.Header.UserAgent);
    return std::optional<ReactionConfig>(ReactionConfig{"hook", h});
  }
  return Fail("reaction configuration of unknown kind");
}

// Reactions go with their alarm through the cascade. The link to a template takes no action, so
// the database refuses to delete a template that a reaction still uses.
const Model<Reaction>& Reaction::M() {
  static const Model<Reaction> m(
      "reactions",
      {Bind(&Reaction::ID, U64("id").Pk().AutoIncrement()),
       Bind(&Reaction::Title, Str("title", 100).NotNull()),
       Bind(&Reaction::Description, Str("description", 1000)),
       Bind(&Reaction::Type, Str("type", 255)),
       Bind(&Reaction::ConfigString, Text("config_string")),
       Bind(&Reaction::AlarmID, U64("alarm_id")),
       Bind(&Reaction::Intervals, &Interval::InitialString, Str("initial_string", 100)),
       Bind(&Reaction::Intervals, &Interval::Repeat, Str("repeat", 100)),
       Bind(&Reaction::TemplateID, U64("template_id"))},
      {},
      {Fk("fk_alarms_reactions", {"alarm_id"}, "alarms", {"id"}, kNone, kCascade),
       Fk("fk_reactions_template", {"template_id"}, "reaction_templates", {"id"}, kNone,
          FkAction::kNoAction)});
  return m;
}

// Three cases are kept apart. A kind without data leaves the column empty, since the Type column
// is enough to restore it; no configuration is stored as an encoded null kind; a filled one is
// encoded in full.
Status Reaction::BeforeSave() {
  if (Config && !Config->HasData()) {
    ConfigString.clear();
  } else {
    auto enc = EncodeReactionConfig(Config);
    if (!enc) return Fail(enc.error());
    ConfigString = std::move(*enc);
  }
  // With an empty list InitialString is left alone, because ReactionFromJson has already set it to
  // "null" or "[]" and that difference would be lost here.
  if (HasInterval && !Intervals.Initial.empty()) {
    Intervals.InitialString = StoredJson(nlohmann::json(Intervals.Initial));
  }
  return Ok();
}

// The reverse of BeforeSave. An empty column with type "hook" or "email" becomes that kind without
// data, and with any other type no configuration.
Status Reaction::AfterLoad() {
  if (!ConfigString.empty()) {
    auto dec = DecodeReactionConfig(ConfigString);
    if (!dec) return Fail(dec.error());
    Config = std::move(*dec);
  } else if (Type == "hook") {
    Config = ReactionConfig{"hook", std::monostate{}};
  } else if (Type == "email") {
    Config = ReactionConfig{"email", std::monostate{}};
  } else {
    Config.reset();
  }
  // Not a column: the flag is derived from whether either interval column holds a value.
  HasInterval = Intervals.InitialString.has_value() || Intervals.Repeat.has_value();
  // Needed when the record is loaded a second time, as the loop below appends.
  Intervals.Initial.clear();
  if (Intervals.InitialString) {
    auto list = json::Parse(*Intervals.InitialString);
    // JSON null is accepted next to an array, because ReactionFromJson stores "null" when no
    // initial list was given. It leaves Initial empty.
    if (list.is_discarded() || !(list.is_array() || list.is_null())) {
      return Fail("reaction interval is no JSON array");
    }
    if (list.is_array()) {
      for (const auto& e : list) {
        if (!e.is_string()) return Fail("reaction interval is no JSON array of texts");
        Intervals.Initial.push_back(e.get<std::string>());
      }
    }
  }
  return Ok();
}

namespace {

// A missing key or null clears `out` and succeeds; any other non-text is an error. The number 5
// gives "json: cannot unmarshal number into a text field".
Status ReadText(const nlohmann::json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    out.reset();
    return Ok();
  }
  if (!it->is_string()) {
    return Fail(std::string("json: cannot unmarshal ") + it->type_name() + " into a text field");
  }
  out = it->get<std::string>();
  return Ok();
}

// The configuration record of `type` from its JSON; an absent one is the kind without data.
Result<std::optional<ReactionConfig>> ConfigFromJson(const std::string& type,
                                                     const nlohmann::json& doc) {
  // For any other type a "config" in the document is ignored, not rejected.
  if (type != "hook" && type != "email") return std::optional<ReactionConfig>();
  auto it = doc.find("config");
  if (it == doc.end() || it->is_null()) {
    return std::optional<ReactionConfig>(ReactionConfig{type, std::monostate{}});
  }
  if (!it->is_object()) return Fail("json: cannot unmarshal config: not an object");
  const auto& c = *it;
  if (type == "email") {
    EmailReactionConfig e;
    // The first element is spelled std::pair so that the type of the whole list can be deduced;
    // the others may then be bare braces. `field` is a pointer, so writing through it reaches `e`
    // although the pair itself is a copy.
    for (auto [key, field] : {std::pair{"subject", &e.Subject},
                              {"message", &e.Message},
                              {"address", &e.Address},
                              {"cc", &e.CC},
                              {"bcc", &e.BCC}}) {
      if (auto s = ReadText(c, key, *field); !s) return Fail(s.error());
    }
    return std::optional<ReactionConfig>(ReactionConfig{type, e});
  }
  WebHookReactionConfig h;
  for (auto [key, field] :
       {std::pair{"url", &h.Url}, {"http_method", &h.HttpMethod}, {"content", &h.Content}}) {
    if (auto s = ReadText(c, key, *field); !s) return Fail(s.error());
  }
  // The header may be missing or null, which leaves its three values unset, but any other
  // non-object is an error.
  if (auto hd = c.find("header"); hd != c.end() && !hd->is_null()) {
    if (!hd->is_object()) return Fail("json: cannot unmarshal header: not an object");
    for (auto [key, field] : {std::pair{"authorization", &h.Header.Authorization},
                              {"content_type", &h.Header.ContentType},
                              {"user_agent", &h.Header.UserAgent}}) {
      if (auto s = ReadText(*hd, key, *field); !s) return Fail(s.error());
    }
  }
  return std::optional<ReactionConfig>(ReactionConfig{type, h});
}

// Rejects JSON that is valid but no object, such as an array. The parameter `json` hides the
// namespace of the same name, hence the fully qualified call.
Result<nlohmann::json> ParseObject(std::string_view json) {
  auto doc = ::veyra::json::Parse(json);
  if (doc.is_discarded()) return Fail("invalid character in JSON input");
  if (!doc.is_object()) return Fail("json: cannot unmarshal into an object");
  return doc;
}

// A missing key or null leaves `out` as it was. Only a non-negative whole number is accepted: -1,
// 1.5 and "7" are all errors.
template <typename T>
Status ReadNumber(const nlohmann::json& doc, const char* key, T& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Ok();
  if (!it->is_number_unsigned()) {
    return Fail(std::string("json: cannot unmarshal ") + key + " into an unsigned number");
  }
  out = it->get<T>();
  return Ok();
}

// Differs from ReadText for a missing key or null: the old text stays and is not cleared. An empty
// string in the document does overwrite it.
Status ReadPlain(const nlohmann::json& doc, const char* key, std::string& out) {
  std::optional<std::string> v;
  VEYRA_TRY(ReadText(doc, key, v));
  if (v) out = *v;
  return Ok();
}

}  // namespace

// Applies a JSON document on top of an existing reaction. Id, title, description, alarm, interval
// and type keep their old values when the document lacks them; the template link and the
// configuration do not.
Status ReactionFromJson(std::string_view json, Reaction& reaction) {
  auto doc = ParseObject(json);
  if (!doc) return Fail(doc.error());
  // All changes go to this copy, so an error anywhere below leaves the caller's record untouched.
  Reaction r = reaction;
  // Starts at 0 and not at the old value: a missing, null or zero template_id therefore removes
  // the link to the template.
  uint64_t template_id = 0;
  VEYRA_TRY(ReadNumber(*doc, "id", r.ID));
  VEYRA_TRY(ReadPlain(*doc, "title", r.Title));
  VEYRA_TRY(ReadPlain(*doc, "description", r.Description));
  VEYRA_TRY(ReadNumber(*doc, "alarm_id", r.AlarmID));
  VEYRA_TRY(ReadNumber(*doc, "template_id", template_id));
  r.TemplateID = template_id ? std::optional<uint64_t>(template_id) : std::nullopt;
  // An interval object replaces the old interval as a whole. If it has just "repeat", an earlier
  // initial list is gone.
  if (auto it = doc->find("interval"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return Fail("json: cannot unmarshal interval: not an object");
    Interval iv;
    // Stays null when no "initial" is given, which is stored as "null"; an empty array is stored
    // as "[]".
    nlohmann::json list = nullptr;
    if (auto init = it->find("initial"); init != it->end() && !init->is_null()) {
      if (!init->is_array()) return Fail("json: cannot unmarshal initial: not an array");
      list = nlohmann::json::array();
      for (const auto& e : *init) {
        if (!e.is_string()) return Fail("json: cannot unmarshal initial: not a text");
        // The duration is parsed only to reject bad text; what gets stored is the text as it was
        // written.
        if (auto d = ParseDuration(e.get<std::string>()); !d) return Fail(d.error());
        iv.Initial.push_back(e.get<std::string>());
        list.push_back(e);
      }
    }
    std::string repeat;
    VEYRA_TRY(ReadPlain(*it, "repeat", repeat));
    if (!repeat.empty()) {
      if (auto d = ParseDuration(repeat); !d) return Fail(d.error());
    }
    // Set even when the document has no "repeat"; it is then an empty text and not an unset value.
    iv.Repeat = repeat;
    iv.InitialString = StoredJson(list);
    r.Intervals = std::move(iv);
    r.HasInterval = true;
  }
  // Must come before the configuration, because ConfigFromJson chooses the expected fields by
  // type. Without "type" in the document the reaction's present type decides.
  VEYRA_TRY(ReadPlain(*doc, "type", r.Type));
  // Rebuilt on each call: a document without "config" turns an existing email configuration into
  // the email kind without data.
  auto cfg = ConfigFromJson(r.Type, *doc);
  if (!cfg) return Fail(cfg.error());
  r.Config = std::move(*cfg);
  reaction = std::move(r);
  return Ok();
}

// Follows the same rules as ReactionFromJson for the fields they share. The tenant is not read
// from the document, so TenantID keeps what the caller set.
Status ReactionTemplateFromJson(std::string_view json, ReactionTemplate& tmpl) {
  auto doc = ParseObject(json);
  if (!doc) return Fail(doc.error());
  ReactionTemplate t = tmpl;
  VEYRA_TRY(ReadNumber(*doc, "id", t.ID));
  VEYRA_TRY(ReadPlain(*doc, "title", t.Title));
  VEYRA_TRY(ReadPlain(*doc, "description", t.Description));
  VEYRA_TRY(ReadPlain(*doc, "type", t.Type));
  auto cfg = ConfigFromJson(t.Type, *doc);
  if (!cfg) return Fail(cfg.error());
  t.Config = std::move(*cfg);
  tmpl = std::move(t);
  return Ok();
}

// Here tenant_id is a plain column without a foreign key or NotNull, unlike in most tables that
// carry a tenant.
const Model<ReactionTemplate>& ReactionTemplate::M() {
  static const Model<ReactionTemplate> m(
      "reaction_templates", {Bind(&ReactionTemplate::ID, U64("id").Pk().AutoIncrement()),
                             Bind(&ReactionTemplate::Title, Str("title", 100).NotNull()),
                             Bind(&ReactionTemplate::Description, Str("description", 1000)),
                             Bind(&ReactionTemplate::Type, Str("type", 255)),
                             Bind(&ReactionTemplate::ConfigString, Text("config_string")),
                             Bind(&ReactionTemplate::TenantID, U64("tenant_id"))});
  return m;
}

// Has no special case for a kind without data, so such a template fails to save with the error
// from EncodeReactionConfig. No configuration at all is fine and is stored as a null kind.
Status ReactionTemplate::BeforeSave() {
  auto enc = EncodeReactionConfig(Config);
  if (!enc) return Fail(enc.error());
  ConfigString = std::move(*enc);
  return Ok();
}

// An empty column is an error here; there is no fallback to Type as in Reaction::AfterLoad.
Status ReactionTemplate::AfterLoad() {
  auto dec = DecodeReactionConfig(ConfigString);
  if (!dec) return Fail(dec.error());
  Config = std::move(*dec);
  return Ok();
}

// Entries are deleted with their alarm but outlive the user: when that user is deleted, user_id
// becomes null and the entry stays.
const Model<AlarmHistory>& AlarmHistory::M() {
  static const Model<AlarmHistory> m(
      "alarm_histories",
      {Bind(&AlarmHistory::ID, U64("id").Pk().AutoIncrement()),
       Bind(&AlarmHistory::AlarmID, U64("alarm_id")), Bind(&AlarmHistory::Enabled, Bool("enabled")),
       Bind(&AlarmHistory::Activated, Bool("activated")),
       Bind(&AlarmHistory::Acknowledged, Bool("acknowledged")),
       Bind(&AlarmHistory::ValueString, Str("value_string", 1000)),
       Bind(&AlarmHistory::UserID, U64("user_id")),
       Bind(&AlarmHistory::Timestamp, I64("timestamp")), Bind(&AlarmHistory::Cycle, U64("cycle"))},
      {},
      {Fk("fk_alarm_histories_alarm", {"alarm_id"}, "alarms", {"id"}, kNone, kCascade),
       Fk("fk_alarm_histories_user", {"user_id"}, "users", {"id"}, kNone, kSetNull)});
  return m;
}

// At the end of a chain of cascades: deleting an alarm deletes its reactions, and that deletes
// these entries.
const Model<ReactionExecutionHistory>& ReactionExecutionHistory::M() {
  static const Model<ReactionExecutionHistory> m(
      "reaction_execution_histories",
      {Bind(&ReactionExecutionHistory::ID, U64("id").Pk().AutoIncrement()),
       Bind(&ReactionExecutionHistory::ReactionID, U64("reaction_id")),
       Bind(&ReactionExecutionHistory::IntervalCount, U16("interval_count")),
       Bind(&ReactionExecutionHistory::Timestamp, I64("timestamp")),
       Bind(&ReactionExecutionHistory::Cycle, U64("cycle")),
       Bind(&ReactionExecutionHistory::Error, StrAuto("error"))},
      {},
      {Fk("fk_reaction_execution_histories_reaction", {"reaction_id"}, "reactions", {"id"}, kNone,
          kCascade)});
  return m;
}

// --- operator apps ----------------------------------------------------------------------------

const veyra::sql::Model<WebApps>& WebApps::M() {
  // The members of AppModel are columns of this table, so the model text is part of the app's own
  // row. The app version and model_version are separate numbers, and both start at 1 by default.
  static const veyra::sql::Model<WebApps> m(
      "web_apps",
      {Bind(&WebApps::ID, U64("id").Pk().AutoIncrement()),
       Bind(&WebApps::UUID, Str("uuid", 100).NotNull()),
       Bind(&WebApps::Name, Str("name", 100).NotNull()), Bind(&WebApps::Title, Str("title", 100)),
       Bind(&WebApps::Description, Str("description", 1000)),
       Bind(&WebApps::Version, U64("version").NotNull().DefaultNumber(1)),
       Bind(&WebApps::LatestRelease, U64("latest_release")),
       Bind(&WebApps::LastRelease, U64("last_release")),
       Bind(&WebApps::HasDevRelease, Bool("has_dev_release")),
       Bind(&WebApps::DevReleaseCount, U64("dev_release_count").DefaultNumber(0)),
       Bind(&WebApps::AppModel, &WebAppsModel::Model, Text("model").NotNull()),
       Bind(&WebApps::AppModel, &WebAppsModel::ModelVersion,
            U64("model_version").NotNull().DefaultNumber(1)),
       Bind(&WebApps::AppModel, &WebAppsModel::Valid, Bool("valid")),
       Bind(&WebApps::AppModel, &WebAppsModel::FromTemplate, Bool("from_template")),
       Bind(&WebApps::TenantID, U64("tenant_id").NotNull())},
      {{"idx_tenant_webapps", {"tenant_id", "name"}, true}}, {TenantFk("web_apps")});
  return m;
}

// The rows belong to a web app and are deleted with it. The id is generated over the whole table
// and does not restart for each app.
const veyra::sql::Model<WebAppsResources>& WebAppsResources::M() {
  static const veyra::sql::Model<WebAppsResources> m(
      "web_apps_resources",
      {Bind(&WebAppsResources::ID, U64("id").Pk().AutoIncrement()),
       Bind(&WebAppsResources::WebAppsID, U64("web_apps_id").NotNull()),
       Bind(&WebAppsResources::Used, Bool("used")),
       Bind(&WebAppsResources::Title, Str("title", 100)),
       Bind(&WebAppsResources::MimeType, Str("mime_type", 100)),
       Bind(&WebAppsResources::Length, U64("length")),
       Bind(&WebAppsResources::Version, U64("version").NotNull().DefaultNumber(1)),
       Bind(&WebAppsResources::OldIDFromTemplate, U64("old_id_from_template").DefaultNull())},
      {}, {Fk("fk_web_apps_resources", {"web_apps_id"}, "web_apps", {"id"}, kRestrict, kCascade)});
  return m;
}

// The version is part of the key together with the app, so two apps can both have a release 1, but
// one app cannot have it twice.
const veyra::sql::Model<WebAppsReleases>& WebAppsReleases::M() {
  static const veyra::sql::Model<WebAppsReleases> m(
      "web_apps_releases",
      {Bind(&WebAppsReleases::Version, U64("version").Pk().DefaultNumber(0)),
       Bind(&WebAppsReleases::WebAppsID, U64("web_apps_id").Pk()),
       Bind(&WebAppsReleases::Name, Str("name", 100).NotNull()),
       Bind(&WebAppsReleases::Title, Str("title", 100)),
       Bind(&WebAppsReleases::Description, Str("description", 1000)),
       Bind(&WebAppsReleases::ModelVersion, U64("model_version").NotNull())},
      {}, {Fk("fk_web_apps_releases", {"web_apps_id"}, "web_apps", {"id"}, kRestrict, kCascade)});
  return m;
}

// This record has a data member called Model, which hides the class template of that name inside
// the function; the template therefore needs its full name.
const veyra::sql::Model<WebAppsTemplates>& WebAppsTemplates::M() {
  static const veyra::sql::Model<WebAppsTemplates> m(
      "web_apps_templates",
      {Bind(&WebAppsTemplates::ID, U64("id").Pk().AutoIncrement()),
       Bind(&WebAppsTemplates::Name, Str("name", 100).NotNull()),
       Bind(&WebAppsTemplates::Title, Str("title", 100)),
       Bind(&WebAppsTemplates::Description, Str("description", 1000)),
       Bind(&WebAppsTemplates::ModelVersion, U64("model_version").NotNull()),
       Bind(&WebAppsTemplates::Model, Text("model").NotNull()),
       Bind(&WebAppsTemplates::TenantID, U64("tenant_id").NotNull())},
      {{"idx_tenant_templates", {"tenant_id", "name"}, true}}, {TenantFk("web_apps_templates")});
  return m;
}

// --- scripts ----------------------------------------------------------------------------------

const Model<Workflows>& Workflows::M() {
  // Version is a text here, while web_apps counts it as a number. The author is a bare number
  // without a foreign key, so deleting that user leaves it in place. The members of Config are
  // columns of this table.
  static const Model<Workflows> m(
      "workflows",
      {Bind(&Workflows::ID, U64("id").Pk().AutoIncrement()),
       Bind(&Workflows::Name, Str("name", 100).NotNull()),
       Bind(&Workflows::Title, Str("title", 100)),
       Bind(&Workflows::Version, Str("version", 100).NotNull()),
       Bind(&Workflows::Description, Str("description", 1000)),
       Bind(&Workflows::Script, StrUnlimited("script").NotNull()),
       Bind(&Workflows::Config, &WorkflowConfig::Running, Bool("running")),
       Bind(&Workflows::Config, &WorkflowConfig::Debug, Bool("debug")),
       Bind(&Workflows::Config, &WorkflowConfig::Secret, Str("secret", 100)),
       Bind(&Workflows::Author, U64("author")),
       Bind(&Workflows::TenantID, U64("tenant_id").NotNull())},
      {{"idx_tenant_workflow", {"tenant_id", "name"}, true}}, {TenantFk("workflows")});
  return m;
}

}  // namespace veyra::database::models
