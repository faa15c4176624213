/*
 * Keeps each agent's identity, its things and at most one open command stream, and publishes when
 * that stream comes and goes. Registry finds agents by their id or by a thing's id. An Agent
 * passes commands to its current Connection, which sends them one at a time over gRPC and awaits
 * an acknowledgement after each. A stream ends through End and then OnDone, which reports to
 * Agent::Disconnected. Locks nest in the order waiting_mtx_, ag_mtx_, t_mtx_, work_mtx_, then mtx_
 * or mu_; taking them the other way round can deadlock.
 */
#include "module/gateway/internal/agent.h"

#include <charconv>
#include <optional>
#include <utility>

#include "common/event/topics.h"
#include "common/utils/clock.h"
#include "common/utils/multi_error.h"
#include "module/gateway/internal/commands.h"
#include "module/gateway/internal/errors.h"

namespace veyra::module::gateway::internal {

namespace wot = model::wot;
using ::gateway::AgentCommand;
using ::gateway::ComState;

// One open command stream. It owns itself from its start until gRPC is done with it.
class Connection final : public ::grpc::ServerBidiReactor<AckIn, AgentCommand>,
                         public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Agent> agent, std::shared_ptr<const Host> host)
      : agent_(std::move(agent)), host_(std::move(host)) {}

  // Makes the connection its own owner, because Agent::Connect hands gRPC a raw pointer only.
  // OnDone gives this reference up.
  void Begin() { self_ = shared_from_this(); }

  // Turns false as soon as End runs, before gRPC calls OnDone, so the agent may connect again in
  // between.
  bool IsOpen() {
    std::lock_guard lock(mu_);
    return !finished_;
  }

  std::string Reason() {
    std::lock_guard lock(mu_);
    return reason_;
  }

  // Set, under the agent's work_mtx_, once the end of the connection is queued for publishing.
  bool end_announced = false;

  // Queues a command and starts the write itself if the stream is idle; otherwise OnReadDone picks
  // the command up later. The limit counts waiting commands, not the one in flight: with a limit
  // of 2, one command can be in flight and two can wait, and the next gets kErrQueueFull.
  Status Schedule(AgentCommand command) {
    std::unique_lock lock(mu_);
    if (finished_ || stopping_) return Fail(kErrAgentTerminated);
    if (queue_.size() >= host_->queue_limit) return Fail(kErrQueueFull);
    queue_.push_back(std::move(command));
    if (in_flight_) return Ok();
    TakeNext();
    WriteFromOutside(lock);
    return Ok();
  }

  // Ends the stream in an orderly way: TERMINATED goes behind the commands already queued, and
  // OnReadDone finishes the stream once it is answered. The queue limit is not applied, so a full
  // queue cannot block the stop. A second call does nothing.
  void Stop() {
    std::unique_lock lock(mu_);
    if (finished_ || stopping_) return;
    stopping_ = true;
    queue_.push_back(StatusCommand(ComState::TERMINATED, "agent stopped"));
    if (in_flight_) return;
    TakeNext();
    WriteFromOutside(lock);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      End(::grpc::Status(::grpc::StatusCode::CANCELLED, "agent stream closed"));
      return;
    }
    uint64_t seq;
    {
      std::lock_guard lock(mu_);
      // Ties the alarm to this one command. The first write sets seq_ to 1 and its alarm carries
      // 1; the acknowledgement raises seq_ to 2, so an alarm that fired just before it was
      // cancelled finds 1 != 2 and is ignored.
      seq = ++seq_;
      alarm_ = std::make_unique<::grpc::Alarm>();
      // The alarm holds a weak reference, so a pending one does not keep an ended connection
      // alive.
      alarm_->Set(std::chrono::system_clock::now() + host_->ack_timeout,
                  [weak = weak_from_this(), seq](bool fired) {
                    if (!fired) return;
                    if (auto self = weak.lock()) self->AckTimedOut(seq);
                  });
    }
    // Started after the alarm is set. If the read came first, the answer could arrive before there
    // was an alarm to cancel, and an answered command would time out.
    StartRead(&ack_);
  }

  // Handles the acknowledgement of current_ and moves on to the next command. in_flight_ stays
  // true up to the check of the queue, so no Schedule or Stop can replace current_ while it is
  // read here.
  void OnReadDone(bool ok) override {
    {
      std::lock_guard lock(mu_);
      ++seq_;
      if (alarm_) alarm_->Cancel();
    }
    if (!ok) {
      End(::grpc::Status(::grpc::StatusCode::CANCELLED, "agent stream closed"));
      return;
    }
    if (ack_.failure) {
      End(::grpc::Status(::grpc::StatusCode::CANCELLED,
                         grpc::UndecodableMessage(*ack_.failure).error_message()));
      return;
    }
    const api::Ack& ack = ack_.message;
    // A refused command is only logged; the stream stays open and the commands behind it are still
    // sent.
    if (ack.status() != api::SUCCESS) {
      host_->logger.Warn(
          "bad acknowledgement status on agent command",
          {boot::F("id", agent_->Id()), boot::F("thing", ThingOf(current_)),
           boot::F("command", current_.ShortDebugString()),
           boot::F("state", api::ResponseStatus_Name(ack.status())), boot::F("reason", ack.msg())});
    }
    std::unique_lock lock(mu_);
    // stopping_ is checked as well, so that only the TERMINATED queued by Stop can close the
    // stream.
    if (current_.has_communicationstatus() &&
        current_.communicationstatus().status() == ComState::TERMINATED && stopping_) {
      lock.unlock();
      End(::grpc::Status::OK);
      return;
    }
    if (queue_.empty()) {
      in_flight_ = false;
      return;
    }
    TakeNext();
    lock.unlock();
    // Needs no WriteFromOutside, because this is a reaction of the stream itself.
    StartWrite(&current_);
  }

  void OnCancel() override {
    // Noticed between two commands, the end of the stream is an ordinary one; a command in
    // flight fails with it.
    bool idle;
    {
      std::lock_guard lock(mu_);
      idle = !in_flight_;
    }
    End(idle ? ::grpc::Status::OK
             : ::grpc::Status(::grpc::StatusCode::CANCELLED, "context canceled"));
  }

  void OnDone() override {
    std::string reason;
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      queue_.clear();
      if (alarm_) alarm_->Cancel();
      reason = reason_;
    }
    // Called without mu_: Disconnected takes work_mtx_, and Agent::IsConnected takes mu_ while it
    // holds work_mtx_.
    agent_->Disconnected(this, reason);
    auto keep = std::move(self_);  // may be the last reference
  }

 private:
  // With mu_ held: moves the first queued command into current_.
  void TakeNext() {
    // The queue must not be empty, and the previous command must be answered: gRPC gets a pointer
    // to current_, which may not change during a write.
    in_flight_ = true;
    current_ = std::move(queue_.front());
    queue_.pop_front();
  }

  // Starts the write of current_ from a call that is no reaction of the stream, which an end
  // meanwhile must not overtake: the stream is finished only after the write has started.
  void WriteFromOutside(std::unique_lock<std::mutex>& lock) {
    // A counter and not a flag, since two starts can overlap: the first write may be answered
    // before its caller gets the lock back, and another caller may then start the next one.
    ++starting_;
    lock.unlock();
    StartWrite(&current_);
    lock.lock();
    std::optional<::grpc::Status> finish;
    // Only the last of the overlapping starts takes the deferred end, and the exchange empties it,
    // so Finish runs once.
    if (--starting_ == 0) finish = std::exchange(deferred_finish_, std::nullopt);
    lock.unlock();
    if (finish) Finish(*finish);
  }

  void AckTimedOut(uint64_t seq) {
    {
      std::lock_guard lock(mu_);
      // Covers an answer that came in the meantime and a stream that has already ended.
      if (seq != seq_ || finished_) return;
    }
    host_->logger.Warn("agent did not acknowledge in time",
                       {boot::F("id", agent_->Id()), boot::F("timeout", host_->ack_timeout)});
    End(::grpc::Status(::grpc::StatusCode::CANCELLED, kErrAckTimeout.Text()));
  }

  // The one way to finish the stream. Timeout, cancellation and failed reads or writes can meet
  // here from different threads; ended_ lets the first one through, and its reason is the one that
  // is published.
  void End(const ::grpc::Status& status) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      finished_ = true;
      reason_ = status.ok() ? kErrAgentTerminated.Text() : status.error_message();
      // A write being started from outside finishes the stream once it has started.
      if (starting_ > 0) {
        deferred_finish_ = status;
        return;
      }
    }
    Finish(status);
  }

  std::shared_ptr<Agent> agent_;
  std::shared_ptr<const Host> host_;
  std::shared_ptr<Connection> self_;
  std::mutex mu_;
  // Commands waiting behind current_, in the order of sending.
  std::deque<AgentCommand> queue_;
  AgentCommand current_;
  AckIn ack_;
  std::unique_ptr<::grpc::Alarm> alarm_;
  // Raised when a write is done and again when its read is done; it tells a current alarm from an
  // outdated one.
  uint64_t seq_ = 0;
  // True from TakeNext until an acknowledgement finds the queue empty. While it is true, callers
  // only queue.
  bool in_flight_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  bool ended_ = false;
  // Writes being started from outside the stream's reactions, and the end that waits for them.
  int starting_ = 0;
  std::optional<::grpc::Status> deferred_finish_;
  std::string reason_;
};

