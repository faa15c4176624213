// The tenant's navigation bar entries at "/api/v4/navbar": read and replaced as a whole list.
// The tenant always comes from the granted authorization, never from the request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/boot/logger/logger.h"
#include "common/database/connector.h"
#include "common/database/models/identity.h"
#include "platform/base/error.h"
#include "platform/http/router.h"

namespace veyra::module::meta::navbar {

inline const Error kErrUrlNotValid = Error::New("url not valid");
inline const Error kErrMissingIcon = Error::New("missing icon");
// The column holds 100 characters; refused here so that every back-end answers alike.
inline const Error kErrNameTooLong = Error::New("navigation entry name longer than 100 characters");

using Entry = database::models::Metas;

// The storage seam of the routes.
class Store {
 public:
  virtual ~Store() = default;
  // The tenant's entries in the order the database yields them.
  virtual Result<std::vector<Entry>> FindAll(uint64_t tenant) = 0;
  // Validates the list and replaces the tenant's entries with it in one transaction.
  virtual Status Put(std::vector<Entry> entries, uint64_t tenant) = 0;
};

// Checks each entry in order (link, then icon) and gives it the tenant; the first failure ends
// the check. Then the names' length.
Status Validate(std::vector<Entry>& entries, uint64_t tenant);

class Repository : public Store {
 public:
  // Without a connector every operation fails with "no connection".
  explicit Repository(std::shared_ptr<database::Connector> db) : db_(std::move(db)) {}

  Result<std::vector<Entry>> FindAll(uint64_t tenant) override;
  Status Put(std::vector<Entry> entries, uint64_t tenant) override;

 private:
  std::shared_ptr<database::Connector> db_;
};

// GET "/" behind `read_guard` and PUT "/" behind `write_guard`, every request logged on
// `logger`. `tenant_of` reads the tenant that the guard granted.
std::shared_ptr<http::Router> NewRouter(std::shared_ptr<Store> store, const boot::Logger& logger,
                                        http::Middleware read_guard, http::Middleware write_guard,
                                        std::function<uint64_t(const http::Request&)> tenant_of);

}  // namespace veyra::module::meta::navbar
