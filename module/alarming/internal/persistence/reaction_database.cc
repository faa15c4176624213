/*
 * Keeps reactions and reaction templates in the database and decides what may be written to them.
 * A create takes its input as the whole record, while an update treats it as a patch: inside one
 * transaction it loads the stored row, settles the type, fills the fields left out of the
 * configuration from the stored one, writes the row and reads it back. That order matters, because
 * the type decides how the configuration is read and the merge works only between configurations
 * of one kind. Template calls are bound to a tenant, either given by the caller or found through
 * the alarm's thing. Database errors for a missing row are turned into the module's own, so that
 * callers can compare them.
 */
#include "module/alarming/internal/persistence/reaction_database.h"

#include <algorithm>

#include "common/utils/clock.h"
#include "common/utils/strings.h"
#include "common/validator/validator.h"
#include "module/alarming/internal/persistence/errors.h"
#include "module/alarming/internal/persistence/transaction.h"
#include "platform/base/duration.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"
#include "platform/sql/model.h"

namespace veyra::module::alarming::persistence {

namespace {

using validator::Field;
using validator::Value;

// Shows a mail configuration to the validator as named fields with their rules. It keeps only a
// reference, so the configuration must outlive it.
struct EmailFields : validator::Record {
  const models::EmailReactionConfig& c;
  explicit EmailFields(const models::EmailReactionConfig& config) : c(config) {}
  std::vector<Field> Fields() const override {
    return {{"Subject", "required", Value::OptText(c.Subject)},
            {"Message", "required", Value::OptText(c.Message)},
            {"Address", "required;emails", Value::OptText(c.Address)},
            {"CC", "", Value::OptText(c.CC)},
            {"BCC", "", Value::OptText(c.BCC)}};
  }
};

struct HeaderFields : validator::Record {
  const models::WebHookHeader& h;
  explicit HeaderFields(const models::WebHookHeader& header) : h(header) {}
  std::vector<Field> Fields() const override {
    return {{"Authorization", "", Value::OptText(h.Authorization)},
            {"ContentType", "", Value::OptText(h.ContentType)},
            {"UserAgent", "", Value::OptText(h.UserAgent)}};
  }
};

// The header record is a member rather than a local of Fields, so it lives as long as the record
// whose field list names it.
struct HookFields : validator::Record {
  const models::WebHookReactionConfig& c;
  HeaderFields header;
  explicit HookFields(const models::WebHookReactionConfig& config)
      : c(config), header(config.Header) {}
  std::vector<Field> Fields() const override {
    return {{"Url", "required;url", Value::OptText(c.Url)},
            {"HttpMethod", "required;http_method", Value::OptText(c.HttpMethod)},
            {"Content", "", Value::OptText(c.Content)},
            {"Header", "", Value::Nested(header)}};
  }
};

// The configuration slot: empty without data, else the record of its kind.
struct ConfigSlot {
  // Owned here, but the record itself refers into the configuration given to the constructor,
  // which must stay in place while the slot is used. Null when there is no configuration or when
  // it holds neither mail nor web-hook data.
  std::unique_ptr<validator::Record> record;
  explicit ConfigSlot(const std::optional<models::ReactionConfig>& config) {
    if (!config) return;
    if (const auto* e = std::get_if<models::EmailReactionConfig>(&config->data)) {
      record = std::make_unique<EmailFields>(*e);
    } else if (const auto* h = std::get_if<models::WebHookReactionConfig>(&config->data)) {
      record = std::make_unique<HookFields>(*h);
    }
  }
  Value Get() const { return record ? Value::Ref(Value::Nested(*record)) : Value::Absent(); }
};

// A title or description that the request did not send is shown as absent, not as an empty text,
// so the rules can tell "left out" from "sent empty".
struct ReactionFields : validator::Record {
  const ReactionInput& in;
  ConfigSlot config;
  explicit ReactionFields(const ReactionInput& input) : in(input), config(input.reaction.Config) {}
  std::vector<Field> Fields() const override {
    const auto& r = in.reaction;
    return {
        {"ID", "", Value::Uint(r.ID)},
        {"Title", "required", in.has_title ? Value::Ref(Value::Text(r.Title)) : Value::Absent()},
        {"Description", "",
         in.has_description ? Value::Ref(Value::Text(r.Description)) : Value::Absent()},
        {"Type", "required", Value::Text(r.Type)},
        {"Config", "", config.Get()},
        {"AlarmId", "", Value::Uint(r.AlarmID)},
        {"Initial", "", Value::List()}};
  }
};

// Unlike a reaction, a template must bring a configuration, since it has nothing else to take
// settings from. Type carries no rule here because CreateTemplate tests it by hand and
// UpdateTemplate compares it with the stored row.
struct TemplateFields : validator::Record {
  const TemplateInput& in;
  ConfigSlot config;
  explicit TemplateFields(const TemplateInput& input) : in(input), config(input.tmpl.Config) {}
  std::vector<Field> Fields() const override {
    const auto& t = in.tmpl;
    return {
        {"ID", "", Value::Uint(t.ID)},
        {"Title", "required", in.has_title ? Value::Ref(Value::Text(t.Title)) : Value::Absent()},
        {"Description", "",
         in.has_description ? Value::Ref(Value::Text(t.Description)) : Value::Absent()},
        {"Type", "", Value::Text(t.Type)},
        {"Config", "required", config.Get()}};
  }
};

// Both flags go straight to the validator and set how strict it is: a new template is checked with
// both off, a new reaction on a template with both on.
Status Check(const validator::Record& record, bool ignore_nil, bool ignore_zero) {
  auto e = validator::Validator(ignore_nil, ignore_zero).Validate(&record);
  if (!e) return Ok();
  return Fail(Error::WithText(e->Status == 400 ? kErrInvalidData : kErrInvalidRule, e->Err));
}

bool HoldsControl(const std::optional<std::string>& s) {
  // The explicit length 3 is needed: built from the bare literal, the view would end before the
  // NUL and the search would miss that character. An absent text holds nothing and gives false.
  return s && s->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// What goes into a request line or a header as it stands must not hold a line break or NUL.
Status CheckHook(const std::optional<models::ReactionConfig>& config) {
  if (!config) return Ok();
  const auto* h = std::get_if<models::WebHookReactionConfig>(&config->data);
  if (h == nullptr) return Ok();
  // Content is not in this list: it is the body, where line breaks are ordinary.
  for (const auto* s : {&h->Url, &h->HttpMethod, &h->Header.Authorization, &h->Header.ContentType,
                        &h->Header.UserAgent}) {
    if (HoldsControl(*s)) return Fail(kErrControlCharacter);
  }
  return Ok();
}

// A masked header value sent back as it was shown stands for the stored one.
void DropMasked(std::optional<models::ReactionConfig>& config) {
  if (!config) return;
  if (auto* h = std::get_if<models::WebHookReactionConfig>(&config->data)) {
    // Resetting makes the field absent, which is what lets Merge put the stored value back. So
    // this has to run before Merge; afterwards the mask itself would already count as the new
    // value.
    if (h->Header.Authorization == kMaskedSecret) h->Header.Authorization.reset();
  }
}

// The condition of a template that the tenant of an alarm's thing owns; binds the template id
// and the alarm id.
constexpr const char* kTemplateOfAlarm =
    "id = ? AND tenant_id IN (SELECT t.tenant_id FROM alarms a JOIN things t ON t.id = a.thing_id "
    "WHERE a.id = ?)";

// A reaction may name only a template of its own tenant; another tenant's is not found.
Status ValidateTemplateType(sql::Tx& tx, uint64_t alarm, const std::optional<uint64_t>& id,
                            const std::string& type) {
  if (!id) return Ok();
  // The template id is bound first, then the alarm. If the alarm does not exist the subquery is
  // empty, so this case also ends as a template that is not found.
  auto t = sql::First<models::ReactionTemplate>(tx, kTemplateOfAlarm, {*id, alarm});
  if (!t) {
    if (t.error().Is(sql::kErrNotFound)) return Fail(kErrTemplateNotFound);
    return Fail(t.error());
  }
  // A mail reaction can not stand on a web-hook template, nor the other way round.
  if (t->Type != type) return Fail(kErrTemplateTypeChanged);
  return Ok();
}

template <typename T>
void MergeField(const std::optional<T>& source, std::optional<T>& target) {
  // Only an absent target is filled. An empty text that is present counts as set and stays, so it
  // replaces the stored value.
  if (!target && source) target = source;
}

// An empty configuration of the kind.
std::optional<models::ReactionConfig> EmptyOf(const std::string& kind) {
  if (kind == "email") return models::ReactionConfig{kind, models::EmailReactionConfig{}};
  if (kind == "hook") return models::ReactionConfig{kind, models::WebHookReactionConfig{}};
  // With an unknown kind there is no empty target, and Merge then takes over the stored
  // configuration whole.
  return std::nullopt;
}

// The configuration of `body` read as one of `type`.
template <typename R, typename Decode>
void DecodeConfigAs(const std::string& body, const std::string& type, R& record, Decode decode) {
  auto doc = json::Parse(body);
  if (!doc.is_object() || !doc.contains("config")) return;
  // The kind of a configuration follows from the type beside it, so a body sent without a type is
  // read a second time with the stored type written in. Only Config is taken from that second
  // reading; the other fields of the record stay as first decoded, and if decoding fails the
  // record is unchanged.
  doc["type"] = type;
  R typed;
  if (decode(json::Write(doc), typed)) record.Config = std::move(typed.Config);
}

Result<models::Reaction> Load(sql::Tx& tx, uint64_t id) {
  auto r = sql::First<models::Reaction>(tx, "id = ?", {id});
  if (!r) {
    if (r.error().Is(sql::kErrNotFound)) return Fail(kErrNotFound);
    return Fail(r.error());
  }
  return r;
}

// The tenant is part of the condition, so another tenant's template gives the same answer as one
// that does not exist.
Result<models::ReactionTemplate> LoadTmpl(sql::Tx& tx, uint64_t tenant, uint64_t id) {
  auto t = sql::First<models::ReactionTemplate>(tx, "id = ? AND tenant_id = ?", {id, tenant});
  if (!t) {
    if (t.error().Is(sql::kErrNotFound)) return Fail(kErrNotFound);
    return Fail(t.error());
  }
  return t;
}

}  // namespace

// Fills the gaps of `target` from `stored`, field by field; what the target has wins. With Subject
// "A" and CC "x" stored and only Subject "B" sent, the result is Subject "B" and CC "x". Without
// stored data the target is left as it is.
Status Merge(const std::optional<models::ReactionConfig>& stored,
             std::optional<models::ReactionConfig>& target) {
  if (!stored || !stored->HasData()) return Ok();
  if (!target || !target->HasData()) {
    // A target without data may still name a kind, and that must agree with the stored one before
    // the stored configuration is copied over it.
    if (target && target->kind != stored->kind) return Fail("configuration kinds differ");
    target = stored;
    return Ok();
  }
  if (const auto* s = std::get_if<models::EmailReactionConfig>(&stored->data)) {
    auto* t = std::get_if<models::EmailReactionConfig>(&target->data);
    if (t == nullptr) return Fail("configuration kinds differ");
    MergeField(s->Subject, t->Subject);
    MergeField(s->Message, t->Message);
    MergeField(s->Address, t->Address);
    MergeField(s->CC, t->CC);
    MergeField(s->BCC, t->BCC);
    return Ok();
  }
  const auto* s = std::get_if<models::WebHookReactionConfig>(&stored->data);
  auto* t = std::get_if<models::WebHookReactionConfig>(&target->data);
  // The stored data is not mail at this point, so both sides must be web-hooks; a mail target ends
  // here too.
  if (s == nullptr || t == nullptr) return Fail("configuration kinds differ");
  MergeField(s->Url, t->Url);
  MergeField(s->HttpMethod, t->HttpMethod);
  MergeField(s->Content, t->Content);
  MergeField(s->Header.Authorization, t->Header.Authorization);
  MergeField(s->Header.ContentType, t->Header.ContentType);
  MergeField(s->Header.UserAgent, t->Header.UserAgent);
  return Ok();
}

// A reaction must not make the server work on a timer faster than the floor.
Status ReactionDatabase::CheckRepeat(const models::Reaction& r) const {
  if (!r.HasInterval || !r.Intervals.Repeat || r.Intervals.Repeat->empty()) return Ok();
  auto d = ParseDuration(*r.Intervals.Repeat);
  // A text that can not be parsed gets the same answer as one that is too short. The floor itself
  // is allowed: with a floor of ten seconds, nine fails and ten passes.
  if (!d || *d < repeat_floor_) {
    return Fail(Error::WithText(kErrRepeatTooShort, "the repeat interval must be at least " +
                                                        FormatDuration(repeat_floor_)));
  }
  return Ok();
}

Result<models::Reaction> ReactionDatabase::CreateReaction(uint64_t alarm, ReactionInput input) {
  auto& r = input.reaction;
  // The alarm given by the caller replaces the one in the input, and an id in the input is
  // discarded, so a create can not aim at another alarm or an existing row.
  r.AlarmID = alarm;
  r.ID = 0;
  // A reaction on a template may leave required settings to it.
  bool on_template = r.TemplateID.value_or(0) != 0;
  VEYRA_TRY(Check(ReactionFields(input), on_template, on_template));
  VEYRA_TRY(CheckHook(r.Config));
  VEYRA_TRY(CheckRepeat(r));
  // The template test and the insert share a transaction, and a failed test leaves before anything
  // is written.
  auto st = db_->Transaction([&](sql::Tx& tx) -> Status {
    VEYRA_TRY(ValidateTemplateType(tx, alarm, r.TemplateID, r.Type));
    return sql::Create(tx, r);
  });
  if (!st) return Fail(st.error());
  return r;
}

Result<models::Reaction> ReactionDatabase::UpdateReaction(uint64_t id, ReactionInput input) {
  auto& r = input.reaction;
  r.ID = id;
  return InTransaction<models::Reaction>(*db_, [&](sql::Tx& tx) -> Result<models::Reaction> {
    auto stored = Load(tx, id);
    if (!stored) return Fail(stored.error());
    // Zero stands for an alarm id that was not sent. A reaction can not be moved to another alarm,
    // so a different id is refused.
    if (r.AlarmID == 0) r.AlarmID = stored->AlarmID;
    if (r.AlarmID != stored->AlarmID) return Fail(kErrIdChanged);
    if (r.Type.empty()) {
      r.Type = stored->Type;
      DecodeConfigAs(input.body, r.Type, r, models::ReactionFromJson);
    }
    if (r.Type != stored->Type) return Fail(kErrReactionTypeChanged);
    VEYRA_TRY(ValidateTemplateType(tx, r.AlarmID, r.TemplateID, r.Type));
    // Gives Merge a target of the right kind with every field absent, so that a request without a
    // configuration keeps all stored settings.
    if (!r.Config || !r.Config->HasData()) r.Config = EmptyOf(r.Type);
    DropMasked(r.Config);
    if (!Merge(stored->Config, r.Config)) return Fail(kErrWrongReactionConfig);
    // Runs after the merge, so a required setting that the request left out is satisfied by the
    // stored one.
    VEYRA_TRY(Check(ReactionFields(input), true, stored->TemplateID.value_or(0) != 0));
    VEYRA_TRY(CheckHook(r.Config));
    VEYRA_TRY(CheckRepeat(r));

    // Starting from the stored row keeps whatever the request did not send. The configuration
    // needs no such test below, because it has already been merged.
    models::Reaction row = *stored;
    if (input.has_title) row.Title = r.Title;
    if (input.has_description) row.Description = r.Description;
    if (r.HasInterval) {
      row.Intervals = r.Intervals;
      row.HasInterval = true;
    }
    // Leaving the template id out keeps the present template; it does not detach the reaction from
    // it.
    if (r.TemplateID) row.TemplateID = r.TemplateID;
    row.Config = r.Config;
    auto changed = sql::Update(tx, row);
    if (!changed) return Fail(changed.error());
    return Load(tx, id);
  });
}

Status ReactionDatabase::DeleteReaction(uint64_t id) {
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    // The number of deleted rows is not looked at, so deleting an id that does not exist succeeds.
    auto n = sql::Delete<models::Reaction>(tx, "id = ?", {id});
    if (!n) return Fail(n.error());
    return Ok();
  });
}

