/*
 * Turns samples and timers into recorded alarm activations and runs the reactions these call for.
 * The engine's factory makes a Channel per alarm behind a Handle; its timers run on a strand, and
 * an activation gives each reaction a Schedule that goes from Step to the reaction pool, through
 * Execute and back to Step. Alarm state is shared with the alarm control: `rows_mu` keeps an
 * activation and its row together and is taken before the alarm's `mu`. Stop has to end the
 * channels first, then join the reaction pool, then the timer threads.
 */
#include "module/alarming/internal/alarming/supervision.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "module/alarming/internal/alarming/reaction_pool.h"
#include "platform/base/duration.h"

namespace veyra::module::alarming {

namespace asio = boost::asio;
using google::protobuf::Value;

namespace {

// How often a reaction that keeps failing writes its line at most.
constexpr auto kFailureLogInterval = std::chrono::minutes(10);

// Wall-clock time, as it is compared with the samples' timestamps; the waits themselves use the
// steady clock.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Channel;

}  // namespace

// Held by the engine, its factories and each channel together, so a factory that outlives the
// engine can still read `stopped`.
struct Engine::Core {
  // `deps` is declared first, so the pool can take its thread count from it. The threads start in
  // the body, when every member they may touch exists.
  explicit Core(EngineDeps d)
      : deps(std::move(d)), work(asio::make_work_guard(io)), runs(deps.reaction_threads) {
    for (size_t i = 0; i < std::max<size_t>(deps.timer_threads, 1); ++i) {
      threads.emplace_back([this] { io.run(); });
    }
  }

  EngineDeps deps;
  asio::io_context io;
  // Keeps `io.run` from returning while no timer is pending. Stop resets it, and the threads then
  // leave once the remaining handlers are done.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  ReactionPool runs;

  std::mutex mu;  // guards `stopped` and `channels`
  bool stopped = false;
  // Weak, so that the map keeps no supervision alive. The raw pointer is the key because a channel
  // being destroyed can no longer be found through its weak pointer.
  std::map<const Channel*, std::weak_ptr<Channel>> channels;
};

namespace {

using Core = Engine::Core;

// The reactions started by one activation; ending it ends their schedules.
struct Activation;

// One reaction's schedule.
struct Schedule {
  // kOnce runs at once and is finished, kInitial works through the listed offsets, kRepeat goes on
  // at a fixed interval, and kDone ignores further steps.
  enum class Phase { kOnce, kInitial, kRepeat, kDone };
  Schedule(asio::strand<asio::io_context::executor_type>& strand) : timer(strand) {}
  uint64_t reaction = 0;
  asio::steady_timer timer;
  Phase phase = Phase::kOnce;
  std::vector<std::string> initial;
  std::optional<std::string> repeat;
  // Index of the next entry of `initial` to read; `previous` is the last offset used, both counted
  // from the activation.
  size_t next = 0;
  Duration previous{0};
  std::shared_ptr<Activation> activation;
};

struct Activation {
  // Atomic because the strand sets it while reaction threads read it before they execute.
  std::atomic<bool> ended{false};
  std::vector<std::shared_ptr<Schedule>> schedules;  // changed on the strand only
};

// The supervision of one alarm. Handlers hold a shared pointer to it, so it lives until its last
// timer, posted step and run are through, even when its handle has gone.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::shared_ptr<Core> core, HavocPtr h)
      : core_(std::move(core)),
        h_(std::move(h)),
        strand_(asio::make_strand(core_->io)),
        timer_(strand_),
        type_(h_->alarm.Type),
        began_(std::chrono::steady_clock::now()) {}

  // Takes the core's mutex, so the last reference to a channel must not be dropped by a thread
  // that holds it.
  ~Channel() {
    std::lock_guard lock(core_->mu);
    core_->channels.erase(this);
  }

  // An average needs the whole window of samples; the other types look at the newest one, so each
  // new sample replaces the last.
  void Feed(const DataCounterItem& sample) {
    std::lock_guard lock(samples_mu_);
    if (type_ != kTypeAverage) samples_.clear();
    samples_.push_back(sample);
    if (type_ == kTypeAverage) PruneLocked(NowMs());
  }

