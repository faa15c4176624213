/*
 * Records the occurrences of a thing's event in a short queue. Event::Apply builds an item, trims
 * the queue and appends; the getters return pointers into it, which the next occurrence may
 * invalidate.
 */
#include "common/model/wot/event.h"

#include <algorithm>
#include <utility>

#include "common/model/wot/errors.h"

namespace veyra::model::wot {

Status EventItem::Apply(const event::Event& e) {
  if (e.Type() != ::event::ThingEventType) return Ok();
  const api::ValueUpdated* occurrence = e.ValueUpdatedPayload();
  if (occurrence == nullptr) return Fail(kErrPayloadNotValid);
  Timestamp = occurrence->timestamp();
  if (occurrence->has_value()) {
    Data.Set(occurrence->value());
  } else {
    Data.reset();
  }
  return Ok();
}

Status Event::Apply(const event::Event& e) {
  if (e.Type() != ::event::ThingEventType) return Ok();
  EventItem item;
  // Set here because EventItem::Apply fills only the time and data.
  item.Name = e.Name();
  // An occurrence without a readable payload is still counted, with no data.
  (void)item.Apply(e);  // counted without data
  // Makes room before appending: with 10 items held, all but the last 9 go, so the new one makes
  // 10 again. A longer queue of 12 loses 3.
  if (Queue.size() >= kEventQueueBound) {
    Queue.erase(Queue.begin(), Queue.end() - static_cast<std::ptrdiff_t>(kEventQueueBound - 1));
  }
  Queue.push_back(std::move(item));
  return Ok();
}

EventItem* Event::Get(std::string_view id) {
  for (auto it = Queue.rbegin(); it != Queue.rend(); ++it) {
    if (it->Id == id) return &*it;
  }
  return nullptr;
}

EventItem* Event::Last() { return Queue.empty() ? nullptr : &Queue.back(); }

EventItem* Event::Latest() {
  if (Queue.empty()) return nullptr;
  // Sorting also decides what is trimmed next, as the front goes first. Items without a payload
  // have time 0 and move ahead of those with later times.
  std::stable_sort(Queue.begin(), Queue.end(), [](const EventItem& a, const EventItem& b) {
    return a.Timestamp < b.Timestamp;
  });
  return &Queue.back();
}

Event NewEvent(std::string name, std::string title, std::string description) {
  Event e;
  e.Name = std::move(name);
  e.Title = std::move(title);
  e.Description = std::move(description);
  return e;
}

}  // namespace veyra::model::wot
