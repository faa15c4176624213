// The rules of 2021 that bring the stored things of one device technology at a time into the
// forms its schemas expect: actions and properties removed or renamed, events added, the device
// configuration reshaped, settings moved into thing and property attributes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/database/migration/rule_set.h"

namespace veyra::database::migration::v2021 {

inline const Error kErrModbusAddress = Error::New("ModbusTCP Migration: address conversion failed");
inline const Error kErrModbusPort = Error::New("ModbusTCP Migration: casting port error: ");
inline const Error kErrOpcUaUrl = Error::New("OPCUA Migration: malformed url error: ");

std::vector<RuleSpec> TechnologyRules();

// The stored value of the property attribute `attribute` ("area", "address" or "quantity") that
// a Modbus TCP property name such as "DI:17:4" encodes; null for any other attribute. A name
// with too few parts fails.
Result<std::string> EncodePropertyValue(std::string_view attribute, std::string_view property);

// A decimal integer with an optional sign, as the rules read ports and addresses.
Result<int64_t> ParseDecimal(std::string_view text);

}  // namespace veyra::database::migration::v2021