namespace {

std::shared_ptr<::event::Event> ConnectionEvent(uint64_t agent, ::event::EventType type) {
  auto e = std::make_shared<::event::Event>();
  e->mutable_id()->set_thingid(agent);
  e->set_type(type);
  e->set_last_event(true);
  return e;
}

void PublishConnection(const Host& host, uint64_t agent, ::event::EventType type) {
  const auto& topics = event::GatewayTopicEvent();
  auto topic = topics.find(type);
  // A type without a topic is skipped silently.
  if (topic == topics.end()) return;
  if (auto st = host.publisher->EventToTopic(topic->second, ConnectionEvent(agent, type)); !st) {
    host.logger.Error("unable to publish agent connection status update",
                      {boot::F("id", agent), boot::F("error", st.error())});
  }
}

// Runs `publish` through the host's deferral, or at once without one.
void Defer(const Host& host, uint64_t agent, std::function<void()> publish) {
  if (!host.defer) {
    publish();
    return;
  }
  // A refused deferral loses the update; it is logged and not tried again.
  if (!host.defer(std::move(publish))) {
    host.logger.Warn("unable to publish agent connection status update",
                     {boot::F("id", agent), boot::F("error", "publisher stopped or full")});
  }
}

}  // namespace

Agent::Agent(std::shared_ptr<const Host> host, Identity identity)
    : host_(std::move(host)), id_(identity.id), identity_(std::move(identity)) {}

