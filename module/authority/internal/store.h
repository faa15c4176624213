// The database as the authority's parts use it: one transaction per operation, each bounded by
// the configured transaction time limit.
#pragma once

#include <functional>
#include <memory>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/context/context.h"
#include "platform/sql/sql.h"

namespace veyra::module::authority::internal {

class Store {
 public:
  Store(std::shared_ptr<sql::Database> db, Duration transaction_timeout)
      : db_(std::move(db)), timeout_(transaction_timeout) {}

  // Runs `fn` in one transaction that ends at the time limit at the latest.
  Status Transaction(const std::function<Status(sql::Tx&)>& fn) const {
    if (!db_) return Fail(sql::kErrNoConnection);
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout_);
    Status st = db_->Transaction(ctx, fn);
    cancel();
    return st;
  }
  // Runs `fn` on a plain connection, every statement on its own.
  Status Simple(const std::function<Status(sql::Tx&)>& fn) const {
    if (!db_) return Fail(sql::kErrNoConnection);
    return db_->Simple(fn);
  }
  sql::Database* db() const { return db_.get(); }

 private:
  std::shared_ptr<sql::Database> db_;
  Duration timeout_;
};

}  // namespace veyra::module::authority::internal
