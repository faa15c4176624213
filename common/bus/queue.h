// A bounded first-in-first-out queue between threads.
//
// `Push` waits while the queue is full; `Pop` waits while it is empty and, once the queue is
// closed, drains what was queued before the close and then reports the end.
//
// Room that comes free wakes one waiting pusher, which wakes the next one when it leaves room
// behind, so that many pushers waiting on a busy queue do not all wake for room only one of
// them can take. A pusher wakes the waiting popper after it lets go of the lock, so that the
// popper does not wake only to wait for the lock.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace veyra::bus {

template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  size_t Capacity() const { return ring_.size(); }

  // Waits for room; false when the queue was closed (the item is dropped).
  bool Push(T item) {
    std::unique_lock lock(mu_);
    if (FullLocked()) {
      ++push_waiters_;
      not_full_.wait(lock, [&] { return !FullLocked() || closed_; });
      --push_waiters_;
    }
    if (closed_) return false;
    ring_[(head_ + size_) % ring_.size()] = std::move(item);
    ++size_;
    const bool wake = pop_waiters_ > 0;
    PassRoomOnLocked();
    lock.unlock();
    if (wake) not_empty_.notify_one();
    return true;
  }

  // Pushes the items in order under one lock, waiting for room whenever the queue is full;
  // false when the queue was closed (the items not yet queued are dropped).
  template <typename It>
  bool PushAll(It first, It last) {
    std::unique_lock lock(mu_);
    bool pushed = false;
    for (; first != last; ++first) {
      if (FullLocked() && !closed_) {
        if (pushed && pop_waiters_ > 0) not_empty_.notify_all();
        ++push_waiters_;
        not_full_.wait(lock, [&] { return !FullLocked() || closed_; });
        --push_waiters_;
        pushed = false;
      }
      if (closed_) return false;
      ring_[(head_ + size_) % ring_.size()] = *first;
      ++size_;
      pushed = true;
    }
    const bool wake = pushed && pop_waiters_ > 0;
    PassRoomOnLocked();
    lock.unlock();
    if (wake) not_empty_.notify_all();
    return true;
  }

  // The next item; empty once the queue is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    WaitForItemLocked(lock);
    if (size_ == 0) return std::nullopt;
    return TakeLocked();
  }

  // The next item within `timeout`; empty on time-out or at the end.
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (size_ == 0 && !closed_) {
      ++pop_waiters_;
      not_empty_.wait_for(lock, timeout, [&] { return size_ > 0 || closed_; });
      --pop_waiters_;
    }
    if (size_ == 0) return std::nullopt;
    return TakeLocked();
  }

  // Waits like Pop, then takes up to `max` items in their order; empty once the queue is closed
  // and drained.
  std::vector<T> PopSome(size_t max) {
    std::vector<T> items;
    std::unique_lock lock(mu_);
    WaitForItemLocked(lock);
    const size_t n = std::min(size_, max == 0 ? 1 : max);
    items.reserve(n);
    for (size_t i = 0; i < n; ++i) items.push_back(PopFrontLocked());
    if (n > 0 && push_waiters_ > 0) not_full_.notify_one();
    return items;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_ && size_ == 0;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return size_;
  }

 private:
  bool FullLocked() const { return size_ >= ring_.size(); }

  // A pusher that leaves room wakes the next waiting one.
  void PassRoomOnLocked() {
    if (push_waiters_ > 0 && !FullLocked()) not_full_.notify_one();
  }

  // Waits while the queue is empty and open.
  void WaitForItemLocked(std::unique_lock<std::mutex>& lock) {
    if (size_ > 0 || closed_) return;
    ++pop_waiters_;
    not_empty_.wait(lock, [&] { return size_ > 0 || closed_; });
    --pop_waiters_;
  }

  // Takes the first item out of the ring.
  T PopFrontLocked() {
    T item = std::move(*ring_[head_]);
    ring_[head_].reset();
    head_ = (head_ + 1) % ring_.size();
    --size_;
    return item;
  }

  T TakeLocked() {
    T item = PopFrontLocked();
    if (push_waiters_ > 0) not_full_.notify_one();
    return item;
  }

  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::vector<std::optional<T>> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
  int push_waiters_ = 0;
  int pop_waiters_ = 0;
  bool closed_ = false;
};

}  // namespace veyra::bus