Result<models::Reaction> ReactionDatabase::LoadReaction(uint64_t id) {
  return InTransaction<models::Reaction>(*db_, [&](sql::Tx& tx) { return Load(tx, id); });
}

// Adds one history row per call. Without an outcome the error text is empty, which is how a run
// that reported no error is told from one that did.
Status ReactionDatabase::PersistReactionExecution(const models::Reaction& reaction, uint64_t cycle,
                                                  const std::optional<Error>& outcome) {
  return db_->Transaction([&](sql::Tx& tx) -> Status {
    models::ReactionExecutionHistory row;
    row.ReactionID = reaction.ID;
    row.IntervalCount = reaction.ExecutionCounter;
    row.Timestamp = utils::UnixMilli();
    row.Cycle = cycle;
    row.Error = outcome ? outcome->Text() : "";
    return sql::Create(tx, row);
  });
}

Result<std::vector<models::ReactionTemplate>> ReactionDatabase::LoadTemplates(uint64_t tenant) {
  return InTransaction<std::vector<models::ReactionTemplate>>(*db_, [&](sql::Tx& tx) {
    return sql::Find<models::ReactionTemplate>(tx, "tenant_id = ?", {tenant});
  });
}

Result<models::ReactionTemplate> ReactionDatabase::LoadTemplate(uint64_t tenant, uint64_t id) {
  return InTransaction<models::ReactionTemplate>(
      *db_, [&](sql::Tx& tx) { return LoadTmpl(tx, tenant, id); });
}

