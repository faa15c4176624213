// Prepares and executes one command: events, apply, validate, store, publish.
#pragma once

#include <memory>

#include "common/boot/logger/logger.h"
#include "common/model/repository.h"
#include "module/commander/internal/request.h"

namespace veyra::module::commander::internal {

inline const Error kErrNewNameRequired = Error::New("new name required");

struct ExecutorParts {
  // The commander's own thing repository; not owned.
  model::Repository* cache = nullptr;
  Publisher publisher;
  Validator validator;
  EventFactory factory;
  Persistence database;
  // Makes what a group's commands store durable together; none: each command on its own.
  GroupRunner group;
  boot::Logger logger;
};

std::unique_ptr<Executor> NewExecutor(ExecutorParts parts);

// Decodes the command's payload by its type into the request.
Status ParsePayload(CommandRequest& request);

}  // namespace veyra::module::commander::internal
