// The value history: records the value of every PropertyUpdated event on the bus in the store
// that the configuration names and serves each property's history by time window.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "common/authorization/authorize.h"
#include "common/boot/logger/logger.h"
#include "common/bus/event_bus.h"
#include "module/history/internal/store/store.h"
#include "module/module.h"
#include "platform/http/router.h"

namespace veyra::database {
class Connector;
}

namespace veyra::module::history {

class Module : public module::Module {
 public:
  struct Deps {
    boot::Logger logger;
    std::shared_ptr<http::Router> router;  // the external router
    std::shared_ptr<bus::Bus> bus;
    // Unbound; the module binds its copy to the scope THINGS.
    authorization::Authorize auth;
    // For the check that a property without samples exists.
    std::shared_ptr<database::Connector> database;
    std::string store;               // Module.History.Database: "bolt" or "influx"
    std::string data_dir;            // where "history.db" lives; empty: the working directory
    size_t page_limit = 0;           // the most samples one page carries
    store::InfluxSettings influx{};  // Database.Influx: the server of the "influx" store
    // Ends at the process's stop: a start that waits for the history file gives up then.
    Context stopping = Context::Background();
  };
  explicit Module(Deps deps);
  ~Module() override;

  // Opens the store, subscribes the value intake to the bus and mounts the route. A store that
  // cannot be opened ends the start with nothing else done.
  Status Start(const Context& ctx) override;
  // Ends the subscription (values still queued for it are recorded) and closes the store, which
  // writes what it still holds.
  void Stop() override;

 private:
  Deps deps_;
  std::mutex mu_;
  bus::Subscription subscription_;
  std::shared_ptr<store::HistoryDatabase> db_;
};

}  // namespace veyra::module::history
