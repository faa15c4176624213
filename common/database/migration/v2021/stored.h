// Rows and stored values the rules of 2021 write.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <string>

#include "platform/sql/sql.h"

namespace veyra::database::migration::v2021 {

google::protobuf::Value NumberValue(double n);
google::protobuf::Value StringValue(const std::string& s);
// The stored text of a value.
std::string Stored(const google::protobuf::Value& v);

struct EventRow {
  uint64_t thing_id = 0;
  std::string name, title, description, context_type, type;
};
// Unit and limits of the event are empty.
Status InsertEvent(sql::Tx& tx, const EventRow& e);

Status InsertThingAttribute(sql::Tx& tx, uint64_t thing_id, const std::string& name,
                            const std::string& value);
Status InsertPropertyAttribute(sql::Tx& tx, uint64_t thing_id, const std::string& property,
                               const std::string& name, const std::string& value);

}  // namespace veyra::database::migration::v2021
