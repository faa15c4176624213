// The technology catalogue: read-only routes through which clients list the supported
// technologies and fetch their schema texts in the language they prefer.
//
//   GET /                       the identifiers, byte order
//   GET /{name}                 the schema kinds: "thing", then "property", "agent-config"
//   GET /{name}/thing           the thing schema text      } by "Accept-Language", the
//   GET /{name}/property        the property schema text   } base language of each range in
//   GET /{name}/agent-config    the agent schema text      } weight order, then "en"
//
// Every answer is JSON ("application/json; charset=utf-8"); lists end with a line feed and
// schema texts go out byte for byte as stored.
#pragma once

#include <memory>

#include "common/boot/logger/logger.h"
#include "common/dependencies/technologies/repository.h"
#include "platform/base/error.h"
#include "platform/http/router.h"

namespace veyra::dependencies::technologies::catalogue {

inline const Error kErrNotFound = Error::New("not found");
inline const Error kErrInvalidLocalization = Error::New("localization is not well-formed");

// The catalogue's routes over the process-wide technology registry; mounted by the process
// entry below the REST prefix behind its request-log and authorization middlewares.
std::shared_ptr<http::Router> New(const boot::Logger& logger);
// The same over `registry`, which must outlive the router.
std::shared_ptr<http::Router> New(const boot::Logger& logger, const Registry& registry);

}  // namespace veyra::dependencies::technologies::catalogue
