/*
 * Builds the table of technologies from files held in memory and answers look-ups on it.
 * LoadRepository groups the files by directory into a Descriptor, the registry passes that to
 * Compile, and the finished technology is stored as a shared pointer to const. Compile derives all
 * validation data from the English texts, while the texts of the other languages are kept and
 * served as they are. A shared mutex guards the map: registration takes it exclusively, look-ups
 * share it. The free functions at the end do the same look-ups on one process-wide registry, which
 * the first call loads.
 */
#include "common/dependencies/technologies/repository.h"

#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/dependencies/technologies/language.h"
#include "platform/json/pointer.h"

namespace veyra::dependencies::technologies {
namespace {

using nlohmann::json;
using veyra::json::EscapePointerToken;

// Members of a thing that are no attributes.
constexpr std::string_view kNoAttributes[] = {"id",         "href",       "name",   "@type",
                                              "links",      "title",      "events", "actions",
                                              "properties", "description"};

bool IsAttribute(std::string_view member) {
  return std::find(std::begin(kNoAttributes), std::end(kNoAttributes), member) ==
         std::end(kNoAttributes);
}

// The read-only mark of a schema: true, a Struct of the marks of its members, or none.
std::optional<google::protobuf::Value> ReadOnlyMark(const json& schema) {
  // A member schema that is no object marks nothing, so the recursion needs no check before
  // descending.
  if (!schema.is_object()) return std::nullopt;
  auto read_only = schema.find("readOnly");
  // A true mark covers the whole value, so the members below it are not looked at; "readOnly":
  // false counts as no mark and the members still are.
  if (read_only != schema.end() && read_only->is_boolean() && read_only->get<bool>()) {
    google::protobuf::Value mark;
    mark.set_bool_value(true);
    return mark;
  }
  auto members = schema.find("properties");
  if (members == schema.end() || !members->is_object()) return std::nullopt;
  google::protobuf::Value mark;
  // Asking for the mutable struct already makes the value a Struct, even with no fields, hence the
  // separate test for emptiness below. Members "a" with readOnly true and "b" without give {"a":
  // true}.
  auto* fields = mark.mutable_struct_value()->mutable_fields();
  for (const auto& [name, member] : members->items()) {
    if (auto sub = ReadOnlyMark(member)) (*fields)[name] = std::move(*sub);
  }
  if (fields->empty()) return std::nullopt;
  return mark;
}

// Gives null for a non-object as well as for a missing member. The pointer refers into `object`,
// which must outlive it and stay unchanged.
const json* Member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Null means there is no English entry; an entry with empty text gives a pointer to an empty
// string, and Compile treats the two differently for the thing schema.
const std::string* EnglishText(const Texts& texts) {
  auto it = texts.find(kDefaultLang);
  return it == texts.end() ? nullptr : &it->second;
}

Error RegistrationError(std::string_view name, std::string_view why) {
  return Error::WithText(kErrRegistration,
                         "technology " + std::string(name) + ": " + std::string(why));
}

}  // namespace

// The order of `types` decides, not that of the map. The view points into this technology, so the
// caller has to keep the technology alive while using it.
std::optional<std::string_view> Technology::FindDefault(std::span<const std::string> types) const {
  for (const auto& type : types) {
    auto it = DefaultThing.find(type);
    if (it != DefaultThing.end()) return std::string_view(it->second);
  }
  return std::nullopt;
}

// Works on a private object that is handed out only when every step has succeeded; any failure
// drops it whole. The English thing schema is required, the agent and property schemas are
// optional.
Result<std::shared_ptr<const Technology>> Compile(std::string name, Descriptor descriptor) {
  auto tech = std::make_shared<Technology>();
  tech->Name = std::move(name);
  tech->Descriptor = std::move(descriptor);
  // Reads the name from the technology, since the parameter has been moved from.
  auto fail = [&](std::string_view why) { return Fail(RegistrationError(tech->Name, why)); };

  // The pointer refers into the technology's own descriptor, so it is taken only after the
  // descriptor has been moved there.
  const std::string* thing_text = EnglishText(tech->Descriptor.ThingSchema);
  if (thing_text == nullptr) return fail("no English thing schema");
  // Parse errors come back as a discarded value instead of an exception. The parsed document is
  // kept to the end, because the later steps read from it and compile parts of it.
  json thing = json::parse(*thing_text, nullptr, /*allow_exceptions=*/false);
  if (thing.is_discarded()) return fail("the English thing schema is no JSON");
  auto thing_schema = jsonschema::Compile(thing);
  if (!thing_schema) return fail("thing schema: " + thing_schema.error().Text());
  tech->ThingSchema = std::move(*thing_schema);

  const std::pair<const Texts*, std::optional<jsonschema::Schema>*> optional_schemas[] = {
      {&tech->Descriptor.AgentSchema, &tech->AgentSchema},
      {&tech->Descriptor.PropertySchema, &tech->PropSchema},
  };
  for (const auto& [texts, slot] : optional_schemas) {
    const std::string* text = EnglishText(*texts);
    // An absent or empty text leaves the slot without a schema and is no failure. An empty thing
    // schema, in contrast, has already failed above, as empty text is no JSON.
    if (text == nullptr || text->empty()) continue;
    auto schema = jsonschema::CompileText(*text);
    if (!schema) {
      return fail(
          (texts == &tech->Descriptor.AgentSchema ? "agent schema: " : "property schema: ") +
          schema.error().Text());
    }
    *slot = std::move(*schema);
  }

  // The word "properties" has two meanings on this path. `top` holds the schema keyword, listing
  // the members a thing has; `own` is the schema of the thing's member called "properties"; the
  // keyword inside that one lists the single properties by name.
  const json* top = Member(thing, "properties");
  if (const json* own = top ? Member(*top, "properties") : nullptr) {
    if (const json* additional = Member(*own, "additionalProperties")) {
      // JSON Schema also allows a schema in this place, but the result is kept as a plain bool, so
      // that form is refused. When the keyword is absent the default true stands.
      if (!additional->is_boolean())
        return fail("additionalProperties of properties is no boolean");
      tech->AdditionalProperties = additional->get<bool>();
    }
    if (const json* named = Member(*own, "properties"); named && named->is_object()) {
      for (const auto& [prop, schema] : named->items()) {
        const json* read_only = Member(schema, "readOnly");
        if (read_only && !read_only->is_boolean()) {
          return fail("readOnly of property " + prop + " is no boolean");
        }
        // A read-only property gets no write schema, so a name is never in both PropertyReadOnly
        // and PropWrites.
        if (read_only && read_only->get<bool>()) {
          tech->PropertyReadOnly.emplace(prop, true);
          continue;
        }
        const json* own_members = Member(schema, "properties");
        const json* value = own_members ? Member(*own_members, "value") : nullptr;
        // Such a property appears in neither map, so a missing write schema alone does not mean
        // that the property is read-only or unknown.
        if (value == nullptr) continue;  // nothing describes what may be written
        if (!value->is_object()) return fail("value of property " + prop + " is no object");
        // The value schema is named by its place in the whole document instead of being cut out.
        // The property name is escaped because "/" and "~" have a meaning of their own in a JSON
        // Pointer. For a property "temp" the path ends in "/temp/properties/value".
        auto compiled =
            jsonschema::CompileAt(thing, "/properties/properties/properties/" +
                                             EscapePointerToken(prop) + "/properties/value");
        if (!compiled) return fail("value of property " + prop + ": " + compiled.error().Text());
        tech->PropWrites.emplace(prop, std::move(*compiled));
      }
    }
  }
  const json* actions = top ? Member(*top, "actions") : nullptr;
  if (const json* named = actions ? Member(*actions, "properties") : nullptr;
      named && named->is_object()) {
    for (const auto& [action, schema] : named->items()) {
      // The input schema sits beside the action object's own keywords, not among its
      // "properties": a thing's action carries its input schema, not an input.
      const json* input = Member(schema, "input");
      // An action without an input schema is skipped, so it has no entry in ActionInput, just like
      // an action the schema does not name.
      if (input == nullptr) continue;
      if (!input->is_object()) return fail("input of action " + action + " is no object");
      auto compiled = jsonschema::CompileAt(
          thing, "/properties/actions/properties/" + EscapePointerToken(action) + "/input");
      if (!compiled) return fail("input of action " + action + ": " + compiled.error().Text());
      tech->ActionInput.emplace(action, std::move(*compiled));
    }
  }

  for (const auto& [id, text] : tech->Descriptor.DefaultThings)
    tech->DefaultThing.emplace(id, text);

  // Every member the thing schema names is considered here except those in kNoAttributes. Only
  // attributes with some read-only part are entered.
  if (top && top->is_object()) {
    for (const auto& [attribute, schema] : top->items()) {
      if (!IsAttribute(attribute)) continue;
      if (auto mark = ReadOnlyMark(schema))
        tech->AttributeReadOnly.emplace(attribute, std::move(*mark));
    }
  }
  return std::shared_ptr<const Technology>(std::move(tech));
}

// The exclusive lock is held from the name check to the insertion, compilation included, so two
// threads cannot both enter the same name; look-ups wait meanwhile. A failure leaves the map as it
// was.
Status Registry::RegisterTechnology(std::string name, Descriptor descriptor) {
  std::unique_lock lock(mu_);
  if (technologies_.count(name) > 0) {
    return Fail(Error::WithText(
        kErrRegistration, "colliding technologies with same name tried to register: " + name));
  }
  // The name is passed as a copy, because it is still needed as the key below.
  auto tech = Compile(name, std::move(descriptor));
  if (!tech) return Fail(tech.error());
  technologies_.emplace(std::move(name), std::move(*tech));
  return Ok();
}

// The first registered type wins, in the caller's order. The returned pointer shares ownership, so
// the technology can be used after the lock is released.
Result<std::shared_ptr<const Technology>> Registry::GetTechnology(
    std::span<const std::string> types) const {
  std::shared_lock lock(mu_);
  for (const auto& type : types) {
    auto it = technologies_.find(type);
    if (it != technologies_.end()) return it->second;
  }
  return Fail(kErrNotSupported);
}

// The member pointer selects which of the descriptor's text maps is searched, so the three public
// look-ups share this code. An unknown technology and a missing language give the same error. The
// view outlives the lock because entries are only added, never replaced or removed, and a stored
// technology is const.
Result<std::string_view> Registry::Translation(std::string_view name, std::string_view lang,
                                               Texts technologies::Descriptor::*texts) const {
  std::shared_lock lock(mu_);
  auto tech = technologies_.find(name);
  if (tech == technologies_.end()) return Fail(kErrNotFound);
  const Texts& by_lang = tech->second->Descriptor.*texts;
  auto text = by_lang.find(lang);
  if (text == by_lang.end()) return Fail(kErrNotFound);
  return std::string_view(text->second);
}

// `lang` has to be spelled as the loader stores it, in canonical form: "de" finds the German text,
// "DE" does not.
Result<std::string_view> Registry::GetThingTranslation(std::string_view name,
                                                       std::string_view lang) const {
  return Translation(name, lang, &technologies::Descriptor::ThingSchema);
}

Result<std::string_view> Registry::GetPropertyTranslation(std::string_view name,
                                                          std::string_view lang) const {
  return Translation(name, lang, &technologies::Descriptor::PropertySchema);
}

Result<std::string_view> Registry::GetAgentTranslation(std::string_view name,
                                                       std::string_view lang) const {
  return Translation(name, lang, &technologies::Descriptor::AgentSchema);
}

void Registry::AllTechnologies(
    const std::function<void(const std::shared_ptr<const Technology>&)>& visit) const {
  // The pointers are copied under the lock and visited after it is released, so `visit` may call
  // back into the registry, even to register, without blocking on this mutex. Technologies added
  // during the visit are not seen.
  std::vector<std::shared_ptr<const Technology>> snapshot;
  {
    std::shared_lock lock(mu_);
    snapshot.reserve(technologies_.size());
    for (const auto& [name, tech] : technologies_) snapshot.push_back(tech);
  }
  for (const auto& tech : snapshot) visit(tech);
}

Status Registry::LogTechnologies(const boot::Logger& logger) const {
  std::shared_lock lock(mu_);
  if (technologies_.empty()) return Fail(kErrNoTechnology);
  boot::Fields fields;
  // One slot more than there are technologies, for the "amount" field in front.
  fields.reserve(technologies_.size() + 1);
  fields.push_back(boot::F("amount", static_cast<unsigned long>(technologies_.size())));
  for (const auto& [name, tech] : technologies_) fields.push_back(boot::F("tech", name));
  logger.Info("registered technologies", fields);
  return Ok();
}

size_t Registry::Size() const {
  std::shared_lock lock(mu_);
  return technologies_.size();
}

// Stops at the first technology that fails; those registered before it stay in the registry. A
// directory without an English thing schema is such a failure, even if none of its files is
// recognised.
Status LoadRepository(Registry& registry, std::span<const BuiltInFile> files) {
  // The language part is two to five word characters, so "en_us" matches while a name with a
  // hyphen, as in "zh-CN", does not and its file is ignored. The patterns are static and thus
  // built once.
  static const RE2 kThing(R"(^thing_schema_(\w{2,5})\.json$)");
  static const RE2 kProperty(R"(^property_schema_(\w{2,5})\.json$)");
  static const RE2 kAgent(R"(^agent_schema_(\w{2,5})\.json$)");

  std::vector<BuiltInFile> sorted(files.begin(), files.end());
  // Sorting puts all paths with the same directory prefix next to each other, which the single
  // pass below needs: a directory met twice would fail as a duplicate name. The copy leaves the
  // caller's span in its own order.
  std::sort(sorted.begin(), sorted.end(),
            [](const BuiltInFile& a, const BuiltInFile& b) { return a.path < b.path; });
  size_t i = 0;
  while (i < sorted.size()) {
    // `path` stays the group's first path while the inner loop moves `i` on.
    std::string_view path = sorted[i].path;
    size_t slash = path.find('/');
    if (slash == std::string_view::npos) {
      return Fail(RegistrationError(path, "entry of the tree is no directory"));
    }
    std::string name(path.substr(0, slash));
    Descriptor descriptor;
    // The slash is part of the comparison, so "ab/" does not take in the files of "abc/". The
    // first entry always matches itself, so every round of the outer loop advances `i`.
    for (; i < sorted.size() && sorted[i].path.size() > slash &&
           sorted[i].path.substr(0, slash + 1) == path.substr(0, slash + 1);
         ++i) {
      std::string_view file = sorted[i].path.substr(slash + 1);
      std::string text(sorted[i].data);
      if (file.find('/') != std::string_view::npos) continue;  // deeper entries are no files of it
      std::string lang;
      Texts* texts = nullptr;
      if (RE2::FullMatch(file, kThing, &lang)) {
        texts = &descriptor.ThingSchema;
      } else if (RE2::FullMatch(file, kProperty, &lang)) {
        texts = &descriptor.PropertySchema;
      } else if (file == "thing_factory.json") {
        // The factory has no language; it is stored under the directory name, which is the key
        // FindDefault later searches for.
        descriptor.DefaultThings[name] = std::move(text);
        continue;
      } else if (RE2::FullMatch(file, kAgent, &lang)) {
        texts = &descriptor.AgentSchema;
      } else {
        continue;
      }
      // "en_us" from a file name is stored as "en-US". If two files of one kind give the same tag,
      // the one later in path order replaces the earlier.
      auto tag = CanonicalLanguageTag(lang);
      if (!tag) continue;
      (*texts)[*tag] = std::move(text);
    }
    VEYRA_TRY(registry.RegisterTechnology(name, std::move(descriptor)));
  }
  return Ok();
}

void MustLoadRepository(Registry& registry, std::span<const BuiltInFile> files) {
  if (auto st = LoadRepository(registry, files); !st) {
    boot::DefaultLogger().Fatal("technologies cannot be loaded", {boot::F("error", st.error())});
  }
}

// Initialising a function-local static is thread-safe, so the tree is loaded once even if several
// threads call first at the same time. The registry is never deleted, which keeps the views and
// references handed out valid while the process exits.
const Registry& Technologies() {
  static const Registry* const registry = [] {
    auto* loaded = new Registry();
    MustLoadRepository(*loaded, BuiltInRepository());
    return loaded;
  }();
  return *registry;
}

// Whichever of these forwarding functions is called first pays for loading the tree, and may end
// the process if it does not load.
Result<std::shared_ptr<const Technology>> GetTechnology(std::span<const std::string> types) {
  return Technologies().GetTechnology(types);
}
Result<std::string_view> GetThingTranslation(std::string_view name, std::string_view lang) {
  return Technologies().GetThingTranslation(name, lang);
}
Result<std::string_view> GetPropertyTranslation(std::string_view name, std::string_view lang) {
  return Technologies().GetPropertyTranslation(name, lang);
}
Result<std::string_view> GetAgentTranslation(std::string_view name, std::string_view lang) {
  return Technologies().GetAgentTranslation(name, lang);
}
void AllTechnologies(const std::function<void(const std::shared_ptr<const Technology>&)>& visit) {
  Technologies().AllTechnologies(visit);
}
Status LogTechnologies(const boot::Logger& logger) {
  return Technologies().LogTechnologies(logger);
}

}  // namespace veyra::dependencies::technologies
