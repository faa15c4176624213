/*
 * Checks when ReadCycles sends a cycle and what each flush contains. Make builds the events, the
 * fixture's callback records each flush as a thing and a JSON string, and the tests compare that
 * record. Times are passed in as offsets from `t0_`, so no test has to wait.
 */
#include "module/things/internal/websocket/read_cycles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/model/wot/tests/events.h"
#include "common/utils/value.h"

namespace veyra::module::things::websocket {
namespace {

using model::wot::testing::Updated;
using namespace std::chrono_literals;

struct Flushed {
  uint64_t thing;
  std::string values;  // name=value pairs as JSON, sorted
  bool operator==(const Flushed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Flushed& f) {
  return os << f.thing << ":" << f.values;
}

// One event of an agent update of `total` events: type, thing, property, value as JSON (empty:
// none), the agent and the update's time.
event::Event Make(::event::EventType type, uint64_t thing, const std::string& name,
                  const std::string& value, uint64_t total = 3, uint64_t agent = 1,
                  int64_t timestamp = 1000) {
  auto core = std::make_shared<::event::Event>();
  core->set_type(type);
  core->mutable_id()->set_thingid(thing);
  core->mutable_id()->set_name(name);
  core->mutable_metadata()->set_agentid(agent);
  core->mutable_metadata()->set_timestamp(timestamp);
  core->set_total_number(total);
  if (type == ::event::PropertyUpdatedType) return event::Event(core, Updated(value));
  // Add reads the value of property updates only, so a default one is enough for other types.
  return event::Event(core, google::protobuf::Value());
}

class ReadCyclesTest : public ::testing::Test {
 protected:
  // The callback uses `flushed_`, which is constructed after `cycles_`; that works because flushes
  // happen only inside Add and Sweep, not during construction.
  ReadCycles cycles_{{.max_age = 1s, .max_open = 3}, [this](uint64_t thing, const Values& values) {
                       nlohmann::json j = nlohmann::json::object();
                       for (const auto& [name, v] : values) {
                         j[name] = v ? utils::FromValue(*v) : nullptr;
                       }
                       flushed_.push_back({thing, j.dump()});
                     }};
  std::vector<Flushed> flushed_;
  ReadCycles::Clock::time_point t0_ = ReadCycles::Clock::now();
};

constexpr auto kUpdated = ::event::PropertyUpdatedType;
constexpr auto kWrote = ::event::PropertyWroteType;

TEST_F(ReadCyclesTest, AnUpdateIsSentOncePerThingWhenEveryEventOfItCameBy) {
  // Two values of thing 7, a write confirmation and a value of thing 8: four events.
  cycles_.Add(Make(kUpdated, 7, "level", "42", 4), t0_);
  // Raises the count to 2 but stores nothing, so "level" keeps 42.
  cycles_.Add(Make(kWrote, 7, "level", "", 4), t0_);
  cycles_.Add(Make(kUpdated, 8, "temp", "20.5", 4), t0_);
  EXPECT_TRUE(flushed_.empty());
  // The fourth event reaches the total of 4 and triggers the flush, thing 7 before thing 8 because
  // a cycle's things are ordered by id.
  cycles_.Add(Make(kUpdated, 7, "mode", "", 4), t0_);
  EXPECT_EQ(flushed_,
            (std::vector<Flushed>{{7, R"({"level":42.0,"mode":null})"}, {8, R"({"temp":20.5})"}}));
  EXPECT_EQ(cycles_.Open(), 0u);
}

TEST_F(ReadCyclesTest, ARepeatedNameCountsAndTheLaterValueWins) {
  cycles_.Add(Make(kUpdated, 7, "level", "1", 2), t0_);
  cycles_.Add(Make(kUpdated, 7, "level", "2", 2), t0_);
  EXPECT_EQ(flushed_, (std::vector<Flushed>{{7, R"({"level":2.0})"}}));
}

TEST_F(ReadCyclesTest, AnIncompleteUpdateIsSentWhenOldOrWhenItsAgentBeginsAnother) {
  cycles_.Add(Make(kUpdated, 7, "level", "1", 3, 1, 1000), t0_);
  // Same timestamp as agent 1's event, but a separate cycle, since the agent is part of the key.
  cycles_.Add(Make(kUpdated, 9, "x", "5", 3, 2, 1000), t0_ + 500ms);
  cycles_.Sweep(t0_ + 999ms);
  EXPECT_TRUE(flushed_.empty());
  // Agent 1's cycle is now exactly `max_age` old and is sent; agent 2's is 500ms old and stays.
  cycles_.Sweep(t0_ + 1s);
  EXPECT_EQ(flushed_, (std::vector<Flushed>{{7, R"({"level":1.0})"}}));

  // Agent 2 begins its next update: the one before goes out first.
  cycles_.Add(Make(kUpdated, 9, "x", "6", 3, 2, 2000), t0_ + 1s);
  // The cycle with 5 left after one of its three events; the one with 6 is still open.
  EXPECT_EQ(flushed_.back(), (Flushed{9, R"({"x":5.0})"}));
  EXPECT_EQ(cycles_.Open(), 1u);
}

TEST_F(ReadCyclesTest, BeyondTheBoundTheOldestOpenUpdateIsSent) {
  for (uint64_t agent = 1; agent <= 3; ++agent) {
    cycles_.Add(Make(kUpdated, agent, "v", "1", 3, agent), t0_ + agent * 1ms);
  }
  EXPECT_TRUE(flushed_.empty());
  // Three cycles are already open, so the one opened first, agent 1's at 1ms, makes room and three
  // remain.
  cycles_.Add(Make(kUpdated, 4, "v", "1", 3, 4), t0_ + 4ms);
  EXPECT_EQ(flushed_, (std::vector<Flushed>{{1, R"({"v":1.0})"}}));
  EXPECT_EQ(cycles_.Open(), 3u);
}

}  // namespace
}  // namespace veyra::module::things::websocket
