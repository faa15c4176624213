// The in-process service registry: service name -> ":<port>" on the local machine.
//
// Internal services are registered once their listeners run; clients built earlier look their
// service up when they first need it and again after a failed connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/context/context.h"

namespace veyra::boot {

// The tick of every query and the time limit most clients give `RunFor`.
inline constexpr Duration kStandardInterval = std::chrono::seconds(2);

class Registry;

class Registration {
 public:
  Registration& SetPort(uint16_t port);
  Registration& SetRoute(const std::vector<std::string>& routes);
  Registration& SetPriority(int priority);
  // Stores ":<port>" under the name; fails only when `ctx` has ended.
  Status Register(const Context& ctx);
  void Deregister();

 private:
  friend class Registry;
  Registration(Registry* registry, std::string name)
      : registry_(registry), name_(std::move(name)) {}
  Registry* registry_;
  std::string name_;
  uint16_t port_ = 0;
};

class ServiceQuery {
 public:
  ServiceQuery() = default;
  // The address, or "service not found" when `ctx` ends first. Checks at once, then every tick.
  Result<std::string> Run(const Context& ctx) const;
  // `Run` with its own time limit, independent of any caller's context.
  Result<std::string> RunFor(Duration limit) const;
  const std::string& Name() const { return name_; }

 private:
  friend class Registry;
  ServiceQuery(const Registry* registry, std::string name, Duration tick)
      : registry_(registry), name_(std::move(name)), tick_(tick) {}
  const Registry* registry_ = nullptr;
  std::string name_;
  Duration tick_ = kStandardInterval;
};

class Registry {
 public:
  // The interval is accepted and not used.
  Registration NewRegistration(std::string name, Duration interval = kStandardInterval);
  ServiceQuery FindService(std::string name, Duration tick = kStandardInterval) const;
  std::optional<std::string> Lookup(const std::string& name) const;

 private:
  friend class Registration;
  void Store(const std::string& name, std::string address);
  void Remove(const std::string& name);

  mutable std::shared_mutex mtx_;
  std::map<std::string, std::string> reg_;
};

// The process's registry, made by the start-up before any module exists.
Registry& ServiceRegistry();

}  // namespace veyra::boot
