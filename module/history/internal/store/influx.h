// The history store on an InfluxDB 1.x server: one measurement "<thing>.<property>" per
// property in the database "corvane", a value flattened into one field per leaf named by the
// leaf's path ("$", "$[0]", "$[\"member\"]"), the sample's time in milliseconds.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/boot/logger/logger.h"
#include "module/history/internal/store/store.h"
#include "platform/influx/client.h"

namespace veyra::module::history::store {

inline constexpr char kDBName[] = "corvane";
inline const Error kErrNotOneResult = Error::New("no or too many result for query");
inline const Error kErrTooManySeries = Error::New("too many series from the result");

// The leaves of `value` below `path`, added to `fields`.
void Flatten(const google::protobuf::Value& value, const std::string& path,
             std::vector<std::pair<std::string, influx::FieldValue>>& fields);

// Rebuilds one value from the fields of a row.
class Expander {
 public:
  // Puts the cell at the path; paths of list elements must come in ascending index order.
  void Append(std::string_view path, const nlohmann::json& cell);
  google::protobuf::Value value;
};

// One sample per row of the series, in the server's order.
std::vector<values::HistoricalValue> GetHistory(const influx::Series& series);

class InfluxPersistence : public HistoryDatabase {
 public:
  explicit InfluxPersistence(std::unique_ptr<influx::Client> client) : client_(std::move(client)) {}
  // One write request per sample; a sample that gives no field is refused.
  Status Store(uint64_t thing, const std::string& name, const api::ValueUpdated& value) override;
  // The samples strictly inside the window; an empty list for a property never written.
  Result<std::vector<values::HistoricalValue>> Get(uint64_t thing, const std::string& name,
                                                   int64_t start, int64_t end,
                                                   size_t limit) override;
  Status Close() override { return Ok(); }

 private:
  std::unique_ptr<influx::Client> client_;
};

// Connects and creates the database "corvane" when it is missing.
Result<std::unique_ptr<HistoryDatabase>> NewInflux(const InfluxSettings& settings);

}  // namespace veyra::module::history::store
