// The device technologies the server supports: for each one the JSON Schemas of its things,
// properties and agent configurations in several languages, what is derived from the English
// thing schema for validation, and its thing factory.
//
// The built-in tree (built_in.h) is loaded into the process-wide registry on first use, which the
// process entry makes happen during start-up, before any module starts; a tree that does not load
// ends the process there. After that the registry only answers look-ups, from any thread.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/boot/logger/logger.h"
#include "common/dependencies/technologies/built_in.h"
#include "platform/base/error.h"
#include "platform/jsonschema/schema.h"

namespace veyra::dependencies::technologies {

// The only language whose schemas are compiled; the others are served as texts.
inline constexpr std::string_view kDefaultLang = "en";

inline const Error kErrNotSupported = Error::New("technology not supported");
inline const Error kErrNoTechnology = Error::New("no technology is registered");
inline const Error kErrNotFound = Error::New("technology or translation not found");
// A technology that cannot be registered: a taken identifier or texts that do not compile.
inline const Error kErrRegistration = Error::New("technology cannot be registered");

// Language (canonical tag) or technology identifier to a text.
using Texts = std::map<std::string, std::string, std::less<>>;

// The raw texts of one technology.
struct Descriptor {
  Texts ThingSchema;     // by language
  Texts PropertySchema;  // by language
  Texts DefaultThings;   // at most one entry, under the technology's identifier
  Texts AgentSchema;     // by language
};

// One registered technology; immutable, so any number of threads may validate against it.
struct Technology {
  std::string Name;
  technologies::Descriptor Descriptor;
  std::optional<jsonschema::Schema> AgentSchema;
  // Always present in a registered technology.
  std::optional<jsonschema::Schema> ThingSchema;
  std::optional<jsonschema::Schema> PropSchema;
  // Whether things may hold properties beyond those the thing schema names.
  bool AdditionalProperties = true;
  // Property name to the schema of a value written to it (writable named properties only).
  std::map<std::string, jsonschema::Schema, std::less<>> PropWrites;
  // Action name to the schema of its input (actions that declare one).
  std::map<std::string, jsonschema::Schema, std::less<>> ActionInput;
  // Technology identifier to the bytes of its thing factory.
  std::map<std::string, std::string, std::less<>> DefaultThing;
  // The named properties that are read-only, each with true.
  std::map<std::string, bool, std::less<>> PropertyReadOnly;
  // Attribute name to its read-only mark: the boolean true (the whole attribute) or a Struct of
  // the marks of its read-only members, nested to any depth.
  std::map<std::string, google::protobuf::Value, std::less<>> AttributeReadOnly;

  // The factory bytes of the first of `types` that has one; none without a match.
  std::optional<std::string_view> FindDefault(std::span<const std::string> types) const;
};

// Builds a technology from its texts: compiles the English schemas and reads the thing
// schema's properties, actions and attributes. Failures are kErrRegistration naming the reason.
Result<std::shared_ptr<const Technology>> Compile(std::string name, Descriptor descriptor);

// Technologies by identifier.
class Registry {
 public:
  // Compiles and enters a technology. A taken identifier fails with "colliding technologies
  // with same name tried to register: " and the identifier.
  Status RegisterTechnology(std::string name, Descriptor descriptor);

  // The technology of the first of `types` that is registered, or kErrNotSupported.
  Result<std::shared_ptr<const Technology>> GetTechnology(std::span<const std::string> types) const;

  // The schema text of a technology in exactly the language `lang` (no fall-back), or
  // kErrNotFound. The text lives as long as the registry.
  Result<std::string_view> GetThingTranslation(std::string_view name, std::string_view lang) const;
  Result<std::string_view> GetPropertyTranslation(std::string_view name,
                                                  std::string_view lang) const;
  Result<std::string_view> GetAgentTranslation(std::string_view name, std::string_view lang) const;

  // Calls `visit` for every technology in byte order of the identifiers, outside the lock.
  void AllTechnologies(
      const std::function<void(const std::shared_ptr<const Technology>&)>& visit) const;

  // Info "registered technologies" with "amount" and one "tech" per technology in byte order;
  // kErrNoTechnology, and nothing logged, when none is registered.
  Status LogTechnologies(const boot::Logger& logger) const;

  size_t Size() const;

 private:
  Result<std::string_view> Translation(std::string_view name, std::string_view lang,
                                       Texts technologies::Descriptor::*texts) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Technology>, std::less<>> technologies_;
};

// Walks a tree of files ("<identifier>/<file>"), one directory per technology, and registers
// each technology. Files are recognised by name: "thing_schema_<lang>.json",
// "property_schema_<lang>.json", "agent_schema_<lang>.json" and "thing_factory.json"; files with
// another name or a language part that is no language tag are ignored.
Status LoadRepository(Registry& registry, std::span<const BuiltInFile> files);

// `LoadRepository`, ending the process with the failure logged at fatal level (exit code 1)
// when the tree does not load: a server without its technologies cannot check a single command.
void MustLoadRepository(Registry& registry, std::span<const BuiltInFile> files);

// The process-wide registry, loaded from the built-in tree on first use. A tree that does not
// load is logged and ends the process.
const Registry& Technologies();

// The same look-ups on the process-wide registry.
Result<std::shared_ptr<const Technology>> GetTechnology(std::span<const std::string> types);
Result<std::string_view> GetThingTranslation(std::string_view name, std::string_view lang);
Result<std::string_view> GetPropertyTranslation(std::string_view name, std::string_view lang);
Result<std::string_view> GetAgentTranslation(std::string_view name, std::string_view lang);
void AllTechnologies(const std::function<void(const std::shared_ptr<const Technology>&)>& visit);
Status LogTechnologies(const boot::Logger& logger);

}  // namespace veyra::dependencies::technologies