  // Posting under the mutex that guards `stopped` puts this start ahead of the end that Stop posts
  // to the same strand.
  void Start() {
    std::lock_guard lock(core_->mu);
    if (core_->stopped) return;
    asio::post(strand_, [self = shared_from_this()] { self->AwaitDelay(); });
  }

  // The caller holds the alarm's `rows_mu`. A standard alarm whose observe time is over but
  // whose activation the timer threads have not run yet (they are busy) is activated here, so
  // that the end which follows has an activation in its cycle and no activation is lost.
  bool Settle() {
    // An open activation is reported as it is, and only standard alarms can be settled here. The
    // result tells whether an activation is open.
    if (open_ || cancelled_ || type_ != kTypeStandard) return open_;
    if (std::chrono::steady_clock::now() < began_ + std::chrono::milliseconds(ObserveTime())) {
      return false;
    }
    // This records the activation without starting reactions; a timer handler that comes later
    // finds `open_` set and leaves.
    return ActivateLocked();
  }

  // Nothing is posted once the engine stops: its stop ended every supervision already.
  void Cancel() {
    // Set before the lock and without waiting for the strand, so a handler that takes `rows_mu`
    // after this no longer activates the alarm.
    cancelled_ = true;
    std::lock_guard lock(core_->mu);
    if (core_->stopped) return;
    asio::post(strand_, [self = shared_from_this()] { self->End(); });
  }

  // Ends the supervision on its strand and then calls `done`; for the engine's stop.
  void EndThen(std::function<void()> done) {
    // Both calls share one handler, so `done` tells the waiting thread that the schedules are
    // already cancelled.
    asio::post(strand_, [self = shared_from_this(), done = std::move(done)] {
      self->End();
      done();
    });
  }

 private:
  // Reads the limit afresh under the alarm's `mu`, so the caller must not hold that mutex. Callers
  // may hold `samples_mu_`, which makes the order `samples_mu_` before `mu`.
  uint64_t ObserveTime() const {
    std::shared_lock lock(h_->mu);
    return h_->alarm.Limits.ObserveTime;
  }

  // Expects the samples in time order, oldest in front. With an observe time of 60000 and now at
  // 1000000, samples before 940000 go and one at exactly 940000 stays, the same bound that
  // AverageHolds uses.
  void PruneLocked(int64_t now) {
    const int64_t oldest = now - static_cast<int64_t>(ObserveTime());
    while (!samples_.empty() && samples_.front().Timestamp < oldest) samples_.pop_front();
  }

  std::string NewestText() {
    std::lock_guard lock(samples_mu_);
    return samples_.empty() ? std::string() : SampleText(samples_.back().Value);
  }

  // Evaluates the alarm's condition at this moment. Standard alarms do not come here, so what is
  // not a no-value alarm is an average one.
  bool Condition() {
    const int64_t now = NowMs();
    std::lock_guard lock(samples_mu_);
    if (type_ == kTypeNoValue) return NoValueHolds(samples_, now, ObserveTime());
    PruneLocked(now);
    models::Alarm a;
    {
      std::shared_lock hl(h_->mu);
      // Copied so that the average is worked out from one consistent set of limits without holding
      // the alarm's lock.
      a = h_->alarm;
    }
    return AverageHolds(samples_, now, a);
  }

