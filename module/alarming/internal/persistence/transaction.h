// One transaction that answers a value.
#pragma once

#include <optional>
#include <utility>

#include "common/database/connector.h"

namespace veyra::module::alarming::persistence {

// What `fn` (sql::Tx& -> Result<T>) answers inside one transaction, committed when it succeeds.
template <typename T, typename Fn>
Result<T> InTransaction(database::Connector& db, Fn fn) {
  std::optional<T> out;
  auto st = db.Transaction([&](sql::Tx& tx) -> Status {
    Result<T> r = fn(tx);
    if (!r) return Fail(r.error());
    out = std::move(*r);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return std::move(*out);
}

}  // namespace veyra::module::alarming::persistence
