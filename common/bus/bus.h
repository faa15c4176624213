// The in-process publish/subscribe bus.
//
// Events are shared, read-only messages handed by reference to every subscription whose pattern
// matches the topic. Publishing waits for room in every matching queue, so a slow subscriber slows
// its publishers; nothing is dropped and the events of one publisher keep their order. A
// subscription in the publisher has no queue: its callback runs within the publish.
// Patterns: "." is a literal point, "*" one word, ">" the rest (at least one character).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/bus/queue.h"
#include "platform/base/error.h"
#include "platform/base/rwlock.h"

namespace re2 {
class RE2;
}

namespace veyra::bus {

inline const std::string kDeviceEventTopic = "device.event";
// A callback subscriber's queue. Ten agent updates of 100 values fit, so that a busy subscriber
// takes what queued up meanwhile in one go rather than waking for each update.
inline constexpr size_t kCallbackQueueSize = 1000;
inline const Error kErrNoCommandHandler = Error::New("no command handler");

// A compiled topic pattern.
class Pattern {
 public:
  static Result<std::shared_ptr<const Pattern>> Compile(std::string_view pattern);
  bool Matches(std::string_view topic) const;
  ~Pattern();

 private:
  Pattern() = default;
  std::string literal_;  // set when the pattern holds no wildcard or expression syntax
  std::unique_ptr<re2::RE2> re_;
};

// The handle of one subscription. Dropping it unsubscribes; a callback subscription's delivery
// thread is joined when the last handle goes.
class Subscription {
 public:
  Subscription() = default;
  // Ends the subscription: nothing is queued for it afterwards; events already queued for a
  // callback are still delivered. Returns at once; a repetition does nothing.
  Status Unsubscribe();
  explicit operator bool() const { return state_ != nullptr; }

  struct State {
    std::function<void()> remove;
    std::function<void()> close;
    std::thread delivery;
    std::once_flag once;
    ~State();
  };

