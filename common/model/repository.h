// The thing repository: the current state of every thing of every tenant, changed only by
// applying thing events.
//
// One thread owns the things: every change is handed to it and runs there, one after another in
// the order the callers arrived. Reads run on the caller's thread under a read lock that a change
// holds only while it is entered, and hand out deep copies that the caller owns. Hooks run on the
// owning thread after each successful apply and before Apply returns; they receive the
// repository's own thing and must copy what they keep. A hook that calls its own repository gets
// kErrReentrantCall at once instead of a deadlock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/event/event.h"
#include "common/model/wot/thing.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace veyra::sql {
class Database;
}

namespace veyra::model {

inline const Error kErrOddQuery = Error::New("query need to contain multiple of 2 Parameters");
inline const Error kErrReentrantCall = Error::New("thing repository called from a hook of its own");
inline const Error kErrRepositoryTimeout = Error::New("thing repository did not answer in time");
inline const Error kErrRepositoryClosed = Error::New("thing repository closed");

// Runs on the owning thread after a successful apply with the applied event and the created,
// changed or removed thing.
using PostExecute = std::function<void(const event::Event&, const wot::Thing&)>;

class Repository {
 public:
  virtual ~Repository() = default;

  // Decodes and applies a core event. Fails with the decoding failure, wot::kErrNotFound for a
  // thing that is not held (but for a creation), or the refusal of the thing.
  virtual Status Apply(std::shared_ptr<const ::event::Event> core) = 0;
  // The same for an event that is decoded already.
  virtual Status ApplyEvent(event::Event e) = 0;
  // Receives the status of each event of a list, in the list's order.
  using Report = std::function<void(std::vector<Status>)>;
  // Waits, within the repository's bound, until a list handed over was applied and reported;
  // false when the bound passed first. Called at most once.
  using Applied = std::function<bool()>;

  // Applies the events in their order with one hand-over to the owning thread and one wait; the
  // status of each, as ApplyEvent gives it, in the same order.
  std::vector<Status> ApplyEvents(std::vector<event::Event> events);
  // Hands the events over as ApplyEvents does and returns at once: the caller goes on (decoding
  // the next list, say) while the owning thread applies them and then runs `report` with their
  // statuses (when the hand-over fails, on the caller's thread at once). Lists handed over one
  // after another are applied in that order.
  virtual Applied ApplyEventsLater(std::vector<event::Event> events, Report report) = 0;
  // The same for core events; one that cannot be decoded fails alone with its decoding failure.
  std::vector<Status> ApplyAll(const std::vector<std::shared_ptr<const ::event::Event>>& cores);
  Applied ApplyAllLater(const std::vector<std::shared_ptr<const ::event::Event>>& cores,
                        Report report);

  // A copy of the thing; wot::kErrNotFound without one.
  virtual Result<wot::Thing> Get(uint64_t id) = 0;
  // A copy of the thing most recently entered under this name in Unicode lower case.
  virtual Result<wot::Thing> GetByName(std::string_view name) = 0;
  // Copies of the things matching every key/value pair: "id" (decimal), "name", "title"
  // (exact), "@type" (any comma-separated piece), "description" (substring), or an attribute
  // holding the string or a list with it. No pairs: every thing. Pairs without a match:
  // wot::kErrNotFound. An odd count: kErrOddQuery.
  virtual Result<std::vector<wot::Thing>> Find(const std::vector<std::string>& query) = 0;
  // Copies of all things in no particular order.
  virtual Result<std::vector<wot::Thing>> All() = 0;
  virtual Result<bool> Exists(uint64_t id) = 0;
};

// What the options of NewRepository configure.
struct RepositoryConfig {
  std::vector<PostExecute> hooks;
  // Entered in order before the owning thread starts. Other repositories may hold the same
  // things: each copies a thing before it changes it.
  std::vector<std::shared_ptr<wot::Thing>> things;
  // How long a caller waits for its operation; the operation itself still runs afterwards.
  Duration timeout = std::chrono::minutes(1);
};

using RepositoryOption = std::function<Status(RepositoryConfig&)>;

// Applies the lists of a bus subscription with `report`: each list is handed over before the
// one before it is waited for, so that decoding a list overlaps with applying the previous one
// while at most two lists wait at the owning thread. Called from one thread at a time.
class ListApplier {
 public:
  // The repository outlives the applier.
  ListApplier(Repository& repository, Repository::Report report)
      : repository_(repository), report_(std::move(report)) {}
  void operator()(const std::vector<std::shared_ptr<const ::event::Event>>& cores);

 private:
  Repository& repository_;
  Repository::Report report_;
  Repository::Applied previous_;
};

// Appends a hook; hooks run in the order given.
RepositoryOption WithPostExecute(PostExecute hook);
// Starts the repository with these things.
RepositoryOption WithThings(std::vector<wot::Thing> things);
// Bounds each caller's wait.
RepositoryOption WithTimeout(Duration timeout);

// Runs the options in order (the first failure is returned and no thread starts), then starts
// the owning thread. The thread is stopped and joined when the repository is destroyed, which
// must not happen from one of its own hooks.
Result<std::unique_ptr<Repository>> NewRepository(std::vector<RepositoryOption> options = {});

}  // namespace veyra::model
