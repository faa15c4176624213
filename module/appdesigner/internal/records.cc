/*
 * Turns the designer's records into JSON and back, and holds the checks that input passes on the
 * way. A decoder takes a parsed body, finds each member through Member and hands it to the helper
 * for its JSON type (TextMember, Number or Flag); the first failure ends the decoding. A member
 * that is absent or null leaves its target as it was, so the record's default stands. The encoders
 * fill an ordered JSON object, so the order of their assignments is the order of the members in
 * the output. Nothing here keeps state between calls.
 */
#include "module/appdesigner/internal/records.h"

#include <charconv>

#include "common/utils/strings.h"
#include "platform/json/parse.h"

namespace veyra::module::appdesigner {
namespace {

// Zero stands for "not set" in the fields written this way, so readers get no key instead of a 0:
// a Version of 3 gives "version": 3, a Version of 0 gives no "version" at all.
void PutIfNonZero(Json& j, const char* key, uint64_t v) {
  if (v != 0) j[key] = v;
}

// A whole number from `minimum` to kNumberLimit.
Status Number(const nlohmann::json& obj, std::string_view key, uint64_t& out,
              uint64_t minimum = 0) {
  const auto* m = Member(obj, key);
  // A missing number is no failure and leaves `out` alone. A caller that needs the number has to
  // test for the default afterwards.
  if (m == nullptr || m->is_null()) return Ok();
  if (!m->is_number()) {
    return Fail(Error::WithText(kErrPayloadInvalid,
                                "json: cannot read \"" + std::string(key) + "\" as a number"));
  }
  // The parser stores a number with a minus sign or a fraction as signed or floating. So -1 and
  // 2.0 end here and are told the range, while "2" in quotes has already failed above as no
  // number.
  if (!m->is_number_unsigned()) return Fail(OutOfRange(key, minimum));
  return InRange(key, m->get<uint64_t>(), minimum, out);
}

// Takes JSON true and false alone: 1, 0 and "true" fail instead of being converted.
Status Flag(const nlohmann::json& obj, std::string_view key, bool& out) {
  const auto* m = Member(obj, key);
  if (m == nullptr || m->is_null()) return Ok();
  if (!m->is_boolean()) {
    return Fail(Error::WithText(kErrPayloadInvalid,
                                "json: cannot read \"" + std::string(key) + "\" as a flag"));
  }
  out = m->get<bool>();
  return Ok();
}

// Decoders call this before they look up members. Member finds nothing in a value that is no
// object, so without this test a body such as [] would decode into a record of defaults.
Status Object(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(Error::WithText(kErrPayloadInvalid, "json: body is no object"));
  return Ok();
}

}  // namespace

Error OutOfRange(std::string_view key, uint64_t minimum) {
  return Error::WithText(kErrPayloadInvalid,
                         "\"" + std::string(key) + "\" must be a whole number from " +
                             std::to_string(minimum) + " to " + std::to_string(kNumberLimit));
}

// `out` is written after the test, so a refused value leaves the record unchanged. With a minimum
// of 1, both 0 and 9223372036854775808 (one above kNumberLimit) are refused.
Status InRange(std::string_view key, uint64_t value, uint64_t minimum, uint64_t& out) {
  if (value < minimum || value > kNumberLimit) return Fail(OutOfRange(key, minimum));
  out = value;
  return Ok();
}

Status TextMember(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const auto* m = Member(obj, key);
  // Null counts as absent, but an empty text is a value: it overwrites `out`.
  if (m == nullptr || m->is_null()) return Ok();
  if (!m->is_string()) {
    return Fail(Error::WithText(kErrPayloadInvalid,
                                "json: cannot read \"" + std::string(key) + "\" as text"));
  }
  out = m->get<std::string>();
  return Ok();
}

Status CheckModel(std::string_view model) {
  // The parse result is used for its verdict only and then dropped; the model itself stays text.
  // Callers that require a model must test for an empty one themselves, as UpdateModel does.
  if (model.empty() || !json::Parse(model).is_discarded()) return Ok();
  return Fail(Error::WithText(kErrPayloadInvalid, "the model is not valid JSON"));
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Comparing the lengths first spares the two conversions for keys that cannot match.
  return a.size() == b.size() && utils::ToLower(a) == utils::ToLower(b);
}

std::optional<uint64_t> ParseId(std::string_view text) {
  uint64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is no digit, so the end is compared as well:
  // "12a" parses 12 but ends early and names no id. Spaces and signs fail too, while leading zeros
  // pass, so "007" gives 7.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

Json ToJson(const AppDescriptor& a) {
  Json j;
  j["name"] = a.Name;
  j["title"] = a.Title;
  j["description"] = a.Description;
  // The model version is written even when it is 0, unlike the two release counters below it.
  j["modelSchemaVersion"] = a.ModelVersion;
  PutIfNonZero(j, "version", a.Version);
  PutIfNonZero(j, "devReleaseVersion", a.DevVersion);
  j["identifier"] = a.Identifier;
  return j;
}

Json ToJson(const ModelDescriptor& m) {
  Json j;
  j["model"] = m.Model;
  j["valid"] = m.Valid;
  j["isNewAppFromTemplate"] = m.FromTemplate;
  j["usedMediaResources"] = m.Resources;
  return j;
}

Json ToJson(const ResourceDescriptor& r) {
  Json j;
  j["id"] = r.ID;
  j["title"] = r.Title;
  j["mimeType"] = r.MimeType;
  j["size"] = r.Length;
  j["version"] = r.Version;
  // ToResourceDescriptor fills OldId just for a resource that still remembers its id in a
  // template, so the key tells clients which resources have one.
  if (!r.OldId.empty()) j["oldId"] = r.OldId;
  return j;
}

Json ToJson(const ReleaseDescriptor& r) {
  Json j;
  PutIfNonZero(j, "versionNr", r.VersionNr);
  j["versionName"] = r.VersionName;
  j["title"] = r.Title;
  j["description"] = r.Description;
  PutIfNonZero(j, "modelSchemaVersion", r.ModelVersion);
  return j;
}

Json ToJson(const QRCode& q) {
  Json c;
  c["baseUrl"] = q.Content.BaseURL;
  c["releaseType"] = q.Content.ReleaseType;
  c["identifier"] = q.Content.UUID;
  c["name"] = q.Content.Name;
  // The code for "latest" leaves both numbers at zero in GetQRCode, so neither key appears in it.
  PutIfNonZero(c, "modelSchemaVersion", q.Content.ModelVersion);
  PutIfNonZero(c, "versionNr", q.Content.VersionNr);
  c["tenant"] = q.Content.Tenant;
  Json j;
  j["qrCodeType"] = q.Type;
  j["qrSchemaVersion"] = q.Version;
  j["qrCodeContent"] = std::move(c);
  return j;
}

Json ToJson(const ReleaseBundleDescriptor& d) {
  Json j;
  j["descriptorFormat"] = d.Format;
  j["releaseType"] = d.Type;
  j["baseUrl"] = d.Url;
  // Both keys are written in every case, with null for a missing part, so a reader can rely on
  // finding them.
  j["app"] = d.App ? ToJson(*d.App) : Json(nullptr);
  j["release"] = d.Release ? ToJson(*d.Release) : Json(nullptr);
  return j;
}

Json ToJson(const TemplateDescriptor& t) {
  Json j;
  j["name"] = t.Name;
  j["title"] = t.Title;
  j["description"] = t.Description;
  PutIfNonZero(j, "modelSchemaVersion", t.ModelVersion);
  return j;
}

Json ToJson(const TemplateBundleDescriptor& d) {
  Json j;
  j["descriptorFormat"] = d.Format;
  j["name"] = d.Name;
  j["title"] = d.Title;
  j["description"] = d.Description;
  PutIfNonZero(j, "modelSchemaVersion", d.ModelVersion);
  j["usedMediaResources"] = d.Resources;
  j["valid"] = d.Valid;
  return j;
}

Json ToJson(const Version& v) {
  Json j;
  j["apiVersion"] = v.Version;
  j["baseUrl"] = v.BaseUrl;
  j["protocolUrl"] = v.ProtocolUrl;
  j["protocolPort"] = v.ProtocolPort;
  j["alarmsProtocolVersion"] = v.AlarmsProtocolVersion;
  j["propertyProtocolVersion"] = v.PropertyProtocolVersion;
  return j;
}

// The result points into `object` and is good only as long as that value lives unchanged.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  // nlohmann::json keeps its keys sorted, so "first" means first in byte order, not in the order
  // of the body: a lookup of "name" among "Name" and "NAME" gives "NAME".
  for (const auto& [k, v] : object.items()) {
    if (EqualFold(k, key)) return &v;
  }
  return nullptr;
}

namespace {

// The members a new app is made of.
Status AppMembers(const nlohmann::json& j, AppDescriptor& a) {
  // Covers AppDescriptorFromJson and AppRequestFromJson, which both start here and so need no
  // object test of their own.
  VEYRA_TRY(Object(j));
  VEYRA_TRY(TextMember(j, "name", a.Name));
  VEYRA_TRY(TextMember(j, "title", a.Title));
  VEYRA_TRY(TextMember(j, "description", a.Description));
  return Number(j, "modelSchemaVersion", a.ModelVersion);
}

}  // namespace

Result<AppDescriptor> AppDescriptorFromJson(const nlohmann::json& j) {
  AppDescriptor a;
  VEYRA_TRY(AppMembers(j, a));
  // With a minimum of 1, a body may leave the key out, which keeps 0, but may not send 0 itself.
  VEYRA_TRY(Number(j, "version", a.Version, 1));
  VEYRA_TRY(Number(j, "devReleaseVersion", a.DevVersion, 1));
  VEYRA_TRY(TextMember(j, "identifier", a.Identifier));
  return a;
}

// Type is taken as any text here; CreateApp decides which values it knows and which other members
// they require.
Result<AppRequest> AppRequestFromJson(const nlohmann::json& j) {
  AppRequest r;
  VEYRA_TRY(AppMembers(j, r.App));
  // These fields have no key of their own: they bind by their field names.
  VEYRA_TRY(TextMember(j, "Type", r.Type));
  VEYRA_TRY(TextMember(j, "Model", r.Model));
  VEYRA_TRY(TextMember(j, "Template", r.Template));
  return r;
}

Result<ModelDescriptor> ModelDescriptorFromJson(const nlohmann::json& j) {
  VEYRA_TRY(Object(j));
  ModelDescriptor m;
  VEYRA_TRY(TextMember(j, "model", m.Model));
  VEYRA_TRY(Flag(j, "valid", m.Valid));
  VEYRA_TRY(Flag(j, "isNewAppFromTemplate", m.FromTemplate));
  const auto* used = Member(j, "usedMediaResources");
  if (used != nullptr && !used->is_null()) {
    if (!used->is_array()) {
      return Fail(Error::WithText(kErrPayloadInvalid, "json: usedMediaResources is no list"));
    }
    // Resource ids are numbers: texts that name none are dropped here, so that they never reach
    // a query.
    for (const auto& item : *used) {
      std::optional<uint64_t> id;
      // Texts and numbers end up in one decimal form: 7, "7" and "007" all become "7". Negative
      // numbers, fractions and texts such as "x" set no id and are skipped without a failure.
      if (item.is_string()) id = ParseId(item.get<std::string>());
      if (item.is_number_unsigned()) id = item.get<uint64_t>();
      if (id) m.Resources.push_back(std::to_string(*id));
    }
  }
  return m;
}

Result<ReleaseRequest> ReleaseRequestFromJson(const nlohmann::json& j) {
  VEYRA_TRY(Object(j));
  ReleaseRequest r;
  VEYRA_TRY(TextMember(j, "releaseType", r.Type));
  VEYRA_TRY(TextMember(j, "versionName", r.VersionName));
  VEYRA_TRY(TextMember(j, "title", r.Title));
  VEYRA_TRY(TextMember(j, "description", r.Description));
  return r;
}

Result<std::vector<ResourceDescriptor>> ResourceDescriptorsFromJson(const nlohmann::json& j) {
  if (!j.is_array())
    return Fail(Error::WithText(kErrPayloadInvalid, "json: resource list is no list"));
  std::vector<ResourceDescriptor> out;
  // One bad item fails the whole list; no partial list is returned.
  for (const auto& item : j) {
    VEYRA_TRY(Object(item));
    ResourceDescriptor r;
    VEYRA_TRY(TextMember(item, "id", r.ID));
    VEYRA_TRY(TextMember(item, "title", r.Title));
    VEYRA_TRY(TextMember(item, "mimeType", r.MimeType));
    VEYRA_TRY(Number(item, "size", r.Length));
    VEYRA_TRY(Number(item, "version", r.Version));
    VEYRA_TRY(TextMember(item, "oldId", r.OldId));
    out.push_back(std::move(r));
  }
  return out;
}

// The uploaded bundle has no JSON form: TemplateBundle stays null here and has to be set by the
// caller.
Result<TemplateRequest> TemplateRequestFromJson(const nlohmann::json& j) {
  VEYRA_TRY(Object(j));
  TemplateRequest r;
  VEYRA_TRY(TextMember(j, "name", r.Template.Name));
  VEYRA_TRY(TextMember(j, "title", r.Template.Title));
  VEYRA_TRY(TextMember(j, "description", r.Template.Description));
  VEYRA_TRY(Number(j, "modelSchemaVersion", r.Template.ModelVersion));
  // These fields have no key of their own: they bind by their field names.
  VEYRA_TRY(TextMember(j, "Type", r.Type));
  VEYRA_TRY(TextMember(j, "AppModel", r.AppModel));
  VEYRA_TRY(TextMember(j, "AppName", r.AppName));
  return r;
}

Result<TemplateBundleDescriptor> TemplateBundleDescriptorFromJson(const nlohmann::json& j) {
  VEYRA_TRY(Object(j));
  TemplateBundleDescriptor d;
  // The record starts with Format "Template". Cleared, a descriptor without "descriptorFormat"
  // keeps an empty one and fails the format test in TemplateFromFile.
  d.Format.clear();
  VEYRA_TRY(TextMember(j, "descriptorFormat", d.Format));
  VEYRA_TRY(TextMember(j, "name", d.Name));
  VEYRA_TRY(TextMember(j, "title", d.Title));
  VEYRA_TRY(TextMember(j, "description", d.Description));
  VEYRA_TRY(Number(j, "modelSchemaVersion", d.ModelVersion));
  VEYRA_TRY(Flag(j, "valid", d.Valid));
  const auto* used = Member(j, "usedMediaResources");
  if (used != nullptr && !used->is_null()) {
    if (!used->is_array()) {
      return Fail(Error::WithText(kErrPayloadInvalid, "json: usedMediaResources is no list"));
    }
    for (const auto& item : *used) {
      // Stricter than ModelDescriptorFromJson: an item that is no text fails the descriptor. The
      // texts are kept as they are, because CreateFromTemplate compares them with the resource ids
      // of the bundle letter by letter.
      if (!item.is_string()) {
        return Fail(Error::WithText(kErrPayloadInvalid, "json: usedMediaResources holds no text"));
      }
      d.Resources.push_back(item.get<std::string>());
    }
  }
  return d;
}

}  // namespace veyra::module::appdesigner
