#include "module/authority/internal/passwords.h"

#include "common/authorization/credentials/password.h"
#include "common/utils/patterns.h"

namespace veyra::module::authority::internal {

Result<std::string> Hash(const ::authorization::PasswordRequest* request) {
  if (request == nullptr || !utils::MatchString(utils::RExpPass(), request->password())) {
    return Fail(kErrPasswordStrength);
  }
  return authorization::credentials::Encrypt(request->password());
}

}  // namespace veyra::module::authority::internal
