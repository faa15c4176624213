/*
 * Builds two migration steps that rewrite stored rows inside the transaction they are given. One
 * works on web apps, the other on the address attributes of Modbus TCP properties; they share no
 * state. Both first read the rows into a result, then update them one at a time, and the first
 * failed statement ends the step with its error. Rules hands both to the caller as functions, so
 * nothing runs until they are called.
 */
#include "common/database/migration/v2022/v2022.h"

#include <cmath>
#include <limits>

#include "common/database/models/encoding.h"
#include "platform/sql/automigrate.h"

namespace veyra::database::migration::v2022 {
namespace {

// Gives every web app the column last_release, filled from latest_release.
Status AddLastRelease(sql::Tx& tx) {
  // Lists just the key and the two columns the query below reads, not the whole table.
  sql::Table reduced;
  reduced.name = "web_apps";
  reduced.columns = {sql::U64("id").Pk().AutoIncrement(), sql::U64("latest_release"),
                     sql::U64("last_release")};
  VEYRA_TRY(sql::AutoMigrate(tx, {&reduced}, {.foreign_keys = false}));
  auto rows = tx.Query("SELECT id, latest_release, last_release FROM web_apps");
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) {
    uint64_t latest = row["latest_release"].Uint();
    // Zero means there is nothing to copy, so last_release stays as the column was created.
    if (latest == 0) continue;
    if (auto r = tx.Exec("UPDATE web_apps SET last_release = ? WHERE id = ?",
                         {latest, row["id"].Uint()});
        !r) {
      return Fail(r.error());
    }
  }
  return Ok();
}

// Register addresses of Modbus TCP properties become decimal text, so that a point and a bit
// number may follow them.
Status AddressesAsText(sql::Tx& tx) {
  // The pattern finds the type anywhere in the text, since thing_types may hold several types
  // joined together.
  auto rows = tx.Query(
      "SELECT thing_id, property_name, name, value FROM property_attributes WHERE name = ? AND "
      "thing_id IN (SELECT id FROM things WHERE thing_types LIKE ?)",
      {"address", "%modbus.tcp%"});
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) {
    // A value that is missing, unreadable or not a number ends as "0". Text counts as not a
    // number, so a second pass over converted rows would lose their addresses.
    int64_t address = 0;
    auto v = models::DecodeValue(row["value"].Text());
    if (v && v->has_value() && (*v)->kind_case() == google::protobuf::Value::kNumberValue) {
      // The fraction is dropped, so 17.9 is stored as "17". The bounds are tested before the cast
      // because casting NaN or a double outside the int64_t range is undefined; the upper literal
      // rounds to 2^63 as a double, hence >= rather than >.
      double d = std::trunc((*v)->number_value());
      if (std::isnan(d)) {
        address = 0;
      } else if (d >= 9223372036854775807.0) {
        address = std::numeric_limits<int64_t>::max();
      } else if (d <= -9223372036854775808.0) {
        address = std::numeric_limits<int64_t>::min();
      } else {
        address = static_cast<int64_t>(d);
      }
    }
    google::protobuf::Value text;
    text.set_string_value(std::to_string(address));
    if (auto r = tx.Exec(
            "UPDATE property_attributes SET value = ? WHERE thing_id = ? AND property_name = ? "
            "AND name = ?",
            {models::EncodeValue(text), row["thing_id"].Uint(), row["property_name"].Text(),
             row["name"].Text()});
        !r) {
      return Fail(r.error());
    }
  }
  return Ok();
}

}  // namespace

std::vector<RuleSpec> Rules() {
  return {
      {"CORE-1997: add last_version to app model",
       std::string("27.01.22 13:00"),
       {},
       AddLastRelease},
      {"AGE-1283: Modbus: Single bits addressable for registers",
       std::string("22.04.22 09:00"),
       {},
       AddressesAsText},
  };
}

}  // namespace veyra::database::migration::v2022
