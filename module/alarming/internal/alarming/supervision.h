// The supervision of alarms: waiting out the observe time, the periodic checks of average and
// no-value alarms, activations, and the reactions of active alarms on their schedules.
//
// Every wait is an Asio timer of one small pool of threads, so that thousands of supervised
// alarms do not mean thousands of threads; each supervision's state lives on a strand of its own.
// Reaction runs (a web hook, a mail) block for up to their time limits and run on a pool of
// their own, so that they hold up neither the checks nor each other's waits; the runs of one
// reaction follow each other, and an alarm, a target or a tenant takes only its share of the
// pool (ReactionPool).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "common/boot/logger/logger.h"
#include "common/database/models/records.h"
#include "common/mailer/postman.h"
#include "module/alarming/internal/alarming/manager.h"
#include "module/alarming/internal/persistence/repository.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace veyra::module::alarming {

struct EngineDeps {
  std::shared_ptr<persistence::Repository> cache;
  // Sends a mail reaction; fails with "invalid email config" without a record.
  std::function<Status(const mailer::AlarmMail*)> mail;
  // Sends a web-hook request; any answer is a success.
  std::function<Status(const models::WebHookReactionConfig&)> hook;
  boot::Logger logger;
  size_t timer_threads = 2;
  // Shared fairly by alarms, targets and tenants (see ReactionPool).
  size_t reaction_threads = 8;
  // The shortest wait between the repeated runs of a reaction, whatever its stored interval.
  Duration repeat_floor = std::chrono::seconds(1);
};

class Engine {
 public:
  explicit Engine(EngineDeps deps);
  // Stops the engine.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Makes the supervisions the alarm control starts.
  SupervisionFactory Factory();
  // Ends every supervision, waits for the reaction runs under way and joins every thread. The
  // factory makes idle supervisions afterwards.
  void Stop();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The no-value condition: no sample, or the newest one older than `observe_ms` before `now_ms`.
bool NoValueHolds(const std::deque<DataCounterItem>& samples, int64_t now_ms, uint64_t observe_ms);
// The average condition over the samples not older than the observe time before `now_ms`.
bool AverageHolds(const std::deque<DataCounterItem>& samples, int64_t now_ms,
                  const models::Alarm& alarm);

}  // namespace veyra::module::alarming
