/*
 * Keeps the addresses of services by name in one locked map, which registrations fill and queries
 * poll until the name appears or their context ends. Both point to their `Registry`, which must
 * outlive them.
 */
#include "common/boot/registry/registry.h"

#include <mutex>

namespace veyra::boot {

Registration& Registration::SetPort(uint16_t port) {
  port_ = port;
  return *this;
}

Registration& Registration::SetRoute(const std::vector<std::string>&) { return *this; }

Registration& Registration::SetPriority(int) { return *this; }

Status Registration::Register(const Context& ctx) {
  // An ended context leaves the map untouched.
  if (auto err = ctx.Err()) return Fail(*err);
  registry_->Store(name_, ":" + std::to_string(port_));
  return Ok();
}

void Registration::Deregister() { registry_->Remove(name_); }

Result<std::string> ServiceQuery::Run(const Context& ctx) const {
  for (;;) {
    // Looking before waiting finds a registered service even if the context has already ended.
    if (auto found = registry_->Lookup(name_)) return *found;
    if (ctx.WaitFor(tick_)) {
      // The check at the tick and the end of the context may fall together; either may win.
      return Fail("service not found");
    }
  }
}

Result<std::string> ServiceQuery::RunFor(Duration limit) const {
  // With a limit of 5s and a tick of 2s, `Run` looks at 0s, 2s and 4s and fails at 5s.
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  auto result = Run(ctx);
  cancel();
  return result;
}

Registration Registry::NewRegistration(std::string name, Duration) {
  return Registration(this, std::move(name));
}

ServiceQuery Registry::FindService(std::string name, Duration tick) const {
  return ServiceQuery(this, std::move(name), tick);
}

std::optional<std::string> Registry::Lookup(const std::string& name) const {
  std::shared_lock lock(mtx_);
  auto it = reg_.find(name);
  if (it == reg_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released.
  return it->second;
}

void Registry::Store(const std::string& name, std::string address) {
  std::unique_lock lock(mtx_);
  // A later registration under the same name replaces the address.
  reg_[name] = std::move(address);
}

void Registry::Remove(const std::string& name) {
  std::unique_lock lock(mtx_);
  reg_.erase(name);
}

Registry& ServiceRegistry() {
  static auto* registry = new Registry;
  return *registry;
}

}  // namespace veyra::boot
