// The script REST API, mounted at "/api/v4/scripts".
#pragma once

#include <memory>

#include "common/authorization/authorize.h"
#include "module/workflow/internal/engine/engine.h"
#include "platform/http/router.h"

namespace veyra::module::workflow::router {

inline const Error kErrMalformed =
    Error::New("the request did not contain a valid workflow request");
// The largest program text a script may have.
inline constexpr size_t kMaxCodeSize = 16 * 1024 * 1024;

// The status of a failure: the engine's "not found" 404, a malformed request or an invalid name
// 400, a script that cannot start for want of its sandbox 503, everything else 500.
int StatusOf(const Error& err);

// `auth` is bound to the scope WORKFLOWS already.
std::shared_ptr<http::Router> NewWorkflowRouter(std::shared_ptr<engine::Engine> engine,
                                                authorization::Authorize auth);

}  // namespace veyra::module::workflow::router
