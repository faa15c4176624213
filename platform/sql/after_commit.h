// What must follow a stored change before its writer answers anybody: work registered on a
// transaction that runs once it has ended with a COMMIT (also one that failed, since what it
// stored is then unknown) and never after a rollback. On a plain connection (Database::Simple)
// it runs when the connection is given back.
#pragma once

#include <functional>

#include "platform/sql/sql.h"

namespace veyra::sql {

// Registers `fn` on `tx`, which must be running on the calling thread (as every Tx handed to a
// function by Database::Transaction, ReadTransaction, SchemaTransaction and Simple is).
void AfterCommit(Tx& tx, std::function<void()> fn);

}  // namespace veyra::sql