Identity Agent::Get() const {
  std::shared_lock lock(mtx_);
  return identity_;
}

// `fn` runs with mtx_ held exclusively, so it must not call Get, Things or another method that
// takes mtx_.
void Agent::Change(const std::function<void(Identity&)>& fn) {
  std::unique_lock lock(mtx_);
  fn(identity_);
}

bool Agent::IsResponsible(uint64_t thing) const {
  std::shared_lock lock(mtx_);
  return things_.count(thing) > 0;
}

std::vector<uint64_t> Agent::Things() const {
  std::shared_lock lock(mtx_);
  return {things_.begin(), things_.end()};
}

// The thing is recorded even if the agent is offline; Connect sends all recorded things when the
// agent comes back. mtx_ is released before IsConnected, which takes work_mtx_.
void Agent::AssignThing(const wot::Thing& thing, bool notify) {
  {
    std::unique_lock lock(mtx_);
    things_.insert(thing.Id);
  }
  if (!notify || !IsConnected()) return;
  if (auto st = SendCompleteThing(thing); !st) {
    host_->logger.Error("unable to send thing during assignment", {boot::F("error", st.error())});
  }
}

void Agent::RemoveThing(uint64_t thing, bool notify) {
  {
    std::unique_lock lock(mtx_);
    things_.erase(thing);
  }
  if (!notify || !IsConnected()) return;
  api::ID id;
  id.set_thingid(thing);
  if (auto st = Schedule(DeleteCommand(id)); !st) {
    host_->logger.Error("unable to delete thing during unassignment",
                        {boot::F("error", st.error())});
  }
  // Reached even if the delete command could not be queued: the thing has no agent any more in
  // either case. An agent that is offline returns earlier and publishes nothing.
  Defer(*host_, id_, [host = host_, thing] {
    host->publisher->ThingState(thing, "unknown", "no agent assigned");
  });
}

