// The bridge between the in-memory thing and JSON: documents for the schema checks, and the
// reader of a technology's thing factory.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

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

// The writers never fail; the trees share nothing with the records.
nlohmann::json ThingCreateJSONMap(const wot::Thing& thing);
nlohmann::json PropertyCreateJsonMap(const wot::Property& property);
nlohmann::json ActionCreateJsonMap(const wot::Action& action);
nlohmann::json EventCreateJsonMap(const wot::Event& event);

// Reads a factory text into `thing`; JSON null counts as an empty object. A failure leaves the
// thing partly filled.
Status ThingUnmarshalJSON(wot::Thing& thing, std::string_view text);
Status ThingParseJsonMap(wot::Thing& thing, const nlohmann::json& object);
Status PropertyParseJsonMap(wot::Property& property, const nlohmann::json& object);
Status ActionParseJsonMap(wot::Action& action, const nlohmann::json& object);
Status EventParseJsonMap(wot::Event& event, const nlohmann::json& object);

}  // namespace veyra::module::commander::internal
