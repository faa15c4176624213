// The database as the authority's parts use it: statements on a plain connection, or one
// transaction per operation bounded by the configured transaction time limit.
#pragma once

#include <functional>
#include <memory>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/sql/sql.h"

namespace veyra::database {
class Connector;
}

namespace veyra::module::authority::internal {

class Store {
 public:
  using Work = std::function<Status(sql::Tx&)>;
  using Runner = std::function<Status(const Work&)>;

  // The server's shared database connector.
  static Store Over(std::shared_ptr<database::Connector> connector);
  // A pool of its own, each transaction limited to `transaction_timeout` (tests and tools).
  static Store Over(std::shared_ptr<sql::Database> db, Duration transaction_timeout);
  // Runs each kind of operation through the runner given for it (tests that hold or watch what
  // another store is asked).
  static Store Of(Runner transaction, Runner read, Runner simple) {
    return Store(std::move(transaction), std::move(read), std::move(simple));
  }

  // Runs `fn` in one transaction; "no connection" without a database.
  Status Transaction(const Work& fn) const { return transaction_(fn); }
  // Runs `fn`, which only reads, in one read transaction with the same time limit: it sees one
  // consistent state without queueing for the write lock.
  Status Read(const Work& fn) const { return read_(fn); }
  // Runs `fn` on a plain connection, every statement on its own.
  Status Simple(const Work& fn) const { return simple_(fn); }

 private:
  Store(Runner transaction, Runner read, Runner simple)
      : transaction_(std::move(transaction)), read_(std::move(read)), simple_(std::move(simple)) {}
  Runner transaction_;
  Runner read_;
  Runner simple_;
};

}  // namespace veyra::module::authority::internal
