/*
 * Admits runs to a fixed set of threads by counts kept per alarm, target and tenant. Submit starts
 * a run that fits or queues it; when a run ends, Finished gives its counts back and scans the
 * queue for runs that fit now. One mutex guards the counts and the queue, and the Locked methods
 * expect it to be held.
 */
#include "module/alarming/internal/alarming/reaction_pool.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "common/utils/strings.h"

namespace veyra::module::alarming {

// With 8 threads an alarm and a target may hold 2 and a tenant 4; with 3 threads each share is 1,
// and 0 threads become 1.
ReactionPool::ReactionPool(size_t threads)
    : threads_(std::max<size_t>(threads, 1)),
      alarm_share_(std::max<size_t>(threads_ / 4, 1)),
      target_share_(std::max<size_t>(threads_ / 4, 1)),
      tenant_share_(std::max<size_t>(threads_ / 2, 1)),
      pool_(threads_) {}

// The mutex, counts and queue are destroyed before the pool, so the threads that use them are
// joined first.
ReactionPool::~ReactionPool() { Join(); }

std::string ReactionPool::TargetOf(const std::string& url) {
  size_t begin = url.find("://");
  begin = begin == std::string::npos ? 0 : begin + 3;
  size_t end = url.find_first_of("/?#", begin);
  std::string authority = url.substr(0, end == std::string::npos ? url.size() : end);
  // Credentials are no part of where the request goes.
  if (size_t at = authority.rfind('@'); at != std::string::npos && at >= begin) {
    authority.erase(begin, at + 1 - begin);
  }
  return utils::ToLower(authority);
}

bool ReactionPool::FitsLocked(const Owner& o) const {
  auto below = [](const auto& counts, const auto& key, size_t share) {
    auto it = counts.find(key);
    return it == counts.end() || it->second < share;
  };
  return running_ < threads_ && below(by_alarm_, o.alarm, alarm_share_) &&
         below(by_target_, o.target, target_share_) && below(by_tenant_, o.tenant, tenant_share_);
}

void ReactionPool::StartLocked(Job job) {
  ++running_;
  ++by_alarm_[job.owner.alarm];
  ++by_target_[job.owner.target];
  ++by_tenant_[job.owner.tenant];
  boost::asio::post(pool_, [this, job = std::move(job)] {
    job.run();
    Finished(job.owner);
  });
}

void ReactionPool::Submit(Owner owner, std::function<void()> run) {
  std::lock_guard lock(mu_);
  // Runs wait only while all threads are busy or for their own shares: a run that fits now
  // overtakes none that could start.
  if (FitsLocked(owner)) {
    StartLocked({std::move(owner), std::move(run)});
  } else {
    waiting_.push_back({std::move(owner), std::move(run)});
  }
}

void ReactionPool::Finished(const Owner& o) {
  std::lock_guard lock(mu_);
  --running_;
  auto release = [](auto& counts, const auto& key) {
    auto it = counts.find(key);
    // Keys without a running job are dropped, so the maps hold no more keys than there are runs.
    if (--it->second == 0) counts.erase(it);
  };
  release(by_alarm_, o.alarm);
  release(by_target_, o.target);
  release(by_tenant_, o.tenant);
  // The oldest runs that their shares allow go first; the others keep their places.
  for (auto it = waiting_.begin(); it != waiting_.end() && running_ < threads_;) {
    if (FitsLocked(it->owner)) {
      Job job = std::move(*it);
      it = waiting_.erase(it);
      StartLocked(std::move(job));
    } else {
      ++it;
    }
  }
}

// A finishing run posts waiting ones before its own handler ends, so the pool does not run out of
// work while any wait.
void ReactionPool::Join() { pool_.join(); }

}  // namespace veyra::module::alarming
