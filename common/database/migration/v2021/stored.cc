/*
 * Builds the rows and value texts that the rules of 2021 write. A number or string is wrapped in a
 * protobuf Value and turned into text by the encoder of the models, and the insert helpers bind
 * that text as it is. They do not encode anything themselves, so a caller must hand them a value
 * that is already in stored form.
 */
#include "common/database/migration/v2021/stored.h"

#include "common/database/models/encoding.h"

namespace veyra::database::migration::v2021 {

google::protobuf::Value NumberValue(double n) {
  google::protobuf::Value v;
  v.set_number_value(n);
  return v;
}

google::protobuf::Value StringValue(const std::string& s) {
  google::protobuf::Value v;
  v.set_string_value(s);
  return v;
}

std::string Stored(const google::protobuf::Value& v) { return models::EncodeValue(v); }

// Callers fill EventRow by position, so reordering its members would shift texts into the wrong
// columns without a compile error.
Status InsertEvent(sql::Tx& tx, const EventRow& e) {
  auto r = tx.Exec(
      "INSERT INTO events (thing_id, name, title, description, context_type, type, unit, minimum, "
      "maximum, multiple_of) VALUES (?, ?, ?, ?, ?, ?, '', '', '', '')",
      {e.thing_id, e.name, e.title, e.description, e.context_type, e.type});
  if (!r) return Fail(r.error());
  return Ok();
}

Status InsertThingAttribute(sql::Tx& tx, uint64_t thing_id, const std::string& name,
                            const std::string& value) {
  auto r = tx.Exec("INSERT INTO thing_attributes (thing_id, name, value) VALUES (?, ?, ?)",
                   {thing_id, name, value});
  if (!r) return Fail(r.error());
  return Ok();
}

Status InsertPropertyAttribute(sql::Tx& tx, uint64_t thing_id, const std::string& property,
                               const std::string& name, const std::string& value) {
  auto r = tx.Exec(
      "INSERT INTO property_attributes (thing_id, property_name, name, value) VALUES (?, ?, ?, ?)",
      {thing_id, property, name, value});
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace veyra::database::migration::v2021
