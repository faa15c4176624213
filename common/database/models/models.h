// Every table of the server in the order the records are registered with the migrator; the join
// tables follow the record that declares their relation.
#pragma once

#include <vector>

#include "platform/sql/schema.h"

namespace veyra::database::models {

const std::vector<const sql::Table*>& AllTables();

}  // namespace veyra::database::models
