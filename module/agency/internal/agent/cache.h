// Every agent of every tenant in memory, with the things each one manages. The only way the
// agency reads or changes agents: changes go to the database first, then into memory, and the
// ones that concern others are announced through the publisher. Reads hand out copies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/boot/logger/logger.h"
#include "event/event.pb.h"
#include "module/agency/internal/events/publisher.h"
#include "module/agency/internal/persistence/database.h"
#include "module/agency/internal/types/agent.h"

namespace veyra::module::agency::agent {

namespace models = ::veyra::database::models;

class AgentCache {
 public:
  AgentCache(boot::Logger logger, std::shared_ptr<persistence::DataSource> database,
             std::shared_ptr<events::Publisher> pub);

  // Files every stored agent and its things; a failing read leaves the cache as it was.
  Status Load();
  // Empties both indexes.
  AgentCache& Reset();

  // Copies; kErrAgentNotFound on a miss.
  Result<types::Agent> Find(uint64_t id) const;
  Result<models::Agents> FindModel(uint64_t id) const;
  Result<types::Agent> FindByThingId(uint64_t thing) const;
  // The listed agents (every agent for an empty list), sorted by lower-cased name; fails at the
  // first id that is not cached.
  Result<std::vector<types::Agent>> FindAll(const std::vector<uint64_t>& ids) const;
  // As FindAll, but an empty list gives an empty list.
  Result<std::vector<models::Agents>> FindAllModel(const std::vector<uint64_t>& ids) const;

  // A change of one agent's columns, made on a copy; its failure stores nothing.
  using Change = std::function<Status(uint64_t id, types::Agent& agent)>;
  // Finds the agent, runs `change` on a copy, stores the copy (all columns but the controller,
  // which the associator writes) and publishes it with `type` when one is given. Changes of one
  // agent run one at a time, from the find to the index, so none is lost; the publication follows
  // after. The change may read the cache.
  Status Apply(uint64_t id, std::optional<::event::EventType> type, const Change& change);
  // Stores and files a new agent under a name that no agent of any tenant has (case counts) and
  // publishes its creation; `record` then holds what was stored.
  Status Create(models::Agents& record);
  // Removes the agent from the store and the cache, frees its things and publishes the deletion.
  Status Delete(uint64_t id);
  // Gives the stored things among `things` to the agent: each must begin with the agent's type
  // and be managed by no other agent, else nothing is assigned. With `propagate` one assignment
  // event per new thing follows.
  Status ApplyThings(uint64_t id, const std::vector<uint64_t>& things, bool propagate);
  // Takes those of `things` that the agent manages from it; others are ignored.
  Status DismissThings(uint64_t id, const std::vector<uint64_t>& things, bool propagate);
  // Sets the title and description (those given) of a managed thing's cached entry.
  void UpdateThingTexts(uint64_t thing, const std::optional<std::string>& title,
                        const std::optional<std::string>& description);

 private:
  Result<types::Agent> FindLocked(uint64_t id) const;
  // The lock that orders the changes of one agent.
  std::shared_ptr<std::mutex> AgentLock(uint64_t id);
  // Every publication result collected: none, the one failure, or a multi-error.
  static Status Collected(const std::vector<Status>& results);

  boot::Logger logger_;
  std::shared_ptr<persistence::DataSource> database_;
  std::shared_ptr<events::Publisher> pub_;

  // Keeps the announcements of creations and thing assignments in the order of the changes. It
  // is taken before any other lock, and they go out after the others are released: a
  // publication waits for room in subscribers' queues, and the subscriber of thing events, which
  // one of them may wait for in turn, needs the index and agent locks to empty its own queue.
  std::mutex publish_mu_;
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, types::Agent> indexed_;
  std::unordered_map<uint64_t, uint64_t> managed_;  // thing id to agent id

  std::mutex locks_mu_;
  std::unordered_map<uint64_t, std::weak_ptr<std::mutex>> locks_;
};

}  // namespace veyra::module::agency::agent