bool Agent::IsConnected() const {
  std::lock_guard lock(work_mtx_);
  return connection_ && connection_->IsOpen();
}

Status Agent::Schedule(AgentCommand command) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(work_mtx_);
    // The copy keeps the connection alive after the lock is released, even if Disconnected drops
    // it meanwhile.
    connection = connection_;
  }
  if (!connection) return Fail(kErrAgentTerminated);
  return connection->Schedule(std::move(command));
}

// Stops at the first command that cannot be queued; those before it stay queued.
Status Agent::SendCompleteThing(const wot::Thing& thing) {
  for (auto& command : CompleteThing(thing, utils::UnixMilli())) {
    VEYRA_TRY(Schedule(std::move(command)));
  }
  return Ok();
}

// Opens nothing itself: it only lets the next Connect through.
void Agent::Start() {
  std::lock_guard lock(work_mtx_);
  stopped_ = false;
}

// Sets stopped_ first, under the lock, so that no new stream can begin while the current one is
// being ended.
void Agent::Stop() {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(work_mtx_);
    stopped_ = true;
    connection = connection_;
  }
  if (connection) connection->Stop();
}

// Opens the agent's stream and queues its initial state in a fixed order: INITIALIZE, the commands
// of each thing, READY. Failures on the way are logged, and the stream is returned all the same.
// It is refused while the agent is stopped or another stream is open.
Result<::grpc::ServerBidiReactor<AckIn, AgentCommand>*> Agent::Connect(
    ::grpc::CallbackServerContext*) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(work_mtx_);
    if (stopped_) return Fail(kErrAgentTerminated);
    if (connection_ && connection_->IsOpen()) return Fail(kErrAgentAlreadyExists);
    // A connection that ended but has not reported it yet is announced as ended first.
    if (connection_) AnnounceEndLocked(*connection_, connection_->Reason());
    connection = std::make_shared<Connection>(shared_from_this(), host_);
    connection->Begin();
    connection_ = connection;
  }
  auto things = Things();
  host_->logger.Debug("agent starts working", {boot::F("id", id_), boot::F("type", Get().type)});
  host_->logger.Debug("initializing agent", {boot::F("agent", id_)});
  utils::MultiError failures;
  failures.Append(connection->Schedule(StatusCommand(ComState::INITIALIZE)));
  for (uint64_t id : things) {
    auto thing = host_->get_thing(id);
    // A thing that cannot be looked up is left out, and the agent still gets the others.
    if (!thing) continue;
    for (auto& command : CompleteThing(*thing, utils::UnixMilli())) {
      if (failures.Append(connection->Schedule(std::move(command)))) break;
    }
  }
  failures.Append(connection->Schedule(StatusCommand(ComState::READY)));
  if (auto err = failures.Return()) {
    host_->logger.Error("unable to send thing during initialization", {boot::F("error", *err)});
  }
  Defer(*host_, id_,
        [host = host_, id = id_] { PublishConnection(*host, id, ::event::AgentConnectedType); });
  return connection.get();
}

