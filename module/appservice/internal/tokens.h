// Authorization of app streams: the commissioner that asks the authority, one delegate per
// stream that holds its token and re-authorizes its things periodically, and the token store
// through which an app moves all its streams to a renewed token.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "authorization/authorization.pb.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/worker_pool.h"
#include "platform/context/context.h"

namespace veyra::module::appservice {

// The re-authorization period never goes below this.
inline constexpr Duration kMinAuthInterval = std::chrono::seconds(1);

// The caller's token from the request metadata "token": exactly one value, not empty.
Result<std::string> TokenFromMetadata(
    const std::multimap<::grpc::string_ref, ::grpc::string_ref>& metadata);

// Runs functions at given times on one thread; they must not block (they hand work on).
class Timers {
 public:
  using Clock = std::chrono::steady_clock;
  Timers();
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  uint64_t At(Clock::time_point at, std::function<void()> fn);
  // The function does not run once this returns, unless it is running now.
  void Cancel(uint64_t id);

 private:
  void Run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, uint64_t> due_;
  std::unordered_map<uint64_t, std::pair<Clock::time_point, std::function<void()>>> fns_;
  uint64_t next_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

using RequestFunc = std::function<Result<::authorization::AuthResponse>(
    const Context&, const ::authorization::AuthRequest&)>;

class Delegate;

// Makes the delegates and asks the authority for them.
class Commissioner {
 public:
  // `interval` gives the configured re-authorization period at each delegate's making.
  Commissioner(RequestFunc request, std::function<Duration()> interval,
               std::shared_ptr<WorkerPool> pool, std::shared_ptr<Timers> timers);
  std::shared_ptr<Delegate> CreateDelegate(std::string token, ::authorization::Scope scope);
  Result<::authorization::AuthResponse> RequestAuthorization(
      const Context& ctx, const ::authorization::AuthRequest& request) const {
    return request_(ctx, request);
  }

 private:
  RequestFunc request_;
  std::function<Duration()> interval_;
  std::shared_ptr<WorkerPool> pool_;
  std::shared_ptr<Timers> timers_;
};

struct AuthorizeResult {
  std::vector<uint64_t> unauthorized;
  bool all = false;
  // For an administrator (`all`): the named resources that the own tenant does not have.
  std::vector<uint64_t> missing;
};

// Called by the re-authorization with the things the user may no longer read, or its failure.
using ReactFunc = std::function<void(const std::vector<uint64_t>&, const std::optional<Error>&)>;

// The authorization of one stream.
class Delegate : public std::enable_shared_from_this<Delegate> {
 public:
  Delegate(std::string token, ::authorization::Scope scope, const Commissioner& comm,
           Duration interval, WorkerPool& pool, Timers& timers);
  ~Delegate();

  std::string Token() const;
  // Sets the token and re-authorizes at once, restarting the period.
  void UpdateToken(std::string token);
  // One question for `resources` (decimal thing ids).
  Result<AuthorizeResult> Authorize(const Context& ctx, const std::vector<std::string>& resources,
                                    ::authorization::Privilege privilege) const;
  // Re-authorizes `resources` for READ every period until `ctx` ends; `react` hears of every
  // check that did not grant them all.
  void AutoAuthorize(const Context& ctx, std::vector<std::string> resources, ReactFunc react);
  Duration Interval() const { return interval_; }

 private:
  void ArmLocked();
  void Check(uint64_t generation);

  mutable std::shared_mutex mtx_;
  std::string token_;
  const ::authorization::Scope scope_;
  const Commissioner& comm_;
  const Duration interval_;
  WorkerPool& pool_;
  Timers& timers_;

  // The re-authorization; a check or timer of an older generation does not arm again.
  std::mutex auto_mu_;
  bool running_ = false;
  bool reset_ = false;
  uint64_t generation_ = 0;
  uint64_t timer_ = 0;
  Context ctx_ = Context::Background();
  std::vector<std::string> resources_;
  ReactFunc react_;
};

// The open streams' delegates by the token they use.
class TokenStore {
 public:
  void Add(const std::string& token, const std::shared_ptr<Delegate>& user);
  void Delete(const std::string& token, const std::shared_ptr<Delegate>& user);
  // Takes `user` out under the token it uses now, in one step with a replacement.
  void DeleteCurrent(const std::shared_ptr<Delegate>& user);
  Status Replace(const std::string& old_token, const std::string& new_token);
  bool Empty() const;

 private:
  void DeleteLocked(const std::string& token, const std::shared_ptr<Delegate>& user);
  mutable std::mutex mtx_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Delegate>>> store_;
};

}  // namespace veyra::module::appservice
