// The events a thing reports and the bounded queue of their latest occurrences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/event/event.h"
#include "common/model/wot/optional_value.h"
#include "platform/base/error.h"

namespace veyra::model::wot {

// The most occurrences an event keeps after each new one.
inline constexpr size_t kEventQueueBound = 10;

struct EventItem {
  std::string Id;  // empty for occurrences added in memory
  std::string Name;
  OptionalValue Data;
  int64_t Timestamp = 0;  // Unix ms

  // Fills the item from a thing event occurrence; other types change nothing.
  Status Apply(const event::Event& e);
  EventItem Clone() const { return *this; }
};

struct Event {
  uint64_t ThingId = 0;
  std::string Name;
  std::string Title;
  std::string Description;
  std::string ContextType;  // "@type" of the definition
  std::string Type;         // type of the data
  std::string Unit;
  OptionalValue Minimum;
  OptionalValue Maximum;
  OptionalValue MultipleOf;
  std::vector<EventItem> Queue;  // oldest first

  // Appends an occurrence, keeping the newest kEventQueueBound; never fails.
  Status Apply(const event::Event& e);

  EventItem* Get(std::string_view id);
  EventItem* Last();
  // Sorts the queue by time, ascending (stable), and returns its last item, or null.
  EventItem* Latest();

  Event Clone() const { return *this; }
};

Event NewEvent(std::string name, std::string title, std::string description);

}  // namespace veyra::model::wot
