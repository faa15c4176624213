// The history store on an InfluxDB 1.x server: one measurement "<thing>.<property>" per
// property in the database "corvane", a value flattened into one field per leaf named by the
// leaf's path ("$", "$[0]", "$[\"member\"]"), the sample's time in milliseconds.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/boot/logger/logger.h"
#include "module/history/internal/store/store.h"
#include "platform/influx/client.h"

namespace veyra::module::history::store {

inline constexpr char kDBName[] = "corvane";
inline const Error kErrNotOneResult = Error::New("no or too many result for query");
inline const Error kErrTooManySeries = Error::New("too many series from the result");
// A sample the server did not take; the text names its measurement and time.
inline const Error kErrSampleLost = Error::New("history sample lost");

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

// Samples waiting for the writer; beyond them a sample is lost at once, so that a slow or absent
// server never holds up the publishers of values.
inline constexpr size_t kInfluxQueueRoom = 10000;
// The most samples one write request carries.
inline constexpr size_t kInfluxBatch = 1000;

// Samples are queued and written by a thread of the store's own, many in one request. A sample
// the server does not take is lost, and logged with its measurement and time: when the server
// gives no answer, every sample of the request; when it refuses the request, each sample is
// written again alone, so that only a refused one (a value of another kind than the stored ones)
// is lost.
class InfluxPersistence : public HistoryDatabase {
 public:
  InfluxPersistence(std::unique_ptr<influx::Client> client, boot::Logger logger);
  ~InfluxPersistence() override;
  // Queues the sample. Refused at once: a sample that gives no field, one that finds the queue
  // full, and any after Close.
  Status Store(uint64_t thing, const std::string& name, const api::ValueUpdated& value) override;
  // The samples strictly inside the window that the server holds; an empty list for a property
  // never written.
  Result<std::vector<values::HistoricalValue>> Get(uint64_t thing, const std::string& name,
                                                   int64_t start, int64_t end,
                                                   size_t limit) override;
  // Drops the queued samples of the thing (or property), waits for a write in progress, and
  // asks the server to drop the property's measurement, or every measurement of the thing.
  Status Erase(uint64_t thing, const std::string* name) override;
  // From the names of the measurements ("<thing>.<property>").
  Result<std::vector<uint64_t>> Things() override;
  // Writes the queue and ends the writer; once the server gives no answer, the samples still
  // queued are logged as lost instead of waiting for it again.
  Status Close() override;

 private:
  void Run();
  // Writes one request's samples; false when the server gave no answer.
  bool Write(const std::vector<influx::Point>& batch);
  void Lost(const influx::Point& point, const Error& error);

  std::unique_ptr<influx::Client> client_;
  boot::Logger logger_;
  std::mutex m_;
  std::condition_variable wake_;
  std::deque<influx::Point> queue_;
  // A batch taken from the queue is being written; `idle_` tells its end.
  bool writing_ = false;
  std::condition_variable idle_;
  bool closed_ = false;
  std::thread writer_;
};

// Connects and creates the database "corvane" when it is missing.
Result<std::unique_ptr<HistoryDatabase>> NewInflux(const InfluxSettings& settings,
                                                   boot::Logger logger);

}  // namespace veyra::module::history::store