  // First step on the strand. Average and no-value alarms go to the periodic checks; a standard
  // alarm waits out its observe time once, or activates directly when that is zero.
  void AwaitDelay() {
    if (ended_) return;
    if (type_ != kTypeStandard) {
      Check();
      return;
    }
    const uint64_t observe = ObserveTime();
    if (observe == 0) {
      ActivateStandard();
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(observe));
    timer_.async_wait(
        asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
          // Cancelling a timer does not recall a handler that is already queued with success,
          // hence the test of `ended_` besides the error code.
          if (!ec && !self->ended_) self->ActivateStandard();
        }));
  }

  // Counts and records a new activation.
  void RecordActivation(uint64_t cycle, const std::string& value) {
    // Both callers hold `rows_mu` and have let go of `mu`. A failed write is logged and the
    // activation stands in memory.
    const uint64_t id = h_->alarm.ID;
    (void)core_->deps.cache->UpdateActivationCounter(id,      // best effort
                                                     cycle);  // the row of the activation counts
    if (auto st = core_->deps.cache->PersistAlarmActivation(id, true, true, cycle, value); !st) {
      core_->deps.logger.Error("failed to persist alarm status: " + st.error().Text(),
                               {boot::F("alarm_id", id)});
    }
  }

  // Counts and records the activation of a standard alarm; `rows_mu` is held.
  bool ActivateLocked() {
    // Returns false and changes nothing when the alarm has been disabled or is no longer
    // triggered. The number is taken under the lock: after 4 activations this one becomes cycle 5,
    // and its row carries that number.
    uint64_t cycle;
    {
      std::unique_lock lock(h_->mu);
      if (!h_->enabled || !h_->triggered) return false;
      h_->activated = true;
      h_->acknowledged = false;
      cycle = ++h_->alarm.Activations;
    }
    // Called after `mu` is released, because NewestText locks `samples_mu_`, which other paths
    // take before `mu`.
    RecordActivation(cycle, NewestText());
    open_ = true;
    return true;
  }

  void ActivateStandard() {
    {
      // A cancelled supervision no longer activates, even when a later one triggered the alarm;
      // one that its cancel activated already has ended.
      std::lock_guard rows(h_->rows_mu);
      if (cancelled_ || open_ || !ActivateLocked()) return;
    }
    // Started once `rows_mu` is free again. `current_` stays empty for a standard alarm; its
    // activation lasts until End goes through `activations_`.
    StartReactions(std::make_shared<Activation>());
  }

  // Sets the timer for the next look at the condition and is called again after each one, so a
  // single timer is pending at a time.
  void Check() {
    if (ended_) return;
    const uint64_t observe = ObserveTime();
    bool activated;
    {
      std::shared_lock lock(h_->mu);
      activated = h_->activated;
    }
    // With an observe time of 60000 ms an active alarm is looked at every 6000 ms. An inactive one
    // waits the full 60000 when its condition holds now, and 6000 otherwise. The floor below turns
    // an observe time of 500, a tenth of which is 50, into a wait of 100 ms.
    uint64_t wait = activated ? observe / 10 : Condition() ? observe : observe / 10;
    timer_.expires_after(std::chrono::milliseconds(std::max<uint64_t>(wait, 100)));
    timer_.async_wait(
        asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
          if (!ec && !self->ended_) self->OnCheck();
        }));
  }

  // Compares the condition with the recorded state and acts on a change only: a rising one
  // activates the alarm, a falling one ends the activation.
  void OnCheck() {
    bool enabled, was;
    {
      std::shared_lock lock(h_->mu);
      enabled = h_->enabled;
      was = h_->activated;
    }
    // A disabled alarm sets no further timer, which is what stops the checks.
    if (!enabled) {
      End();
      return;
    }
    const bool now = Condition();
    if (now && !was) {
      {
        std::lock_guard rows(h_->rows_mu);
        // Tested under `rows_mu`, so that no row is written for a supervision cancelled in the
        // meantime. Leaving here also skips the next check; the posted End does the rest.
        if (cancelled_) return;
        uint64_t cycle;
        {
          std::unique_lock lock(h_->mu);
          h_->activated = true;
          h_->triggered = true;
          h_->acknowledged = false;
          cycle = ++h_->alarm.Activations;
        }
        RecordActivation(cycle, "-");
        open_ = true;
      }
      current_ = std::make_shared<Activation>();
      // Kept in `current_` so that the falling edge can end just these schedules.
      StartReactions(current_);
    } else if (!now && was) {
      {
        std::lock_guard rows(h_->rows_mu);
        if (cancelled_) return;
        uint64_t cycle;
        {
          std::unique_lock lock(h_->mu);
          h_->activated = false;
          enabled = h_->enabled;
          // The end is written to the row of the running cycle, so the counter is read here and
          // not raised.
          cycle = h_->alarm.Activations;
        }
        const uint64_t id = h_->alarm.ID;
        if (auto st = core_->deps.cache->PersistAlarmActivation(id, enabled, false, cycle, "-");
            !st) {
          core_->deps.logger.Error("failed to persist alarm status: " + st.error().Text(),
                                   {boot::F("alarm_id", id)});
        }
        open_ = false;
      }
      // Empty when the alarm was already active as this supervision began; there are then no
      // schedules of ours to end.
      if (current_) EndActivation(*current_);
      std::erase(activations_, current_);
      current_.reset();
    }
    Check();
  }

  // Runs on the strand and may run twice, once for Cancel and once for Stop; the second finds
  // nothing left. A reaction already executing is not interrupted, but its schedule takes no
  // further step.
  void End() {
    ended_ = true;
    timer_.cancel();
    for (const auto& a : activations_) EndActivation(*a);
    activations_.clear();
    current_.reset();
  }

  // The schedules refer to their activation; letting go of them here ends that cycle.
  static void EndActivation(Activation& a) {
    a.ended = true;
    for (const auto& s : a.schedules) s->timer.cancel();
    a.schedules.clear();
  }

  // Gives each reaction of the alarm its own schedule and takes the first step of each, on the
  // strand.
  void StartReactions(const std::shared_ptr<Activation>& activation) {
    activations_.push_back(activation);
    std::vector<models::Reaction> reactions;
    {
      std::shared_lock lock(h_->mu);
      // Copied first, because Step leads to OwnerOf, which locks `mu` again on this same thread.
      for (const auto& [id, r] : h_->reactions) reactions.push_back(r);
    }
    for (const auto& r : reactions) {
      auto s = std::make_shared<Schedule>(strand_);
      s->reaction = r.ID;
      s->initial = r.Intervals.Initial;
      s->repeat = r.Intervals.Repeat;
      const bool repeats = s->repeat && !s->repeat->empty();
      // A reaction with only a repeat interval starts in kInitial too: its empty list falls
      // through to kRepeat, so its first run comes after one interval. One flagged as having
      // intervals but with none set runs once.
      s->phase = r.HasInterval && (!s->initial.empty() || repeats) ? Schedule::Phase::kInitial
                                                                   : Schedule::Phase::kOnce;
      s->activation = activation;
      activation->schedules.push_back(s);
      Step(s);
    }
  }

  // Takes the schedule to its next run; on the strand.
  void Step(const std::shared_ptr<Schedule>& s) {
    if (s->activation->ended) return;
    switch (s->phase) {
      case Schedule::Phase::kOnce:
        // Set before the run, so that the step which follows it finds nothing more to do.
        s->phase = Schedule::Phase::kDone;
        Run(s);
        return;
      case Schedule::Phase::kInitial:
        while (s->next < s->initial.size()) {
          // Offsets count from the activation and become waits between runs: 0, 30 and 120 seconds
          // give waits of 0, 30 and 90. An entry that does not parse is skipped, and one smaller
          // than its predecessor runs without a wait.
          auto offset = ParseDuration(s->initial[s->next++]);
          if (!offset) continue;
          Duration wait = std::max(*offset - s->previous, Duration::zero());
          s->previous = *offset;
          WaitThenRun(s, wait);
          return;
        }
        s->phase = Schedule::Phase::kRepeat;
        [[fallthrough]];
      case Schedule::Phase::kRepeat: {
        auto every = s->repeat ? ParseDuration(*s->repeat) : Result<Duration>(Fail("no repeat"));
        bool enabled;
        {
          std::shared_lock lock(h_->mu);
          enabled = h_->enabled;
        }
        // A missing, unreadable or non-positive interval ends the schedule, as does an alarm that
        // is disabled by now.
        if (!every || *every <= Duration::zero() || !enabled) {
          s->phase = Schedule::Phase::kDone;
          return;
        }
        // Rows stored before the floor was checked, or under a lower one, wait the floor.
        WaitThenRun(s, std::max(*every, core_->deps.repeat_floor));
        return;
      }
      case Schedule::Phase::kDone:
        return;
    }
  }

  void WaitThenRun(const std::shared_ptr<Schedule>& s, Duration wait) {
    if (wait <= Duration::zero()) {
      Run(s);
      return;
    }
    s->timer.expires_after(wait);
    s->timer.async_wait(
        asio::bind_executor(strand_, [self = shared_from_this(), s](boost::system::error_code ec) {
          if (!ec && !s->activation->ended) self->Run(s);
        }));
  }

  // Runs the reaction on the reaction pool, then goes on with its schedule.
  void Run(const std::shared_ptr<Schedule>& s) {
    // The next step is posted after the run returns, which keeps the runs of one reaction from
    // overlapping. `ended` is tested on the pool thread because the run may have queued there for
    // long.
    core_->runs.Submit(OwnerOf(s->reaction), [self = shared_from_this(), s] {
      if (!s->activation->ended) self->Execute(s->reaction);
      asio::post(self->strand_, [self, s] { self->Step(s); });
    });
  }

  // Whose share of the reaction pool a run takes: its alarm's, its tenant's and its target's
  // (the mail service, or the host of the hook's own URL, else of its template).
  ReactionPool::Owner OwnerOf(uint64_t reaction_id) {
    ReactionPool::Owner owner;
    owner.alarm = h_->alarm.ID;
    std::shared_lock lock(h_->mu);
    owner.tenant = h_->thing.Tenant;
    auto it = h_->reactions.find(reaction_id);
    // The reaction was removed meanwhile; the run still counts for its alarm and tenant, under an
    // empty target.
    if (it == h_->reactions.end()) return owner;
    const models::Reaction& r = it->second;
    const std::string kind = r.Config ? r.Config->kind : r.Type;
    if (kind != "hook") {
      owner.target = "mail";
      return owner;
    }
    const auto* own =
        r.Config ? std::get_if<models::WebHookReactionConfig>(&r.Config->data) : nullptr;
    if (own && own->Url && !own->Url->empty()) {
      owner.target = ReactionPool::TargetOf(*own->Url);
    } else {
      // The template is not looked up here, so runs that rely on template 7 share the key
      // "template 7".
      owner.target = "template " + std::to_string(r.TemplateID.value_or(0));
    }
    return owner;
  }

  // Logs a failed run of the reaction: its first failure, then one line per interval at most
  // with the count of those held back.
  void LogFailure(uint64_t reaction_id, std::string message, boot::Fields fields) {
    std::shared_ptr<boot::RateLimited> log;
    {
      std::unique_lock lock(h_->mu);
      auto& slot = h_->failure_logs[reaction_id];
      // Kept with the alarm and not with the channel, so a new supervision of the same alarm goes
      // on with the same interval.
      if (!slot) slot = std::make_shared<boot::RateLimited>(kFailureLogInterval);
      log = slot;
    }
    log->Error(core_->deps.logger, message, std::move(fields));
  }

  void Execute(uint64_t reaction_id);

  // Declared ahead of the strand and timer, which use its `io_context`, and therefore destroyed
  // after them.
  std::shared_ptr<Core> core_;
  HavocPtr h_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  const std::string type_;

  // Feed is called from outside the strand, so the samples need a lock of their own.
  std::mutex samples_mu_;
  std::deque<DataCounterItem> samples_;

  const std::chrono::steady_clock::time_point began_;
  // Set by `Cancel` at once, before its end reaches the strand.
  std::atomic<bool> cancelled_{false};
  // An activation of this supervision is recorded and has not ended; under `rows_mu`.
  bool open_ = false;
  // On the strand only.
  bool ended_ = false;
  std::vector<std::shared_ptr<Activation>> activations_;
  std::shared_ptr<Activation> current_;  // of an average or no-value alarm
};

