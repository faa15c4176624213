// The users of a tenant and their app tokens in the shared database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/boot/logger/logger.h"
#include "module/user/internal/model/objects.h"
#include "module/user/internal/util/presenter.h"
#include "platform/base/error.h"
#include "platform/context/context.h"

namespace veyra::database {
class Connector;
}

namespace veyra::module::user::users {

// The bcrypt hash of a password, by the authority (which applies the password rule).
using HashFunc = std::function<Result<std::string>(const Context& ctx, const std::string&)>;
// Hands the mail "user-created" (receiver, user name, password) to the mail service.
using MailFunc = std::function<Status(const std::string&, const std::string&, const std::string&)>;

// The mails to new users, each sent on a thread of its own so that no answer waits for the mail
// service. Finished threads are joined when the next mail starts; the rest at the destruction.
class MailTasks {
 public:
  explicit MailTasks(MailFunc send) : send_(std::move(send)) {}
  ~MailTasks();
  void Start(std::string receiver, std::string username, std::string password);
  // Waits for every mail under way (tests).
  void Wait();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  MailFunc send_;
  std::mutex mu_;
  std::vector<Task> tasks_;
};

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

  // Waits for the creation mails under way (tests).
  void WaitForMails() { mails_.Wait(); }

 private:
  enum class Kind { kGroups, kRoles };
  Status ChangeMembership(uint64_t id, const std::vector<std::string>& names, Kind kind,
                          bool add) const;

  std::shared_ptr<database::Connector> db_;
  std::shared_ptr<const util::Tokenizer> tokens_;
  HashFunc hash_;
  bool mails_on_;
  mutable MailTasks mails_;
};

}  // namespace veyra::module::user::users
