#include "common/database/migration/rules.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "common/database/models/encoding.h"
#include "platform/sql/automigrate.h"

namespace veyra::database::migration {
namespace {

struct Dated {
  const char* stamp;
  const char* title;
};

// In stamp order: the table rules and the technology rules of 2021 and 2022, whose work this
// release does not carry yet.
const std::vector<Dated>& DatedRules() {
  static const std::vector<Dated> rules = {
      {"21.01.21 14:00", "AGE-180: remove rebuild action for mqtt.generic"},
      {"16.02.21 08:00", "CORE-250: alarming deadband allows percentage"},
      {"02.03.21 09:30", "CORE-144: state property to event"},
      {"04.03.21 13:00", "CORE-97: configuration property to thing attribute"},
      {"17.03.21 11:30", "AGE-379: RFID WoT/v3 migration"},
      {"24.03.21 15:00", "AGE-380: Quillo4 WoT/v3 migration"},
      {"25.03.21 12:00", "AGE-376: S7 WoT/v3 migration"},
      {"30.03.21 14:00", "CORE-623: enable thing names by their ids"},
      {"30.03.21 16:00", "AGE-378: mqtt WoT/v3 migration"},
      {"31.03.21 16:00", "AGE-377: modbus WoT/v3 migration"},
      {"08.04.21 10:00", "CORE-563: password table introduction"},
      {"26.05.21 15:00", "CORE-822: fix wf module stop/start/restart"},
      {"02.06.21 10:00", "CORE-860: delete properties containing special characters in name"},
      {"10.06.21 12:00", "Core-1006: Renaming: Kelmoran-Agent --> Brannic-Agent"},
      {"11.08.21 09:00", "AGE-760: CoAP: Remove service discovery from configuration"},
      {"11.08.21 13:00", "AGE-720: Quillo4: Deprecate auto.delivery configuration field"},
      {"12.08.21 11:00", "AGE-773: GenericMQTT: Deprecate format"},
      {"25.08.21 12:00", "Core-1146: Remove dashboard component"},
      {"26.08.21 11:59", "AGE-707: Quillo4: Move CSQ property into thing schema"},
      {"26.08.21 12:00", "AGE-762: CoAP: Rename ip fields"},
      {"30.08.21 12:00", "AGE-765: ModbusTCP: Divide address and port"},
      {"02.09.21 12:00", "AGE-763: ModbusTCP: Add new property attributes"},
      {"13.09.21 11:00", "AGE-769: OPCUA: Move namespace into properties"},
      {"15.09.21 13:00", "AGE-770: OPCUA: Move interval into properties"},
      {"27.09.21 12:38", "Core-1469: Remove unused workflow columns, add title"},
      {"28.09.21 10:55", "AGE-764: ModbusTCP: Move rate out from device configuration"},
      {"29.09.21 07:18", "AGE-761: CoAP: Move rate out from device configuration"},
      {"29.09.21 11:35", "AGE-768: s7: Move rate out from device configuration"},
      {"19.10.21 10:00", "AGE-938: RFID: Adopt endpoint format"},
      {"19.10.21 11:05", "AGE-939: PTL: Adopt endpoint format"},
      {"19.10.21 11:25", "AGE-937: OPCUA: Adopt endpoint format"},
      {"19.10.21 11:53", "AGE-912: s7: Adopt endpoint format"},
      {"26.10.21 11:00", "AGE-914: OPCUA: Adopt sampling_interval naming"},
      {"27.10.21 12:57", "AGE-940: Brannic: Adopt endpoint format"},
      {"01.11.21 13:55", "Core-1407: Purge data from the appdesigner"},
      {"16.11.21 11:26", "AGE-967: OPCUA: Free property names"},
      {"18.11.21 11:54", "AGE-966: Quillo4: Free property names"},
      {"24.11.21 13:55", "AGE-969: Generic: Free property names"},
      {"25.11.21 11:55", "AGE-968: S7: Free property names"},
      {"29.11.21 12:00",
       "CORE-1243: remove surrounding whitespaces from titles of things and properties"},
      {"13.12.21 11:00", "Core-984: Multi-tenancy migration"},
      {"14.01.22 07:21", "Core-1923: Add controllers table, fk for controllerID"},
      {"18.01.22 14:30", "CORE-1457: Purge app and refresh tokens"},
  };
  return rules;
}

// Gives every web app the column last_release, filled from latest_release.
Status AddLastRelease(sql::Tx& tx) {
  sql::Table reduced;
  reduced.name = "web_apps";
  reduced.columns = {sql::U64("id").Pk().AutoIncrement(), sql::U64("latest_release"),
                     sql::U64("last_release")};
  if (auto s = sql::AutoMigrate(tx, {&reduced}, {.foreign_keys = false}); !s) return s;
  auto rows = tx.Query("SELECT id, latest_release, last_release FROM web_apps");
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) {
    uint64_t latest = row["latest_release"].Uint();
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
  auto rows = tx.Query(
      "SELECT thing_id, property_name, name, value FROM property_attributes WHERE name = ? AND "
      "thing_id IN (SELECT id FROM things WHERE thing_types LIKE ?)",
      {"address", "%modbus.tcp%"});
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) {
    int64_t address = 0;
    auto v = models::DecodeValue(row["value"].Text());
    if (v && v->has_value() && (*v)->kind_case() == google::protobuf::Value::kNumberValue) {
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

Status RegisterRules(Registry& registry) {
  if (auto s = BuildRule("Major DB Update 2.0 -> 2.1", Legacy{2}, registry).WithoutBody(); !s) {
    return s;
  }
  if (auto s = BuildRule("AppDesigner Release", Legacy{3}, registry).WithoutBody(); !s) return s;
  for (const auto& r : DatedRules()) {
    if (auto s = BuildRule(r.title, std::string(r.stamp), registry).WithoutBody(); !s) return s;
  }
  if (auto s = BuildRule("CORE-1997: add last_version to app model", std::string("27.01.22 13:00"),
                         registry)
                   .WithTransaction(AddLastRelease);
      !s) {
    return s;
  }
  return BuildRule("AGE-1283: Modbus: Single bits addressable for registers",
                   std::string("22.04.22 09:00"), registry)
      .WithTransaction(AddressesAsText);
}

}  // namespace veyra::database::migration
