/*
 * Tracks the requested executions of an action from scheduling to their final status.
 * Action::Apply appends a pending item for a scheduling event, or finds the item of a result by
 * its action id and lets ActionItem::Apply close it. An item is closed once; later results are
 * refused.
 */
#include "common/model/wot/action.h"

#include <algorithm>
#include <utility>

#include "common/model/wot/errors.h"

namespace veyra::model::wot {

namespace {

// The final status of a result, or empty for a status outside the table.
std::string_view FinalStatus(int status) {
  switch (status) {
    case api::SUCCESS:
      return kStatusSucceeded;
    case api::FAILURE:
      return kStatusFailed;
    case api::REJECTED:
      return kStatusRejected;
    case api::CANCELED:
      return kStatusCanceled;
    default:
      return {};
  }
}

// Both types share one payload, and its status, not the event type, decides how the item ends.
bool IsResult(::event::EventType type) {
  return type == ::event::ActionExecutedType || type == ::event::ActionCanceledType;
}

}  // namespace

veyra::Status ActionItem::Apply(const event::Event& e) {
  if (e.Type() == ::event::ActionScheduledType) {
    const api::ActionRequested& request = e.AsActionRequested();
    Id = request.action_id();
    ThingId = e.ThingId();
    Name = e.Name();
    Status = kStatusPending;
    RequestTime = request.timestamp();
    if (request.has_input()) {
      Input.Set(request.input());
    } else {
      Input.reset();
    }
    return Ok();
  }
  if (!IsResult(e.Type())) return Ok();
  // Checked before the payload is read, so a repeated result cannot overwrite the first outcome.
  if (Status != kStatusPending) {
    return Fail(Error::WithText(kErrActionItemClosed,
                                "action item already closed. current state: " + Status));
  }
  const api::ActionExecuted& result = e.AsActionExecuted();
  std::string_view final_status = FinalStatus(result.status());
  // Nothing has been assigned yet, so a result with an unknown status leaves the item pending and
  // a later one can still close it.
  if (final_status.empty()) {
    return Fail(
        Error::WithText(kErrUnknownActionStatus,
                        "unknown action status " + event::ResponseStatusName(result.status())));
  }
  Status = final_status;
  CompletionTime = result.timestamp();
  if (result.has_output()) {
    Output.Set(result.output());
  } else {
    Output.reset();
  }
  return Ok();
}

Status Action::Apply(const event::Event& e) {
  if (e.Type() == ::event::ActionScheduledType) {
    ActionItem item;
    VEYRA_TRY(item.Apply(e));
    Queue.push_back(std::move(item));
    return Ok();
  }
  if (!IsResult(e.Type())) return Ok();
  ActionItem* item = Get(e.AsActionExecuted().action_id());
  if (item == nullptr) return Fail(kErrNotFound);
  return item->Apply(e);
}

ActionItem* Action::Get(std::string_view id) {
  // Searches from the back so that a reused id finds its newest item. The pointer leads into the
  // vector, so appending may invalidate it.
  for (auto it = Queue.rbegin(); it != Queue.rend(); ++it) {
    if (it->Id == id) return &*it;
  }
  return nullptr;
}

ActionItem* Action::Last() { return Queue.empty() ? nullptr : &Queue.back(); }

ActionItem* Action::Latest() {
  if (Queue.empty()) return nullptr;
  // Items with equal times keep their order. Request times 5, 9, 7 become 5, 7, 9, and Last then
  // returns the 9 as well.
  std::stable_sort(Queue.begin(), Queue.end(), [](const ActionItem& a, const ActionItem& b) {
    return a.RequestTime < b.RequestTime;
  });
  return &Queue.back();
}

std::vector<const ActionItem*> Action::UntilSuccess() const {
  std::vector<const ActionItem*> out;
  for (auto it = Queue.rbegin(); it != Queue.rend(); ++it) {
    out.push_back(&*it);
    // Oldest first, succeeded, failed, succeeded, pending yields the pending item and the second
    // success.
    if (it->Status == kStatusSucceeded) break;
  }
  return out;
}

Action NewAction(std::string name, std::string title, std::string description) {
  Action a;
  a.Name = std::move(name);
  a.Title = std::move(title);
  a.Description = std::move(description);
  return a;
}

}  // namespace veyra::model::wot
