/*
 * Builds JSON documents from the thing model, larger ones out of smaller ones: Thing uses Property
 * and EventDeclaration, and the two queue functions sort their items and pass the newest to
 * ActionItem or EventItem. A failure to convert a value is handed up unchanged, so the caller gets
 * a whole document or none; ActionItem is the exception and drops the value. No state is kept
 * between calls. Encode turns a finished document into text.
 */
#include "module/things/internal/data/documents.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/utils/clock.h"
#include "common/utils/value.h"
#include "platform/json/writer.h"

namespace veyra::module::things::data {
namespace {

namespace wot = model::wot;
using google::protobuf::Value;

// A bound is shown as a plain number; one that holds anything else reads as 0.
double BoundNumber(const Value& v) {
  return v.kind_case() == Value::kNumberValue ? v.number_value() : 0;
}

// Assigns by key, so an attribute replaces a member of the same name that is already in the
// document, and a member set afterwards replaces the attribute. The place of the call therefore
// decides which one wins.
void PutAttributes(Payload& doc, const wot::Attributes& attributes) {
  for (const auto& [key, value] : attributes) doc[key] = utils::FromValue(value);
}

}  // namespace

// Lets callers pass an optional value as a pointer: no value becomes JSON null, which is a success
// and not a failure.
Result<nlohmann::json> ValueJson(const Value* v) {
  if (v == nullptr) return nullptr;
  return ValueJson(*v);
}

Result<Payload> Thing(const wot::Thing& thing) {
  Payload doc = Payload::object();
  doc["id"] = thing.Id;
  doc["name"] = thing.Name;
  doc["title"] = thing.Title;
  doc["description"] = thing.Description;
  auto [status, reason] = thing.State();
  doc["state"] = {{"status", status}, {"reason", reason}};
  doc["@type"] = thing.Type;
  // Comes after the plain members and before the sections, links and href: an attribute called
  // "title" replaces the title, while one called "href" is itself replaced below.
  PutAttributes(doc, thing.Attributes);
  // Each of the three sections is left out when the thing has nothing for it, so clients must
  // expect the member to be missing rather than empty.
  if (!thing.Properties.empty()) {
    Payload properties = Payload::object();
    for (const auto& [name, property] : thing.Properties) {
      auto p = Property(property);
      if (!p) return p;
      properties[name] = std::move(*p);
    }
    doc["properties"] = std::move(properties);
  }
  if (!thing.Actions.empty()) {
    Payload actions = Payload::object();
    for (const auto& [name, action] : thing.Actions) {
      Payload a = {{"title", action.Title}, {"description", action.Description}};
      if (action.Input) {
        // An input or output that cannot be converted fails the whole thing document, unlike in
        // ActionItem.
        auto input = StructJson(*action.Input);
        if (!input) return input;
        a["input"] = std::move(*input);
      }
      if (action.Output) {
        auto output = StructJson(*action.Output);
        if (!output) return output;
        a["output"] = std::move(*output);
      }
      actions[name] = std::move(a);
    }
    doc["actions"] = std::move(actions);
  }
  if (!thing.Events.empty()) {
    Payload events = Payload::object();
    for (const auto& [name, event] : thing.Events) {
      auto e = EventDeclaration(event);
      if (!e) return e;
      events[name] = std::move(*e);
    }
    doc["events"] = std::move(events);
  }
  // The three links are present even when the matching section was left out. For a thing with Id 7
  // the first one points to "/things/7/properties".
  Payload links = Payload::array();
  for (const char* rel : {"properties", "actions", "events"}) {
    links.push_back({{"rel", rel}, {"href", fmt::format("/things/{}/{}", thing.Id, rel)}});
  }
  doc["links"] = std::move(links);
  doc["href"] = fmt::format("/things/{}", thing.Id);
  return doc;
}

// Differs from Thing in two forms: the id is a string, and a single type stands as a plain string.
// With no type or several, "@type" is an array.
Payload ThingSmall(const wot::Thing& thing) {
  Payload doc = Payload::object();
  doc["id"] = std::to_string(thing.Id);
  doc["name"] = thing.Name;
  doc["title"] = thing.Title;
  doc["description"] = thing.Description;
  if (thing.Type.size() == 1) {
    doc["@type"] = thing.Type.front();
  } else {
    doc["@type"] = thing.Type;
  }
  auto [status, reason] = thing.State();
  doc["state"] = {{"status", status}, {"reason", reason}};
  return doc;
}

Result<Payload> Property(const wot::Property& property) {
  Payload doc = Payload::object();
  doc["href"] = fmt::format("/things/{}/properties/{}", property.ThingId, property.Name());
  doc["title"] = property.Title();
  doc["type"] = std::string(wot::DataTypeName(property.Type()));
  if (!property.Description().empty()) doc["description"] = property.Description();
  if (!property.Unit().empty()) doc["unit"] = property.Unit();
  doc["readOnly"] = property.ReadOnly();
  // A bound that is not a number is shown as 0 here, whereas EventDeclaration converts its bounds
  // as they are and may fail.
  if (property.Minimum()) doc["minimum"] = BoundNumber(*property.Minimum());
  if (property.Maximum()) doc["maximum"] = BoundNumber(*property.Maximum());
  // Attributes go in last, so one with the name of a built-in member such as "unit" takes its
  // place.
  PutAttributes(doc, property.Attributes());
  return doc;
}

Result<Payload> EventDeclaration(const wot::Event& event) {
  Payload doc = Payload::object();
  doc["@type"] = event.ContextType;
  doc["title"] = event.Title;
  doc["description"] = event.Description;
  doc["href"] = fmt::format("/things/{}/events/{}", event.ThingId, event.Name);
  if (!event.Unit.empty()) doc["unit"] = event.Unit;
  // Pairs each key with a pointer to its bound, so that one loop can skip the absent ones and
  // convert the others without copying them first.
  const std::pair<const char*, const wot::OptionalValue*> bounds[] = {
      {"minimum", &event.Minimum}, {"maximum", &event.Maximum}, {"multipleOf", &event.MultipleOf}};
  for (const auto& [key, bound] : bounds) {
    if (!*bound) continue;
    auto j = ValueJson(**bound);
    if (!j) return j;
    doc[key] = std::move(*j);
  }
  return doc;
}

Payload ActionItem(const wot::ActionItem& item) {
  Payload doc = Payload::object();
  doc["id"] = item.Id;
  doc["href"] = fmt::format("/things/{}/actions/{}/{}", item.ThingId, item.Name, item.Id);
  doc["status"] = item.Status;
  // A value that cannot be written is left out rather than failing the whole item.
  if (item.Input) {
    if (auto j = ValueJson(*item.Input)) doc["input"] = std::move(*j);
  }
  doc["timeRequested"] = utils::UnixMilliToMilliString(item.RequestTime);
  // A completion time of 0 or less means the action has not finished; an output is shown only
  // together with a completion time.
  if (item.CompletionTime > 0) {
    doc["timeCompleted"] = utils::UnixMilliToMilliString(item.CompletionTime);
    if (item.Output) {
      if (auto j = ValueJson(*item.Output)) doc["output"] = std::move(*j);
    }
  }
  return doc;
}

Result<Payload> EventItem(const wot::EventItem& item) {
  Payload doc = Payload::object();
  doc["timestamp"] = utils::UnixMilliToMilliString(item.Timestamp);
  if (item.Data) {
    auto j = ValueJson(*item.Data);
    if (!j) return j;
    doc["data"] = std::move(*j);
  }
  return doc;
}

// The stable sort keeps items with equal request times in the order they came in. With 5 items and
// n = 3, k is 3 and the loop takes indexes 2, 3 and 4. Since k never exceeds the size, the start
// index cannot wrap below zero; n = 0 gives an empty list with amount 0.
Payload ActionQueue(std::vector<wot::ActionItem> items, size_t n) {
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.RequestTime < b.RequestTime; });
  size_t k = std::min(n, items.size());
  Payload list = Payload::array();
  for (size_t i = items.size() - k; i < items.size(); ++i) list.push_back(ActionItem(items[i]));
  return {{"items", std::move(list)}, {"amount", k}};
}

Result<Payload> EventQueue(std::vector<wot::EventItem> items, size_t n) {
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.Timestamp < b.Timestamp; });
  size_t k = std::min(n, items.size());
  Payload list = Payload::array();
  for (size_t i = items.size() - k; i < items.size(); ++i) {
    // Only the items of the window are converted, so an older item that has no JSON form does not
    // fail the queue.
    auto j = EventItem(items[i]);
    if (!j) return j;
    list.push_back(std::move(*j));
  }
  return Payload{{"items", std::move(list)}, {"amount", k}};
}

std::string Encode(const Payload& payload) {
  return json::Write(payload, {.trailing_newline = true});
}

}  // namespace veyra::module::things::data
