// The one instance of a service that runs in this process, for the clients that would otherwise
// reach it over the network: set when the service starts, cleared when it stops. A caller that
// took the instance before the clearing finishes on it, since the slot only shares ownership.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace veyra {

template <typename T>
class InProcessSlot {
 public:
  void Set(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

  // Empties the slot when it still holds `value`, so that an instance that stops late never
  // clears the one that replaced it.
  void Clear(const T* value) {
    std::shared_ptr<T> cleared;
    {
      std::lock_guard lock(mu_);
      if (value_.get() != value) return;
      cleared = std::move(value_);
    }
    // Released outside the lock: the last reference goes here, or with the last call on it.
  }

  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace veyra
