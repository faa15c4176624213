/*
 * Maps engine names to the factories that build them, in one table for the whole program, under a
 * reader-writer lock that lets lookups run side by side.
 */
#include <map>
#include <mutex>
#include <shared_mutex>

#include "module/workflow/internal/engine/engine.h"
#include "module/workflow/internal/engine/node_engine.h"

namespace veyra::module::workflow::engine {
namespace {

struct Table {
  std::shared_mutex mu;
  std::map<std::string, Engineer> engines;
};

// Filled with the built-in engines on first use.
Table& Engines() {
  static Table* table = [] {
    auto* t = new Table;
    t->engines["node"] = [](const EngineDeps& deps) { return NewNodeEngine(deps); };
    return t;
  }();
  return *table;
}

}  // namespace

void RegisterEngine(const std::string& name, Engineer engineer) {
  Table& t = Engines();
  std::unique_lock lock(t.mu);
  // A name already present is replaced, the built-in "node" included.
  t.engines[name] = std::move(engineer);
}

Result<std::shared_ptr<Engine>> GetEngine(const std::string& name, const EngineDeps& deps) {
  Table& t = Engines();
  std::shared_lock lock(t.mu);
  auto it = t.engines.find(name);
  if (it == t.engines.end()) return Fail(kErrNotSupported);
  // The factory runs with the shared lock held, so it must not call RegisterEngine, which would
  // wait for that lock.
  return it->second(deps);
}

}  // namespace veyra::module::workflow::engine