Result<models::ReactionTemplate> ReactionDatabase::LoadTemplateOfAlarm(uint64_t alarm,
                                                                       uint64_t id) {
  return InTransaction<models::ReactionTemplate>(
      *db_, [&](sql::Tx& tx) -> Result<models::ReactionTemplate> {
        // The tenant is not a parameter: it follows from the alarm's thing. Mind the order of the
        // bound values, which is the reverse of this method's parameters.
        auto t = sql::First<models::ReactionTemplate>(tx, kTemplateOfAlarm, {id, alarm});
        if (!t && t.error().Is(sql::kErrNotFound)) return Fail(kErrNotFound);
        return t;
      });
}

Result<models::ReactionTemplate> ReactionDatabase::CreateTemplate(uint64_t tenant,
                                                                  TemplateInput input) {
  auto& t = input.tmpl;
  t.TenantID = tenant;
  // An empty type is refused here as well, as there is no stored row to take it from.
  if (t.Type != "email" && t.Type != "hook") return Fail(kErrMissingType);
  VEYRA_TRY(Check(TemplateFields(input), false, false));
  VEYRA_TRY(CheckHook(t.Config));
  t.ID = 0;
  auto st = db_->Transaction([&](sql::Tx& tx) -> Status { return sql::Create(tx, t); });
  if (!st) return Fail(st.error());
  return t;
}

