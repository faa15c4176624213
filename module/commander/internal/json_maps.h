// The bridge between the in-memory thing and JSON: documents for the schema checks, and the
// reader of a technology's thing factory.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "common/model/wot/json_maps.h"
#include "common/model/wot/thing.h"
#include "platform/base/error.h"

namespace veyra::module::commander::internal {

namespace wot = veyra::model::wot;

inline const Error kErrWrongTypeProperties = Error::New("wrong type for properties");
inline const Error kErrWrongTypeActions = Error::New("wrong type for actions");
inline const Error kErrWrongTypeEvents = Error::New("wrong type for events");
// "unknown property: <member>"
inline const Error kErrUnknownEventMember = Error::New("unknown property");
inline const Error kErrFactoryDocument = Error::New("thing factory is not one JSON object");

// The writers, in their document style.
using wot::ActionCreateJsonMap;
using wot::EventCreateJsonMap;
using wot::PropertyCreateJsonMap;
using wot::ThingCreateJSONMap;

// Reads a factory text into `thing`; JSON null counts as an empty object. A failure leaves the
// thing partly filled.
Status ThingUnmarshalJSON(wot::Thing& thing, std::string_view text);
Status ThingParseJsonMap(wot::Thing& thing, const nlohmann::json& object);
Status PropertyParseJsonMap(wot::Property& property, const nlohmann::json& object);
Status ActionParseJsonMap(wot::Action& action, const nlohmann::json& object);
Status EventParseJsonMap(wot::Event& event, const nlohmann::json& object);

}  // namespace veyra::module::commander::internal
