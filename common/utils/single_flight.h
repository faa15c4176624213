// Merges calls that run at the same time under one key: the first caller runs the function,
// the others wait for it and take its result.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace veyra::utils {

template <typename T>
class SingleFlight {
 public:
  // The waiters' wait is bounded by the leader's function, which must itself be bounded.
  T Do(const std::string& key, const std::function<T()>& fn) {
    std::shared_ptr<Call> call;
    bool leader = false;
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(key);
      if (it != calls_.end()) {
        call = it->second;
      } else {
        call = std::make_shared<Call>();
        calls_.emplace(key, call);
        leader = true;
      }
    }
    if (!leader) {
      std::unique_lock lock(call->mu);
      call->cv.wait(lock, [&] { return call->done; });
      return call->value;
    }
    T value{};
    try {
      value = fn();
    } catch (...) {
      Finish(key, call, value);
      throw;
    }
    Finish(key, call, value);
    return value;
  }

 private:
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    T value{};
  };

  void Finish(const std::string& key, const std::shared_ptr<Call>& call, const T& value) {
    {
      std::lock_guard lock(mu_);
      calls_.erase(key);
    }
    std::lock_guard lock(call->mu);
    call->value = value;
    call->done = true;
    call->cv.notify_all();
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace veyra::utils
