// Supervisions that only record what the alarm control asks of them, and the store the alarm
// tests open on a scratch database.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "module/alarming/internal/alarming/manager.h"
#include "module/alarming/internal/persistence/repository.h"
#include "module/alarming/internal/persistence/testing/fixture.h"

namespace veyra::module::alarming::testing {

// What the supervisions saw, by alarm id; samples as their recorded texts.
struct Seen {
  std::map<uint64_t, int> made;
  std::map<uint64_t, int> cancelled;
  std::map<uint64_t, std::vector<std::string>> fed;
  // What `Settle` answers: whether the supervision recorded an activation.
  std::map<uint64_t, bool> recorded;
};

class Recording : public Supervision {
 public:
  Recording(std::shared_ptr<Seen> seen, uint64_t id) : seen_(std::move(seen)), id_(id) {}
  void Feed(const DataCounterItem& s) override { seen_->fed[id_].push_back(SampleText(s.Value)); }
  void Cancel() override { ++seen_->cancelled[id_]; }
  bool Settle() override { return seen_->recorded[id_]; }

 private:
  std::shared_ptr<Seen> seen_;
  uint64_t id_;
};

inline SupervisionFactory Recorder(std::shared_ptr<Seen> seen) {
  return [seen](const HavocPtr& h) {
    ++seen->made[h->alarm.ID];
    return std::make_unique<Recording>(seen, h->alarm.ID);
  };
}

// The store over a fresh scratch database; null (with a test failure) when it cannot be made.
inline std::shared_ptr<persistence::Repository> OpenStore(
    std::unique_ptr<AlarmDb>& db, Duration repeat_floor = persistence::kDefaultRepeatFloor) {
  db = std::make_unique<AlarmDb>("sqlite");
  if (!db->ok()) return nullptr;
  auto repo = persistence::Repository::New(db->db(), repeat_floor);
  EXPECT_TRUE(repo);
  return repo ? *repo : nullptr;
}

}  // namespace veyra::module::alarming::testing
