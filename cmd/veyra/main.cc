// The process entry: builds every shared service once, starts the modules, opens the four
// listeners, registers the internal services and waits in the life cycle until the process ends.
// Every step runs in a fixed order on the main thread and ends the process at the first failure.
#include <memory>
#include <vector>

#include "common/boot/configuration/config.h"
#include "common/boot/life/life.h"
#include "common/boot/logger/logger.h"
#include "common/boot/registry/registry.h"
#include "common/boot/server/grpc_served.h"
#include "common/boot/server/server.h"
#include "common/boot/startup/startup.h"
#include "platform/context/context.h"
#include "platform/grpc/server.h"

namespace veyra {
namespace {

using boot::F;

// A child of the root context for a step that takes one; it ends only with the root.
Context Child(const boot::Life& life) { return WithCancel(life.Root()).first; }

// Opens a listener and starts it serving; ends the process when either fails.
std::unique_ptr<boot::Server> OpenListener(boot::Life& life, const boot::Logger& root,
                                           const char* name, boot::Interface where, uint16_t port,
                                           std::shared_ptr<boot::Served> served,
                                           const char* creation_reason) {
  auto server = boot::Server::NewServerOnPort(where, port, root.Named(name));
  if (!server) life.EndIf(std::optional<Error>(server.error()), creation_reason);
  life.EndIf((*server)->SetServed(std::move(served)), creation_reason);
  life.EndIf((*server)->StartUntil(Child(life)), "starting server");
  return std::move(*server);
}

[[noreturn]] void Run() {
  // 1-2: configuration, logger, version, registry; the life cycle.
  boot::Logger root = boot::Initialize();
  static boot::Life life;
  life.Start(root);
  const auto& cfg = boot::Config();

  // 4: the gRPC servers, internal first.
  auto grpc_internal = std::make_shared<grpc::GrpcServer>();
  auto grpc_external = std::make_shared<grpc::GrpcServer>();

  root.Info("basic setup done");

  // 11: the listeners.
  auto grpc_ext_listener =
      OpenListener(life, root, "grpc.external", boot::Interface::kAll, cfg.Veyra.Ports.Grpc,
                   std::make_shared<boot::GrpcServed>(grpc_external), "creating server");
  auto grpc_int_listener =
      OpenListener(life, root, "grpc.internal", boot::Interface::kLoopback, 0,
                   std::make_shared<boot::GrpcServed>(grpc_internal), "creating grpc server");

  // 12: the service registrations.
  auto& registry = boot::ServiceRegistry();
  auto workflow = registry.NewRegistration("workflow.grpc");
  workflow.SetPort(grpc_ext_listener->Port());
  life.EndIf(workflow.Register(Child(life)), "service registration");
  auto commander = registry.NewRegistration("commander.grpc");
  commander.SetPort(grpc_int_listener->Port());
  life.EndIf(commander.Register(Child(life)), "service registration");
  auto authority = registry.NewRegistration("authority.grpc");
  authority.SetPort(grpc_int_listener->Port());
  life.EndIf(authority.Register(Child(life)), "service registration");

  // 13: hand the tear-downs over and wait for the end.
  std::vector<boot::TearDown> tear_downs = {
      [&] { workflow.Deregister(); },         [&] { authority.Deregister(); },
      [&] { commander.Deregister(); },        [&] { grpc_ext_listener->Shutdown(); },
      [&] { grpc_int_listener->Shutdown(); },
  };
  life.Block(std::move(tear_downs));
}

}  // namespace
}  // namespace veyra

int main() { veyra::Run(); }
