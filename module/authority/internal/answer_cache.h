// Remembered answers of the authority, keyed by the whole question. An answer is used only while
// the permission generation is the one it was read at (a committed write of this process that
// decides permissions moves it) and while it is younger than the maximum age (writes of another
// process on the same database move nothing here). An answer's age is that of its oldest input:
// the time its read began, or earlier when it was judged from another remembered answer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "platform/base/duration.h"

namespace veyra::module::authority::internal {

template <typename V>
class AnswerCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Generation = std::function<uint64_t()>;
  // The clock that ages answers; the steady clock unless a test sets another.
  using Now = std::function<Clock::time_point()>;

  // A remembered answer and the time of its oldest input.
  struct Aged {
    V value;
    Clock::time_point born;
  };

  // A maximum age of zero (or less) remembers nothing. At most `capacity` answers are kept.
  AnswerCache(Duration max_age, Generation generation, Now now = nullptr, size_t capacity = 65536)
      : max_age_(max_age),
        generation_(std::move(generation)),
        now_(now ? std::move(now) : Now(&Clock::now)),
        per_shard_(capacity / kShards + 1) {}

  bool enabled() const { return max_age_ > Duration::zero(); }
  // The generation to read an answer at: taken before the database is asked, so that an answer
  // read while a write commits is stored under the generation that write leaves behind it.
  uint64_t generation() const { return generation_(); }
  // The time to stamp an answer with whose read begins now.
  Clock::time_point now() const { return now_(); }

  std::optional<Aged> Find(const std::string& key) const {
    if (!enabled()) return std::nullopt;
    const uint64_t now_generation = generation_();
    Shard& shard = ShardOf(key);
    std::shared_lock lock(shard.mu);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return std::nullopt;
    const Entry& e = it->second;
    if (e.generation != now_generation || now_() - e.answer.born >= max_age_) return std::nullopt;
    return e.answer;
  }

  std::optional<V> Get(const std::string& key) const {
    auto hit = Find(key);
    if (!hit) return std::nullopt;
    return std::move(hit->value);
  }

  // The number of answers held, used or not (for tests and measurements).
  size_t size() const {
    size_t n = 0;
    for (Shard& shard : shards_) {
      std::shared_lock lock(shard.mu);
      n += shard.entries.size();
    }
    return n;
  }

  // Remembers `value`, read at `read_generation` from inputs of which the oldest dates from
  // `born` (at the latest the time its read began: what commits during the read may be missed).
  void Put(const std::string& key, V value, uint64_t read_generation,
           Clock::time_point born) const {
    if (!enabled()) return;
    Shard& shard = ShardOf(key);
    std::unique_lock lock(shard.mu);
    // A full shard starts again rather than tracking which answer is the oldest.
    if (shard.entries.size() >= per_shard_ && !shard.entries.contains(key)) shard.entries.clear();
    shard.entries.insert_or_assign(key, Entry{Aged{std::move(value), born}, read_generation});
  }

  // The answer remembered for `key`, or `read` asked and its answer remembered; a failure of
  // `read` is not remembered. `born`, when given, receives the answer's age as `Find` gives it.
  template <typename Read>
  auto GetOr(const std::string& key, Read read, Clock::time_point* born = nullptr) const
      -> decltype(read()) {
    if (auto hit = Find(key)) {
      if (born != nullptr) *born = hit->born;
      return std::move(hit->value);
    }
    const uint64_t at = generation();
    const Clock::time_point began = now();
    auto answer = read();
    if (born != nullptr) *born = began;
    if (answer) Put(key, *answer, at, began);
    return answer;
  }

 private:
  static constexpr size_t kShards = 16;
  struct Entry {
    Aged answer;
    uint64_t generation = 0;
  };
  // Most questions are asked again and again (the roles of one caller for every request):
  // readers share the lock, so that they do not queue behind each other's copies.
  struct Shard {
    std::shared_mutex mu;
    std::unordered_map<std::string, Entry> entries;
  };
  Shard& ShardOf(const std::string& key) const {
    return shards_[std::hash<std::string>{}(key) % kShards];
  }

  Duration max_age_;
  Generation generation_;
  Now now_;
  size_t per_shard_;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace veyra::module::authority::internal
