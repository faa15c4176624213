// The threads that run reactions, shared fairly: a run waits while its alarm, its target or its
// tenant already holds its share of the threads, so that slow or hanging targets of one alarm,
// one address or one tenant never take the threads that the others' runs need.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace veyra::module::alarming {

class ReactionPool {
 public:
  // Who a run belongs to.
  struct Owner {
    uint64_t alarm = 0;
    uint64_t tenant = 0;
    // Where it goes: "mail", or a web hook's scheme, host and port.
    std::string target;
  };

  // `threads` threads; an alarm and a target may hold a quarter of them, a tenant half (each at
  // least one).
  explicit ReactionPool(size_t threads);
  ~ReactionPool();
  ReactionPool(const ReactionPool&) = delete;
  ReactionPool& operator=(const ReactionPool&) = delete;

  // Runs `run` on a thread of the pool once its owner's shares allow; runs that wait start in
  // the order they came, each as soon as its own shares allow.
  void Submit(Owner owner, std::function<void()> run);
  // Waits for every run, those waiting included, and joins the threads.
  void Join();

  // The share of a web hook's URL: its scheme, host and port in lower case.
  static std::string TargetOf(const std::string& url);

 private:
  struct Job {
    Owner owner;
    std::function<void()> run;
  };
  bool FitsLocked(const Owner& o) const;
  void StartLocked(Job job);
  void Finished(const Owner& o);

  const size_t threads_;
  const size_t alarm_share_, target_share_, tenant_share_;
  boost::asio::thread_pool pool_;
  std::mutex mu_;
  size_t running_ = 0;
  std::map<uint64_t, size_t> by_alarm_, by_tenant_;
  std::map<std::string, size_t> by_target_;
  std::deque<Job> waiting_;
};

}  // namespace veyra::module::alarming
