// The actions of a thing and the queue of their requested executions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/event/event.h"
#include "common/model/wot/optional_value.h"
#include "platform/base/error.h"

namespace veyra::model::wot {

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusRejected = "rejected";
inline constexpr std::string_view kStatusCanceled = "canceled";

struct ActionItem {
  std::string Id;
  uint64_t ThingId = 0;
  std::string Name;
  std::string Status;  // one of the kStatus texts
  OptionalValue Input;
  OptionalValue Output;
  int64_t RequestTime = 0;     // Unix ms
  int64_t CompletionTime = 0;  // Unix ms; 0 while pending

  // Fills a new item from a scheduling event, closes it by a result; other types change nothing.
  veyra::Status Apply(const event::Event& e);
  ActionItem Clone() const { return *this; }
};

struct Action {
  uint64_t ID = 0;  // carried along; nothing in the model sets it
  std::string Name;
  std::string Title;
  std::string Description;
  // Schemas are replaced whole, never changed, so copies share them.
  std::shared_ptr<const Struct> Input;
  std::shared_ptr<const Struct> Output;
  std::vector<ActionItem> Queue;  // oldest first, unbounded

  // Schedules (appends an item) or closes the newest item with the result's id.
  Status Apply(const event::Event& e);

  // The newest item with that id, or null.
  ActionItem* Get(std::string_view id);
  // The item added last (unless Latest reordered the queue), or null.
  ActionItem* Last();
  // Sorts the queue by request time, ascending (stable), and returns its last item, or null.
  ActionItem* Latest();
  // Newest first, down to and including the newest succeeded item; the whole queue without one.
  std::vector<const ActionItem*> UntilSuccess() const;

  Action Clone() const { return *this; }
};

Action NewAction(std::string name, std::string title, std::string description);

}  // namespace veyra::model::wot
