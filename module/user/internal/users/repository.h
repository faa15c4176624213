// The users of a tenant and their app tokens in the shared database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/boot/logger/logger.h"
#include "module/user/internal/model/objects.h"
#include "module/user/internal/util/presenter.h"
#include "platform/base/error.h"
#include "platform/base/worker_pool.h"
#include "platform/context/context.h"

namespace veyra::database {
class Connector;
}

namespace veyra::module::user::users {

// The bcrypt hash of a password, by the authority (which applies the password rule).
using HashFunc = std::function<Result<std::string>(const Context& ctx, const std::string&)>;
// Hands the mail "user-created" (receiver, user name, password) to the mail service.
using MailFunc = std::function<Status(const std::string&, const std::string&, const std::string&)>;

class Repository {
 public:
  // Without `mail` no mail goes out.
  Repository(std::shared_ptr<database::Connector> db, std::shared_ptr<const util::Tokenizer> tokens,
             HashFunc hash, MailFunc mail);

  Result<std::vector<model::User>> FindAll(const std::vector<uint64_t>& ids) const;
  Result<model::User> Find(uint64_t id) const;
  Result<model::User> Create(const Context& ctx, const model::UserRequest& request,
                             uint64_t tenant) const;
  Result<model::User> Update(uint64_t id, const model::UserUpdateRequest& request) const;
  Status Delete(uint64_t id) const;
  Result<std::vector<std::string>> FindGroups(uint64_t id) const;
  Status AddGroups(uint64_t id, const std::vector<std::string>& names) const;
  Status RemoveGroups(uint64_t id, const std::vector<std::string>& names) const;
  Result<std::vector<std::string>> FindRoles(uint64_t id) const;
  Status AddRoles(uint64_t id, const std::vector<std::string>& names) const;
  Status RemoveRoles(uint64_t id, const std::vector<std::string>& names) const;

  Result<std::vector<model::AppToken>> FindTokens(uint64_t id) const;
  Result<model::AppToken> FindToken(uint64_t id, const std::string& identifier) const;
  Result<model::AppToken> CreateToken(uint64_t id, const model::AppTokenRequest& request) const;
  Status DeleteToken(uint64_t id, const std::string& identifier) const;

  // Sends the mails under way; later ones are not sent (module stop, tests).
  void WaitForMails() { mails_.Stop(); }

 private:
  enum class Kind { kGroups, kRoles };
  Status ChangeMembership(uint64_t id, const std::vector<std::string>& names, Kind kind,
                          bool add) const;

  std::shared_ptr<database::Connector> db_;
  std::shared_ptr<const util::Tokenizer> tokens_;
  HashFunc hash_;
  MailFunc mail_;
  // Mails go out off the request's thread, so that no answer waits for the mail service.
  mutable WorkerPool mails_{{.min_threads = 0, .max_threads = 4}};
};

}  // namespace veyra::module::user::users