// Null when there is no configuration or when it is of another kind than `Config`.
template <typename Config>
const Config* ConfigOf(const std::optional<models::ReactionConfig>& c) {
  return c ? std::get_if<Config>(&c->data) : nullptr;
}

// An empty string counts as not set, so a reaction cannot blank out a field of its template.
void Over(std::optional<std::string>& base, const std::optional<std::string>& own) {
  if (own && !own->empty()) base = own;
}

// Runs one reaction on a pool thread: copies it, merges its template with its own settings, sends
// the hook or mail and stores the outcome.
void Channel::Execute(uint64_t reaction_id) {
  const auto& deps = core_->deps;
  models::Reaction r;
  {
    std::shared_lock lock(h_->mu);
    auto it = h_->reactions.find(reaction_id);
    if (it == h_->reactions.end()) return;
    // A copy, so that the alarm's lock is not held while the request or mail blocks.
    r = it->second;
  }
  std::optional<models::ReactionTemplate> tmpl;
  // A template ID of 0 means the same as none.
  if (r.TemplateID && *r.TemplateID != 0) {
    auto found = deps.cache->FindTemplateOfAlarm(r.AlarmID, *r.TemplateID);
    if (!found) {
      deps.logger.Error("failed to find template: " + found.error().Text(),
                        {boot::F("template", *r.TemplateID)});
      return;
    }
    tmpl = std::move(*found);
  }
  {
    std::unique_lock lock(h_->mu);
    auto it = h_->reactions.find(reaction_id);
    // Counts in the shared record so that later runs go on from there. If the reaction was removed
    // since the first lookup, the copy alone is raised.
    r.ExecutionCounter = it != h_->reactions.end() ? ++it->second.ExecutionCounter
                                                   : static_cast<uint16_t>(r.ExecutionCounter + 1);
  }
  const std::string kind = r.Config ? r.Config->kind : r.Type;
  auto template_mismatch = [&] {
    LogFailure(r.ID, "failed to execute reaction: ",
               {boot::F("reaction", r.ID), boot::F("template", *r.TemplateID)});
  };
  Status outcome = Ok();
  if (kind == "hook") {
    const auto* own = ConfigOf<models::WebHookReactionConfig>(r.Config);
    std::optional<models::WebHookReactionConfig> config;
    if (tmpl) {
      const auto* base = ConfigOf<models::WebHookReactionConfig>(tmpl->Config);
      // A template of another kind sends nothing and stores no execution; the failure is logged.
      if (!base) {
        template_mismatch();
        return;
      }
      config = *base;
      if (own) {
        // The template's Authorization and body are meant for the template's own URL: a
        // reaction that sends elsewhere gets neither.
        if (own->Url && !own->Url->empty() && own->Url != base->Url) {
          // Dropped before the reaction's own values are laid over, so an Authorization or body
          // that the reaction brings itself is kept.
          config->Header.Authorization.reset();
          config->Content.reset();
        }
        Over(config->Url, own->Url);
        Over(config->HttpMethod, own->HttpMethod);
        Over(config->Content, own->Content);
        Over(config->Header.Authorization, own->Header.Authorization);
        Over(config->Header.ContentType, own->Header.ContentType);
        Over(config->Header.UserAgent, own->Header.UserAgent);
      }
    } else if (own) {
      config = *own;
    }
    outcome = config ? deps.hook(*config) : Status(Fail("web hook without configuration"));
  } else if (kind == "email") {
    const auto* own = ConfigOf<models::EmailReactionConfig>(r.Config);
    std::optional<models::EmailReactionConfig> config;
    if (tmpl) {
      if (const auto* base = ConfigOf<models::EmailReactionConfig>(tmpl->Config)) {
        config = *base;
        if (own) {
          Over(config->Subject, own->Subject);
          Over(config->Message, own->Message);
          Over(config->Address, own->Address);
        }
      } else {
        template_mismatch();
      }
    } else if (own) {
      config = *own;
    }
    std::optional<mailer::AlarmMail> mail;
    if (config)
      mail = mailer::AlarmMail{config->Address.value_or(""), config->Subject, config->Message};
    // Without a configuration the sender gets a null pointer and answers with the failure, which
    // is then logged and stored like others.
    outcome = deps.mail(mail ? &*mail : nullptr);
  } else {
    return;
  }
  if (!outcome) {
    LogFailure(r.ID, "failed to execute reaction: " + outcome.error().Text(),
               {boot::F("reaction", r.ID)});
  }
  // Successful runs are stored as well, with `failure` left empty.
  std::optional<Error> failure;
  if (!outcome) failure = outcome.error();
  if (auto st = deps.cache->PersistReactionExecution(r, failure); !st) {
    deps.logger.Error("failed to persist reaction execution: " + st.error().Text(),
                      {boot::F("reaction", r.ID)});
  }
}