void Agent::Disconnected(Connection* connection, const std::string& reason) {
  host_->logger.Debug("agent stopped", {boot::F("id", id_), boot::F("error", reason)});
  std::lock_guard lock(work_mtx_);
  // Does nothing if Connect has already announced this end while it replaced the connection. For
  // the same reason connection_ is reset only if it still points to this one; otherwise the
  // agent's newer stream would be dropped.
  AnnounceEndLocked(*connection, reason);
  // The ended connection refers to its agent; dropping it here ends that cycle.
  if (connection_.get() == connection) connection_.reset();
}

// Needs work_mtx_, which guards end_announced. The things are copied now, so later assignments do
// not change which of them are reported.
void Agent::AnnounceEndLocked(Connection& connection, const std::string& reason) {
  if (connection.end_announced) return;
  connection.end_announced = true;
  // Queued before the connection is dropped, so that the next connection of the agent, which
  // can only begin afterwards, is announced after it. Queueing never waits.
  Defer(*host_, id_, [host = host_, id = id_, things = Things(), reason] {
    PublishConnection(*host, id, ::event::AgentDisconnectedType);
    for (uint64_t thing : things) host->publisher->ThingState(thing, "auto_reconnect", reason);
  });
}

// --- registry ---------------------------------------------------------------------------------

Status Registry::Load(const std::vector<std::pair<Identity, std::vector<uint64_t>>>& agents) {
  // Both locks are held for the whole load, so no lookup sees an agent without its things. If two
  // agents list the same thing, managed_ keeps the later one.
  std::unique_lock ag(ag_mtx_);
  std::unique_lock t(t_mtx_);
  for (const auto& [identity, things] : agents) {
    auto agent = std::make_shared<Agent>(host_, identity);
    indexed_[identity.id] = agent;
    for (uint64_t id : things) {
      VEYRA_TRY_ASSIGN(thing, host_->get_thing(id));
      agent->AssignThing(thing, false);
      managed_[id] = agent;
    }
  }
  return Ok();
}

Status Registry::Create(const Identity& identity) {
  host_->logger.Debug("creating agent",
                      {boot::F("agent", identity.id), boot::F("type", identity.type)});
  std::unique_lock lock(ag_mtx_);
  if (indexed_.count(identity.id)) return Fail(kErrAgentAlreadyExists);
  Identity fresh = identity;
  // A new agent starts without controller and secret, whatever the caller passed.
  fresh.controller.clear();
  fresh.secret.clear();
  indexed_[identity.id] = std::make_shared<Agent>(host_, fresh);
  return Ok();
}

Status Registry::Delete(uint64_t agent) {
  host_->logger.Debug("deleting agent", {boot::F("agent", agent)});
  std::unique_lock lock(ag_mtx_);
  auto it = indexed_.find(agent);
  if (it == indexed_.end()) return Fail(kErrAgentNotFound);
  auto removed = it->second;
  removed->Stop();
  indexed_.erase(it);
  std::unique_lock t(t_mtx_);
  for (uint64_t thing : removed->Things()) {
    // The thing may belong to another agent by now. If thing 7 went from agent 1 to agent 2, agent
    // 1 still lists it, but managed_ points to agent 2, and that entry must survive the deletion
    // of agent 1.
    if (auto m = managed_.find(thing); m != managed_.end() && m->second == removed) {
      managed_.erase(m);
    }
  }
  return Ok();
}

Result<std::shared_ptr<Agent>> Registry::Find(uint64_t agent) const {
  std::shared_lock lock(ag_mtx_);
  auto it = indexed_.find(agent);
  if (it == indexed_.end()) return Fail(kErrAgentNotFound);
  return it->second;
}

