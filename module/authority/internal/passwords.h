// Password hashing for the modules that create users.
#pragma once

#include <string>

#include "authorization/authorization.pb.h"
#include "platform/base/error.h"

namespace veyra::module::authority::internal {

inline const Error kErrPasswordStrength = Error::New("password not strong enough");

// The bcrypt hash of the request's password; `kErrPasswordStrength` for a missing request or a
// password that is too weak, the hashing failure otherwise.
Result<std::string> Hash(const ::authorization::PasswordRequest* request);

}  // namespace veyra::module::authority::internal
