// The JSON documents in which the things service shows things to its clients.
//
// Every document is a nlohmann::json object, whose members the writer emits sorted by key at every
// level, so the order in which members are put in only matters where a later member replaces an
// earlier one. Values of the thing model travel in the protocol's structured form; a value whose
// kind is not set has no JSON form, so the builders that may meet one return a failure instead of
// a document that silently says something else.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/model/wot/action.h"
#include "common/model/wot/event.h"
#include "common/model/wot/property.h"
#include "common/model/wot/thing.h"
#include "common/utils/value.h"
#include "platform/base/error.h"

namespace veyra::module::things::data {

using Payload = nlohmann::json;

// A structured value without a kind somewhere inside the value being written.
inline const Error& kErrValueWithoutKind = utils::kErrValueWithoutKind;

// The structured value in JSON (utils::ValueJson).
using utils::StructJson;
using utils::ValueJson;
// The value, or null when there is none.
Result<nlohmann::json> ValueJson(const google::protobuf::Value* v);

Result<Payload> Thing(const model::wot::Thing& thing);
Payload ThingSmall(const model::wot::Thing& thing);
Result<Payload> Property(const model::wot::Property& property);
Result<Payload> EventDeclaration(const model::wot::Event& event);
// Leaves out an input or output without a kind, so it never fails.
Payload ActionItem(const model::wot::ActionItem& item);
Result<Payload> EventItem(const model::wot::EventItem& item);
// The `n` newest items, oldest first, with their number under "amount". Sorts `items`.
Payload ActionQueue(std::vector<model::wot::ActionItem> items, size_t n);
Result<Payload> EventQueue(std::vector<model::wot::EventItem> items, size_t n);

// Compact JSON with a line feed at the end, '<', '>' and '&' escaped.
std::string Encode(const Payload& payload);

}  // namespace veyra::module::things::data
