// Whether a request is only the head of one let in before its body is read.
//
// A body larger than `kSmallBody`, or chunked whatever its size, is read only once `Router::Admit`
// has let its head in: the head runs the middlewares on the way to its route first (the guards
// that ask for a login among them), then the whole request runs them again with its body. A
// middleware that reads the body (a guard that names the resources of the body) looks only at the
// head while `BodyPending` holds, so that a body answers the same whatever its size and framing.
#pragma once

#include <string_view>

#include "platform/http/request.h"

namespace veyra::http {

// The request value under which `Router::Admit` marks the head it lets in.
inline constexpr std::string_view kBodyPending = "http.body_pending";

// True for the head that `Router::Admit` runs: the body is not there yet.
inline bool BodyPending(const Request& req) { return req.HasValue(kBodyPending); }

}  // namespace veyra::http