Result<models::ReactionTemplate> ReactionDatabase::UpdateTemplate(uint64_t tenant, uint64_t id,
                                                                  TemplateInput input) {
  auto& t = input.tmpl;
  t.ID = id;
  VEYRA_TRY(Check(TemplateFields(input), true, false));
  return InTransaction<models::ReactionTemplate>(
      *db_, [&](sql::Tx& tx) -> Result<models::ReactionTemplate> {
        auto stored = LoadTmpl(tx, tenant, id);
        if (!stored) return Fail(stored.error());
        if (t.Type.empty()) {
          t.Type = stored->Type;
          DecodeConfigAs(input.body, t.Type, t, models::ReactionTemplateFromJson);
        }
        if (t.Type != stored->Type) return Fail(kErrTemplateTypeChanged);
        // The types are equal by now, so the empty configuration has the kind that Merge expects.
        if (!t.Config || !t.Config->HasData()) t.Config = EmptyOf(stored->Type);
        DropMasked(t.Config);
        if (!Merge(stored->Config, t.Config)) return Fail(kErrWrongReactionConfig);
        // After the merge, so values that came from the stored row are tested along with the new
        // ones.
        VEYRA_TRY(CheckHook(t.Config));
        models::ReactionTemplate row = *stored;
        if (input.has_title) row.Title = t.Title;
        if (input.has_description) row.Description = t.Description;
        row.Config = t.Config;
        auto changed = sql::Update(tx, row);
        if (!changed) return Fail(changed.error());
        return LoadTmpl(tx, tenant, id);
      });
}

Status ReactionDatabase::DeleteTemplate(uint64_t tenant, uint64_t id) {
  auto st = db_->Transaction([&](sql::Tx& tx) -> Status {
    // Loading first makes a missing template, or one of another tenant, answer kErrNotFound; the
    // delete alone would just match no row and report success.
    auto stored = LoadTmpl(tx, tenant, id);
    if (!stored) return Fail(stored.error());
    auto n = sql::Delete<models::ReactionTemplate>(tx, "id = ? AND tenant_id = ?", {id, tenant});
    if (!n) return Fail(n.error());
    return Ok();
  });
  // Tested outside the transaction, so it catches the violation whether the delete or the commit
  // reports it. The text search covers errors that do not carry the dedicated identity; lowering
  // the case lets a text such as "FOREIGN KEY constraint failed" match.
  if (!st && (st.error().Is(sql::kErrForeignKeyViolation) ||
              utils::ToLower(st.error().Text()).find("foreign key") != std::string::npos)) {
    return Fail(kErrReferencedTemplate);
  }
  return st;
}

}  // namespace veyra::module::alarming::persistence
