#include "module/commander/module.h"

#include "common/cmdclient/commando.h"
#include "common/database/connector.h"
#include "common/dependencies/technologies/repository.h"
#include "common/model/database_data.h"
#include "module/commander/internal/event_factory.h"
#include "module/commander/internal/executor.h"
#include "module/commander/internal/handler.h"
#include "module/commander/internal/persistence.h"
#include "module/commander/internal/service.h"
#include "module/commander/internal/validation.h"

namespace veyra::module::commander {

Module::Module(Deps deps) : deps_(std::move(deps)) {}

Module::~Module() { Stop(); }

Status Module::Start(const Context&) {
  VEYRA_TRY(dependencies::technologies::LogTechnologies(deps_.logger));
  if (!deps_.database) return Fail(sql::kErrNoConnection);
  auto repository =
      model::NewRepository({model::WithDatabaseData(*deps_.database, deps_.loaded_things)});
  if (!repository) return Fail(repository.error());

  auto bus = deps_.bus;
  bus::Subscription deletions;
  if (bus) {
    // Deleting a tenant deletes its things without a command: the tenants module publishes
    // their deletions itself. They are applied before the publish returns, so that no command
    // taken after the deletion's answer finds such a thing; the commander's own deletions come
    // by too (before it follows them itself) and leave nothing for it to do.
    auto subscribed = bus->SubscribeEventInPublisher(
        [repo = repository->get()](const std::vector<bus::Bus::EventPtr>& events) {
          std::vector<bus::Bus::EventPtr> deleted;
          for (const auto& e : events) {
            if (e->type() == ::event::ThingDeletedType) deleted.push_back(e);
          }
          if (!deleted.empty()) (void)repo->ApplyAll(deleted);  // nothing to report
        });
    if (!subscribed) return Fail(subscribed.error());
    deletions = std::move(*subscribed);
  }

  auto persistence = std::make_shared<internal::WotDatabase>(deps_.database);
  internal::ExecutorParts parts;
  parts.cache = repository->get();
  parts.publisher = [bus](const std::vector<std::shared_ptr<const event::CoreEvent>>& events) {
    return bus ? bus->PublishEvents(events) : Ok();
  };
  parts.validator = internal::Validate;
  parts.factory = internal::CreateEvents;
  parts.database = [persistence](internal::CommandRequest& request,
                                 std::vector<event::Event>& events) {
    return persistence->UpdateDatabase(request, events);
  };
  parts.group = [persistence](const std::function<Status()>& body) {
    return persistence->InGroup(body);
  };
  parts.logger = deps_.logger;
  // The worker outlives the serving context: commands still arriving over gRPC while the
  // server stops are run, and those queued at `Stop` too.
  auto handler =
      std::make_shared<internal::Handler>(internal::NewExecutor(std::move(parts)), deps_.logger);
  auto timeout = [timeout = deps_.command_timeout] { return timeout; };
  if (deps_.grpc_server) {
    deps_.grpc_server->RegisterService(std::make_shared<internal::GrpcServer>(
        handler, timeout, deps_.logger, deps_.grpc_server->Secret()));
  }
  auto in_process = std::make_shared<internal::InProcessService>(handler, timeout);
  cmdclient::SetInProcessCommander(in_process);
  std::lock_guard lock(mu_);
  repository_ = std::move(*repository);
  deletions_ = std::move(deletions);
  handler_ = std::move(handler);
  in_process_ = std::move(in_process);
  return Ok();
}

std::pair<uint64_t, uint64_t> Module::GroupsRun() const {
  std::lock_guard lock(mu_);
  return handler_ ? handler_->GroupsRun() : std::pair<uint64_t, uint64_t>{};
}

void Module::Stop() {
  std::shared_ptr<internal::Handler> handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
    if (in_process_) cmdclient::ClearInProcessCommander(in_process_.get());
    (void)deletions_.Unsubscribe();  // at stop; nothing to undo
  }
  // The repository stays: the worker that used it is joined here, and the service may still
  // hand commands to the stopped handler, which answers them by their time-out.
  if (handler) handler->Stop();
}

}  // namespace veyra::module::commander