// What the alarm control holds of a channel. Dropping it does not end the supervision, since a
// pending timer keeps the channel alive; Cancel does.
class Handle : public Supervision {
 public:
  explicit Handle(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  void Feed(const DataCounterItem& sample) override { channel_->Feed(sample); }
  void Start() override { channel_->Start(); }
  void Cancel() override { channel_->Cancel(); }
  bool Settle() override { return channel_->Settle(); }

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace

// Only the last sample is looked at, so the newest must be at the back. With now at 100000 and an
// observe time of 60000, a newest sample at 40000 does not hold yet, and one at 39999 does.
bool NoValueHolds(const std::deque<DataCounterItem>& samples, int64_t now_ms, uint64_t observe_ms) {
  return samples.empty() || samples.back().Timestamp < now_ms - static_cast<int64_t>(observe_ms);
}

bool AverageHolds(const std::deque<DataCounterItem>& samples, int64_t now_ms,
                  const models::Alarm& a) {
  const int64_t oldest = now_ms - static_cast<int64_t>(a.Limits.ObserveTime);
  double sum = 0;
  size_t count = 0;
  for (const auto& s : samples) {
    if (s.Timestamp < oldest) continue;
    // A value that is not a number enters the average as 0 and is counted.
    sum += s.Value.kind_case() == Value::kNumberValue ? s.Value.number_value() : 0;
    ++count;
  }
  // Without samples in the window the condition fails, which also ends an active average alarm.
  if (count == 0) return false;
  const double avg = sum / static_cast<double>(count);
  const auto& v = a.Limits.Value;
  // The deadband lies half on each side of the limit: a limit of 10 with a deadband of 2 gives 9
  // and 11. "Less than" then needs an average under 9 and "greater than" one over 11.
  const double upper =
      (v && v->kind_case() == Value::kNumberValue ? v->number_value() : 0) + a.Limits.Deadband / 2;
  const double lower = upper - a.Limits.Deadband;
  // An operator that cannot be read is treated as equality.
  switch (OperatorTypeFromString(a.Limits.Operator).value_or(OperatorType::kEQ)) {
    case OperatorType::kEQ:
      return lower < avg && avg < upper;
    case OperatorType::kNE:
      return avg >= upper || avg <= lower;
    case OperatorType::kLT:
      return avg < lower;
    case OperatorType::kLE:
      return avg <= lower;
    case OperatorType::kGT:
      return avg > upper;
    case OperatorType::kGE:
      return avg >= upper;
  }
  return false;
}

Engine::Engine(EngineDeps deps) : core_(std::make_shared<Core>(std::move(deps))) {}

Engine::~Engine() { Stop(); }

// The check of `stopped` and the registration share one lock, so Stop either finds the new channel
// or the caller gets an idle supervision.
SupervisionFactory Engine::Factory() {
  return [core = core_](const HavocPtr& h) -> std::unique_ptr<Supervision> {
    std::lock_guard lock(core->mu);
    if (core->stopped) return IdleSupervision()(h);
    auto channel = std::make_shared<Channel>(core, h);
    core->channels.emplace(channel.get(), channel);
    return std::make_unique<Handle>(std::move(channel));
  };
}

// Must not be called from a timer or reaction thread, as it joins both kinds. A later call returns
// at once.
void Engine::Stop() {
  std::vector<std::shared_ptr<Channel>> live;
  {
    std::lock_guard lock(core_->mu);
    if (core_->stopped) return;
    core_->stopped = true;
    for (const auto& [key, weak] : core_->channels) {
      // Fails for a channel already being destroyed, whose destructor waits for this mutex. The
      // references are collected and released outside the lock for the same reason.
      if (auto ch = weak.lock()) live.push_back(std::move(ch));
    }
  }
  // Every supervision ends before the reaction pool is joined, so that no run is queued later.
  std::vector<std::future<void>> ended;
  for (const auto& ch : live) {
    // Shared because `std::function` needs a copyable callable and a promise cannot be copied.
    auto done = std::make_shared<std::promise<void>>();
    ended.push_back(done->get_future());
    ch->EndThen([done] { done->set_value(); });
  }
  for (auto& f : ended) f.wait();
  live.clear();
  // Runs still queued see their activation ended and return without executing. The timer threads
  // are still up to take the steps they post.
  core_->runs.Join();
  core_->work.reset();
  for (auto& t : core_->threads) t.join();
}

}  // namespace veyra::module::alarming
