// An agent configuration written as a YAML mapping: one key per line in key order, texts quoted,
// nested values in flow form.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform/base/error.h"

namespace veyra::module::agency::types {

Result<std::string> ConfigYaml(const nlohmann::json& config);

}  // namespace veyra::module::agency::types
