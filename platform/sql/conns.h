// The connection makers of each back-end (internal to platform/sql).
#pragma once

#include <memory>

#include "platform/sql/sql.h"

namespace veyra::sql {

Result<std::unique_ptr<Conn>> ConnectSqlite(const Options& options);
Result<std::unique_ptr<Conn>> ConnectSoci(const Options& options);

// Rewrites '?' placeholders (outside quoted text) into SOCI's ":p1", ":p2", ...
std::string NamedPlaceholders(std::string_view sql);

}  // namespace veyra::sql
