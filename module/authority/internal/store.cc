#include "module/authority/internal/store.h"

#include "common/database/connector.h"
#include "platform/context/context.h"

namespace veyra::module::authority::internal {

Store Store::Over(std::shared_ptr<database::Connector> connector) {
  if (!connector) return Over(std::shared_ptr<sql::Database>(), Duration{});
  return Store([connector](const Work& fn) { return connector->Transaction(fn); },
               [connector](const Work& fn) { return connector->Simple(fn); });
}

Store Store::Over(std::shared_ptr<sql::Database> db, Duration transaction_timeout) {
  return Store(
      [db, transaction_timeout](const Work& fn) -> Status {
        if (!db) return Fail(sql::kErrNoConnection);
        auto [ctx, cancel] = WithTimeout(Context::Background(), transaction_timeout);
        Status st = db->Transaction(ctx, fn);
        cancel();
        return st;
      },
      [db](const Work& fn) -> Status {
        if (!db) return Fail(sql::kErrNoConnection);
        return db->Simple(fn);
      });
}

}  // namespace veyra::module::authority::internal
