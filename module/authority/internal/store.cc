#include "module/authority/internal/store.h"

#include "common/database/connector.h"
#include "platform/context/context.h"

namespace veyra::module::authority::internal {
namespace {

Status Bounded(sql::Database& db, Duration limit, const Store::Work& fn, bool read) {
  if (limit <= Duration::zero()) {
    return read ? db.ReadTransaction(Context::Background(), fn)
                : db.Transaction(Context::Background(), fn);
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  Status st = read ? db.ReadTransaction(ctx, fn) : db.Transaction(ctx, fn);
  cancel();
  return st;
}

}  // namespace

Store Store::Over(std::shared_ptr<database::Connector> connector) {
  if (!connector) return Over(std::shared_ptr<sql::Database>(), Duration{});
  return Store([connector](const Work& fn) { return connector->Transaction(fn); },
               // The connector has no read transaction of its own: a read goes to its pool,
               // bounded by the connector's transaction time limit (not by the start-up
               // context, so a read under way at a stop runs to its end).
               [connector](const Work& fn) -> Status {
                 sql::Database* db = connector->pool();
                 if (!db) return Fail(sql::kErrNoConnection);
                 return Bounded(*db, connector->Config().Timeout.Transaction, fn, true);
               },
               [connector](const Work& fn) { return connector->Simple(fn); });
}

Store Store::Over(std::shared_ptr<sql::Database> db, Duration transaction_timeout) {
  return Store(
      [db, transaction_timeout](const Work& fn) -> Status {
        if (!db) return Fail(sql::kErrNoConnection);
        return Bounded(*db, transaction_timeout, fn, false);
      },
      [db, transaction_timeout](const Work& fn) -> Status {
        if (!db) return Fail(sql::kErrNoConnection);
        return Bounded(*db, transaction_timeout, fn, true);
      },
      [db](const Work& fn) -> Status {
        if (!db) return Fail(sql::kErrNoConnection);
        return db->Simple(fn);
      });
}

}  // namespace veyra::module::authority::internal
