// The in-memory twin of one device. It changes only by Apply of a thing event; it has no locks
// and belongs to one task at a time (hand other tasks a Clone).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/event/event.h"
#include "common/model/wot/action.h"
#include "common/model/wot/data_type.h"
#include "common/model/wot/errors.h"
#include "common/model/wot/event.h"
#include "common/model/wot/property.h"

namespace veyra::model::wot {

struct Thing {
  uint64_t Id = 0;
  // Version of the last applied event that carried one, or the stored version.
  uint64_t Version = 0;
  // The technology identifier first, then any further type names.
  std::vector<std::string> Type;
  std::string Name;
  std::string Title;
  std::string Description;
  std::map<std::string, wot::Property, std::less<>> Properties;
  std::map<std::string, wot::Action, std::less<>> Actions;
  std::map<std::string, wot::Event, std::less<>> Events;
  // Every other member of the thing's definition, by its key as written.
  wot::Attributes Attributes;

  // Applies the version rule, then the event: to the thing's own definition, or to the
  // property, action or event it names. A refused event still leaves the new version.
  veyra::Status Apply(const event::Event& e);

  // Look-ups by exact name; kErrNotFound without one.
  Result<wot::Property*> Property(std::string_view name);
  Result<const wot::Property*> Property(std::string_view name) const;
  Result<wot::Action*> Action(std::string_view name);
  Result<const wot::Action*> Action(std::string_view name) const;
  Result<wot::Event*> Event(std::string_view name);
  Result<const wot::Event*> Event(std::string_view name) const;
  const google::protobuf::Value* Attribute(std::string_view name) const;

  // Walk the entries in name order until `fn` fails; that failure is returned.
  veyra::Status ForEachProperty(
      const std::function<veyra::Status(const std::string&, wot::Property&)>& fn);
  veyra::Status ForEachAction(
      const std::function<veyra::Status(const std::string&, wot::Action&)>& fn);
  veyra::Status ForEachEvent(
      const std::function<veyra::Status(const std::string&, wot::Event&)>& fn);

  // One of the types equals `type` exactly.
  bool OfType(std::string_view type) const;
  // Any of the non-empty comma-separated pieces is one of the types (pieces are not trimmed).
  bool OfTypes(std::string_view types) const;

  // The "status" and "reason" texts of the last item of the event "state"; empty without.
  std::pair<std::string, std::string> State() const;

  // A deep copy; only the action schemas, which are never changed in place, are shared.
  Thing Clone() const { return *this; }
};

Thing NewThing(uint64_t id);

// The type list of a thing definition: the "@type" member (key in any letter case) as a string
// gives that one type, as a list its non-empty strings; without such a member, an empty list.
std::vector<std::string> ExtractTypes(const Struct& definition);

}  // namespace veyra::model::wot
