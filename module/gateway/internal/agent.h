// The gateway's registry of agents and their command streams.
//
// Every stored agent has an `Agent`: its identity (copied from the agency's events), the things
// it manages and, while it is connected, the `Connection` of its command stream. A connection
// sends one command at a time and waits for its acknowledgement without holding a thread;
// commands wait in the connection's own queue, so nobody who hands a command over (the
// repository's hooks, the agency's events, a stop) ever waits for an agent. An agent that does
// not acknowledge within the acknowledgement bound loses its connection.
#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common.pb.h"
#include "common/boot/logger/logger.h"
#include "common/model/wot/thing.h"
#include "event/event.pb.h"
#include "gateway/gateway.pb.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/grpc/decoded.h"

namespace veyra::module::gateway::internal {

// An agent's acknowledgement as the command stream reads it.
using AckIn = grpc::Decoded<api::Ack>;

// What the agents publish through.
class Publisher {
 public:
  virtual ~Publisher() = default;
  // Publishes on "device.event".
  virtual Status Event(std::shared_ptr<const ::event::Event> e) = 0;
  // Publishes the events in order on "device.event"; by default one after another.
  virtual Status Events(const std::vector<std::shared_ptr<const ::event::Event>>& events) {
    for (const auto& e : events) VEYRA_TRY(Event(e));
    return Ok();
  }
  virtual Status EventToTopic(const std::string& topic,
                              std::shared_ptr<const ::event::Event> e) = 0;
  // Publishes the thing's state ("status" and, when not empty, "reason"); failures are logged.
  virtual void ThingState(uint64_t thing, const std::string& status, const std::string& reason) = 0;
};

// The services every agent uses.
struct Host {
  std::function<Result<model::wot::Thing>(uint64_t)> get_thing;
  std::shared_ptr<Publisher> publisher;
  // Runs the agents' publications (connection events, thing states) in the order given, away
  // from the caller's thread, so that a full bus queue holds up no gRPC thread; false when it
  // refuses the task. Without one they run on the caller's thread.
  std::function<bool(std::function<void()>)> defer;
  boot::Logger logger;
  // How long an agent may take to acknowledge a command.
  Duration ack_timeout = std::chrono::seconds(30);
  // How many commands may wait for one agent.
  size_t queue_limit = 100000;
};

class Connection;

// Who the agent is, as the agency last told.
struct Identity {
  uint64_t id = 0;
  std::string type;
  std::string token;
  std::string controller;
  std::string secret;
  bool enabled = true;
  bool deny_thing = false;
  uint64_t tenant = 0;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  Agent(std::shared_ptr<const Host> host, Identity identity);

  uint64_t Id() const { return id_; }
  Identity Get() const;
  void Change(const std::function<void(Identity&)>& fn);

  bool IsResponsible(uint64_t thing) const;
  std::vector<uint64_t> Things() const;
  // Adds the thing; with `notify`, a connected agent receives the complete thing.
  void AssignThing(const model::wot::Thing& thing, bool notify);
  // Removes the thing; with `notify`, a connected agent receives a delete and the thing's state
  // becomes "unknown".
  void RemoveThing(uint64_t thing, bool notify);

  bool IsConnected() const;
  // Queues the command on the open connection; kErrAgentTerminated without one.
  Status Schedule(::gateway::AgentCommand command);
  Status SendCompleteThing(const model::wot::Thing& thing);

  // Allows connections again.
  void Start();
  // Refuses new connections and ends the open one: it receives TERMINATED "agent stopped" and
  // ends once that is acknowledged (or the acknowledgement bound passes).
  void Stop();

  // Opens the command stream of `ctx`: kErrAgentTerminated when stopped, kErrAgentAlreadyExists
  // when connected. The returned reactor queues INITIALIZE, the complete things and READY.
  Result<::grpc::ServerBidiReactor<AckIn, ::gateway::AgentCommand>*> Connect(
      ::grpc::CallbackServerContext* ctx);

 private:
  friend class Connection;
  void Disconnected(Connection* connection, const std::string& reason);
  // With work_mtx_ held: queues the publication of the connection's end, once.
  void AnnounceEndLocked(Connection& connection, const std::string& reason);

  std::shared_ptr<const Host> host_;
  const uint64_t id_;
  mutable std::shared_mutex mtx_;
  Identity identity_;
  std::set<uint64_t> things_;
  mutable std::mutex work_mtx_;
  bool stopped_ = false;
  std::shared_ptr<Connection> connection_;
};

// The registry of every agent.
class Registry {
 public:
  explicit Registry(std::shared_ptr<const Host> host) : host_(std::move(host)) {}

  // A stored agent with its things; the things must be known to the host.
  Status Load(const std::vector<std::pair<Identity, std::vector<uint64_t>>>& agents);
  Status Create(const Identity& identity);
  Status Delete(uint64_t agent);
  // Assigns a thing the host knows. The agency's assignment of a thing just created can come
  // before the thing's creation reaches the host (they arrive on two subscriptions): such an
  // assignment waits for the thing (ThingArrived) once the agent is known.
  Status AssignThing(uint64_t agent, uint64_t thing, bool notify);
  Status ThingAssignation(uint64_t agent, const model::wot::Thing& thing, bool notify);
  Status UnassignThing(uint64_t agent, uint64_t thing, bool notify);
  // The host now knows the thing: completes an assignment that waited for it.
  Status ThingArrived(const model::wot::Thing& thing);
  // The thing is gone: an assignment that waited for it is dropped.
  void ThingGone(uint64_t thing);
  Status Change(uint64_t agent, const std::function<void(Identity&)>& fn);
  Status SetEnabledState(uint64_t agent, bool enabled);
  // The agent that manages the thing (null without one) and whether it is connected.
  std::pair<std::shared_ptr<Agent>, bool> FindConnected(uint64_t thing) const;
  // The agent with this decimal id; kErrAgentNotFound otherwise.
  Result<std::shared_ptr<Agent>> FindResponsible(const std::string& id) const;
  // Stops every agent and forgets them.
  void Close();

 private:
  Result<std::shared_ptr<Agent>> Find(uint64_t agent) const;

  std::shared_ptr<const Host> host_;
  mutable std::shared_mutex ag_mtx_;
  std::map<uint64_t, std::shared_ptr<Agent>> indexed_;
  mutable std::shared_mutex t_mtx_;
  std::map<uint64_t, std::shared_ptr<Agent>> managed_;
  // Assignments waiting for their thing: thing -> (agent, notify). The lock is held from the
  // host's look-up to the entry, so a thing that arrives meanwhile finds the entry.
  std::mutex waiting_mtx_;
  std::map<uint64_t, std::pair<uint64_t, bool>> waiting_;
};

}  // namespace veyra::module::gateway::internal
