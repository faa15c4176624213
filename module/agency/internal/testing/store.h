// Fixtures of the agency's tests: a migrated scratch database with two tenants and a way to add
// things, and a publisher that records what it is asked to publish.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/database/connector.h"
#include "module/agency/internal/events/publisher.h"
#include "platform/sql/testing/scratch.h"

namespace veyra::module::agency::testing {

class Store {
 public:
  // The scratch database of `backend`, migrated, with two fresh tenants.
  explicit Store(const std::string& backend);
  ~Store();

  bool ok() const { return db_ != nullptr; }
  const std::shared_ptr<database::Connector>& db() const { return db_; }
  uint64_t tenant(size_t i) const { return tenants_.at(i); }
  // A stored thing without agent; its id.
  uint64_t AddThing(const std::string& name, const std::string& types, size_t tenant = 0);
  // The agent_id column of a thing; empty for none.
  std::optional<uint64_t> AgentOf(uint64_t thing);

 private:
  std::unique_ptr<sql::testing::ScratchDatabase> scratch_;
  std::shared_ptr<database::Connector> db_;
  std::vector<uint64_t> tenants_;
};

// Records every publication; `fail` makes each one fail after recording it.
class RecordingPublisher : public events::Publisher {
 public:
  struct Published {
    ::event::EventType type;
    uint64_t agent = 0;
    uint64_t thing = 0;  // assignment events
    uint64_t version = 0;
    types::Agent record;  // agent events
  };

  Status PublishAgencyEvent(const types::Agent& agent, ::event::EventType type) override;
  Status PublishAssignEvent(uint64_t agent, uint64_t thing, uint64_t version,
                            ::event::EventType type, bool sync) override;

  std::vector<Published> Take();
  bool fail = false;

 private:
  std::mutex mu_;
  std::vector<Published> published_;
};

}  // namespace veyra::module::agency::testing
