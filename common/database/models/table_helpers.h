// Shorthands shared by the files that declare the stored records' tables.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/sql/schema.h"

namespace veyra::database::models::table {

using sql::Bind;
using sql::Bool;
using sql::Bytes;
using sql::FkAction;
using sql::ForeignKey;
using sql::I32;
using sql::I64;
using sql::Str;
using sql::StrAuto;
using sql::StrUnlimited;
using sql::Text;
using sql::U16;
using sql::U64;

inline constexpr sql::FkAction kRestrict = sql::FkAction::kRestrict;
inline constexpr sql::FkAction kCascade = sql::FkAction::kCascade;
inline constexpr sql::FkAction kSetNull = sql::FkAction::kSetNull;
inline constexpr sql::FkAction kNone = sql::FkAction::kNone;

inline sql::ForeignKey Fk(std::string name, std::vector<std::string> cols, std::string ref,
                          std::vector<std::string> ref_cols, sql::FkAction on_update,
                          sql::FkAction on_delete) {
  return sql::ForeignKey{std::move(name),     std::move(cols), std::move(ref),
                         std::move(ref_cols), on_update,       on_delete};
}

// The usual link of a tenant's record: deleting the tenant deletes the record.
inline sql::ForeignKey TenantFk(const std::string& table) {
  return Fk("fk_" + table + "_tenant", {"tenant_id"}, "tenants", {"id"}, kRestrict, kCascade);
}

}  // namespace veyra::database::models::table