Status Registry::AssignThing(uint64_t agent, uint64_t thing, bool notify) {
  host_->logger.Debug("assigning thing to agent",
                      {boot::F("agent", agent), boot::F("thing", thing)});
  // Held across the lookup and the entry into waiting_. Otherwise the thing could arrive between
  // the two: ThingArrived would find nothing waiting, and the assignment would be left behind.
  std::unique_lock waiting(waiting_mtx_);
  auto found = host_->get_thing(thing);
  if (!found) {
    if (!found.error().Is(wot::kErrNotFound)) return Fail(found.error());
    // An unknown agent is refused at once and not only when the thing arrives.
    VEYRA_TRY(Find(agent));
    host_->logger.Debug("the assigned thing is not known yet",
                        {boot::F("agent", agent), boot::F("thing", thing)});
    waiting_[thing] = {agent, notify};
    return Ok();
  }
  // Drops an older waiting assignment, which a later ThingArrived would otherwise apply over this
  // one.
  waiting_.erase(thing);
  waiting.unlock();
  return ThingAssignation(agent, *found, notify);
}

// Completes an assignment that was waiting for this thing. The entry is taken out first, so it is
// applied once; with nothing waiting, this is a success.
Status Registry::ThingArrived(const wot::Thing& thing) {
  std::pair<uint64_t, bool> assignment;
  {
    std::lock_guard waiting(waiting_mtx_);
    auto it = waiting_.find(thing.Id);
    if (it == waiting_.end()) return Ok();
    assignment = it->second;
    waiting_.erase(it);
  }
  return ThingAssignation(assignment.first, thing, assignment.second);
}

void Registry::ThingGone(uint64_t thing) {
  std::lock_guard waiting(waiting_mtx_);
  waiting_.erase(thing);
}

Status Registry::ThingAssignation(uint64_t agent, const wot::Thing& thing, bool notify) {
  VEYRA_TRY_ASSIGN(found, Find(agent));
  {
    std::unique_lock t(t_mtx_);
    managed_[thing.Id] = found;
  }
  found->AssignThing(thing, notify);
  return Ok();
}

Status Registry::UnassignThing(uint64_t agent, uint64_t thing, bool notify) {
  host_->logger.Debug("unassigning thing from agent",
                      {boot::F("agent", agent), boot::F("thing", thing)});
  // Also cancels an assignment that still waits for the thing, so it cannot take effect later.
  ThingGone(thing);
  VEYRA_TRY_ASSIGN(found, Find(agent));
  {
    std::unique_lock t(t_mtx_);
    managed_.erase(thing);
  }
  found->RemoveThing(thing, notify);
  return Ok();
}

Status Registry::Change(uint64_t agent, const std::function<void(Identity&)>& fn) {
  VEYRA_TRY_ASSIGN(found, Find(agent));
  found->Change(fn);
  return Ok();
}

// Enabling allows the next Connect but does not open a stream; disabling ends an open one after
// its queued commands.
Status Registry::SetEnabledState(uint64_t agent, bool enabled) {
  VEYRA_TRY_ASSIGN(found, Find(agent));
  found->Change([enabled](Identity& i) { i.enabled = enabled; });
  if (enabled) {
    found->Start();
  } else {
    found->Stop();
  }
  return Ok();
}

// Gives a null agent and false for a thing without an agent. The connection may end right after
// the check, so a following Schedule can still fail.
std::pair<std::shared_ptr<Agent>, bool> Registry::FindConnected(uint64_t thing) const {
  std::shared_lock lock(t_mtx_);
  auto it = managed_.find(thing);
  if (it == managed_.end()) return {nullptr, false};
  return {it->second, it->second->IsConnected()};
}

// Takes an agent id as text, and the whole text must be a decimal number that fits 64 bits: "12"
// is looked up, while "12a", "-1" and an empty text give kErrAgentNotFound.
Result<std::shared_ptr<Agent>> Registry::FindResponsible(const std::string& text) const {
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail(kErrAgentNotFound);
  }
  return Find(id);
}

// An agent with an open stream outlives the clearing, since its connection holds a reference to it
// until the stream is done.
void Registry::Close() {
  std::unique_lock ag(ag_mtx_);
  std::unique_lock t(t_mtx_);
  for (auto& [id, agent] : indexed_) agent->Stop();
  indexed_.clear();
  managed_.clear();
}

}  // namespace veyra::module::gateway::internal