  explicit Subscription(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

template <typename EventT, typename CommandT, typename ResponseT>
class BasicBus {
 public:
  using EventPtr = std::shared_ptr<const EventT>;
  using EventQueue = Queue<EventPtr>;
  using Callback = std::function<void(const EventPtr&)>;
  using BatchCallback = std::function<void(const std::vector<EventPtr>&)>;
  using CommandHandler = std::function<ResponseT(const CommandT&, bool)>;

  BasicBus() = default;
  BasicBus(const BasicBus&) = delete;
  BasicBus& operator=(const BasicBus&) = delete;

  Status PublishToTopic(std::string_view topic, const EventPtr& event) {
    std::shared_lock lock(mu_);
    for (const auto& entry : listeners_) {
      if (!entry.pattern->Matches(topic)) continue;
      if (entry.queue) {
        entry.queue->Push(event);
      } else {
        (*entry.call)({event});
      }
    }
    return Ok();
  }
  Status PublishEvent(const EventPtr& event) { return PublishToTopic(kDeviceEventTopic, event); }
  // Publishes the events in order, each queue taking them under one lock; the same as
  // publishing them one after another.
  Status PublishEvents(const std::vector<EventPtr>& events) {
    std::shared_lock lock(mu_);
    for (const auto& entry : listeners_) {
      if (!entry.pattern->Matches(kDeviceEventTopic)) continue;
      if (entry.queue) {
        entry.queue->PushAll(events.begin(), events.end());
      } else {
        (*entry.call)(events);
      }
    }
    return Ok();
  }

  Result<Subscription> ChanSubscribeToTopic(std::string_view pattern,
                                            std::shared_ptr<EventQueue> queue) {
    auto compiled = Pattern::Compile(pattern);
    if (!compiled) return Fail(compiled.error());
    AddListener(queue, *compiled);
    auto state = std::make_shared<Subscription::State>();
    state->remove = [this, q = queue.get()] { RemoveListener(q); };
    return Subscription(std::move(state));
  }
  Result<Subscription> ChanSubscribeEvent(std::shared_ptr<EventQueue> queue) {
    return ChanSubscribeToTopic(kDeviceEventTopic, std::move(queue));
  }

  Result<Subscription> SubscribeToTopic(std::string_view pattern, Callback callback) {
    // What has queued up is taken under one lock and then handed over one by one, so that a
    // waiting publisher is woken once per batch rather than once per event.
    return Deliver(pattern, [callback = std::move(callback)](EventQueue& queue) {
      for (auto events = queue.PopSome(queue.Capacity()); !events.empty();
           events = queue.PopSome(queue.Capacity())) {
        for (const auto& event : events) callback(event);
      }
    });
  }
  // Delivers what has queued up since the last call together, in order: up to a queue's worth
  // of events, so that work which costs per call (a hand-over to another thread, a transaction)
  // is paid once for many events.
  Result<Subscription> SubscribeToTopicBatch(std::string_view pattern, BatchCallback callback) {
    return Deliver(pattern, [callback = std::move(callback)](EventQueue& queue) {
      const size_t max = queue.Capacity();
      for (auto events = queue.PopSome(max); !events.empty(); events = queue.PopSome(max)) {
        callback(events);
      }
    });
  }
  // Runs the callback on the publisher's thread, before the publish returns, with what is
  // published together (one event, or the list of PublishEvents): no thread and no queue of its
  // own, so the publisher is held exactly as long as the callback takes. For short work that
  // never uses the bus; once Unsubscribe returns, no call is running or to come.
  Result<Subscription> SubscribeToTopicInPublisher(std::string_view pattern,
                                                   BatchCallback callback) {
    auto compiled = Pattern::Compile(pattern);
    if (!compiled) return Fail(compiled.error());
    auto call = std::make_shared<const BatchCallback>(std::move(callback));
    {
      std::unique_lock lock(mu_);
      listeners_.push_back(Listener{nullptr, *compiled, call});
    }
    auto state = std::make_shared<Subscription::State>();
    state->remove = [this, c = call.get()] { RemoveListener(c); };
    return Subscription(std::move(state));
  }
  Result<Subscription> SubscribeEventInPublisher(BatchCallback callback) {
    return SubscribeToTopicInPublisher(kDeviceEventTopic, std::move(callback));
  }
  Result<Subscription> SubscribeEvent(Callback callback) {
    return SubscribeToTopic(kDeviceEventTopic, std::move(callback));
  }
  Result<Subscription> SubscribeEventBatch(BatchCallback callback) {
    return SubscribeToTopicBatch(kDeviceEventTopic, std::move(callback));
  }

  Result<ResponseT> SendCommand(const CommandT& command) {
    std::shared_lock lock(mu_);
    if (commands_.empty()) return Fail(kErrNoCommandHandler);
    return commands_.begin()->second(command, true);
  }
  Result<Subscription> SubscribeCommand(CommandHandler handler) {
    uint64_t key;
    {
      std::unique_lock lock(mu_);
      key = next_command_key_++;
      commands_.emplace(key, std::move(handler));
    }
    auto state = std::make_shared<Subscription::State>();
    state->remove = [this, key] {
      std::unique_lock lock(mu_);
      commands_.erase(key);
    };
    return Subscription(std::move(state));
  }

  // Does nothing: subscriptions stay and publishing goes on.
  void Close() {}

 private:
  // A subscription whose own thread runs `loop` on a queue of its own until the queue closes.
  Result<Subscription> Deliver(std::string_view pattern, std::function<void(EventQueue&)> loop) {
    auto queue = std::make_shared<EventQueue>(kCallbackQueueSize);
    auto compiled = Pattern::Compile(pattern);
    if (!compiled) return Fail(compiled.error());
    AddListener(queue, *compiled);
    auto state = std::make_shared<Subscription::State>();
    state->remove = [this, q = queue.get()] { RemoveListener(q); };
    state->close = [queue] { queue->Close(); };
    state->delivery = std::thread([queue, loop = std::move(loop)] { loop(*queue); });
    return Subscription(std::move(state));
  }

  // Either a queue or, for a subscription in the publisher, the callback.
  struct Listener {
    std::shared_ptr<EventQueue> queue;
    std::shared_ptr<const Pattern> pattern;
    std::shared_ptr<const BatchCallback> call;
  };

  void AddListener(const std::shared_ptr<EventQueue>& queue,
                   std::shared_ptr<const Pattern> pattern) {
    std::unique_lock lock(mu_);
    for (auto& entry : listeners_) {
      if (entry.queue == queue) {
        entry.pattern = std::move(pattern);
        return;
      }
    }
    listeners_.push_back(Listener{queue, std::move(pattern), nullptr});
  }

  // Takes the write lock, so it waits for the publishes in progress.
  void RemoveListener(const void* queue_or_call) {
    std::unique_lock lock(mu_);
    std::erase_if(listeners_, [&](const Listener& l) {
      return l.queue ? l.queue.get() == queue_or_call : l.call.get() == queue_or_call;
    });
  }

  WriterPreferringMutex mu_;
  std::vector<Listener> listeners_;
  std::map<uint64_t, CommandHandler> commands_;
  uint64_t next_command_key_ = 1;
};

}  // namespace veyra::bus
