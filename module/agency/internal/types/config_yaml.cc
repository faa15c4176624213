/*
 * Turns a JSON configuration into YAML text: ConfigYaml writes the outer mapping in block form and
 * EmitYaml recurses through each value. Errors collect in the one emitter they share and are
 * checked once at the end.
 */
#include "module/agency/internal/types/config_yaml.h"

#include <yaml-cpp/yaml.h>

#include "platform/json/writer.h"

namespace veyra::module::agency::types {
namespace {

using nlohmann::json;

void EmitYaml(YAML::Emitter& out, const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      // Quotes keep a text such as "true" or "12" from being read back as a boolean or number.
      out << YAML::DoubleQuoted << value.get<std::string>();
      break;
    case json::value_t::boolean:
      out << value.get<bool>();
      break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Numbers go through the project's JSON writer, so their format is the same as in its JSON
      // output.
      out << veyra::json::Write(value);
      break;
    case json::value_t::array:
      out << YAML::Flow << YAML::BeginSeq;
      for (const auto& v : value) EmitYaml(out, v);
      out << YAML::EndSeq;
      break;
    case json::value_t::object:
      out << YAML::Flow << YAML::BeginMap;
      for (const auto& [k, v] : value.items()) {
        out << YAML::Key << YAML::DoubleQuoted << k << YAML::Value;
        EmitYaml(out, v);
      }
      out << YAML::EndMap;
      break;
    default:
      // Null lands here, as does any other kind without a case, such as binary.
      out << YAML::Null;
  }
}

}  // namespace

Result<std::string> ConfigYaml(const json& config) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& [k, v] : config.items()) {
    out << YAML::Key << k << YAML::Value;
    EmitYaml(out, v);
  }
  out << YAML::EndMap;
  // The emitter stays in its failed state after an error, so this one check covers every write
  // above.
  if (!out.good()) return Fail(Error::New(out.GetLastError()));
  return std::string(out.c_str()) + "\n";
}

}  // namespace veyra::module::agency::types
