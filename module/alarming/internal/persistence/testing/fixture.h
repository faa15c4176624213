// A scratch database for the alarm tests: migrated, with the thing "oven" (id 1) and its
// properties "Temp" (float64), "count" (int32), "mode" (string) and "list" (array).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/database/connector.h"
#include "module/alarming/internal/model.h"
#include "platform/sql/testing/scratch.h"

namespace veyra::module::alarming::testing {

class AlarmDb {
 public:
  // Records a test failure when the database cannot be made; check `ok`.
  explicit AlarmDb(const std::string& backend);
  bool ok() const { return db_ != nullptr; }
  const std::shared_ptr<database::Connector>& db() const { return db_; }
  // The first user (the initial administrator).
  uint64_t user() const { return user_; }

  bool Exec(const std::string& stmt, sql::Params params = {});
  std::vector<sql::Row> Query(const std::string& stmt, sql::Params params = {});

 private:
  std::unique_ptr<sql::testing::ScratchDatabase> scratch_;
  std::shared_ptr<database::Connector> db_;
  uint64_t user_ = 0;
};

// A standard alarm with a number limit, severity "Warning" and the operator ">".
models::Alarm Standard(const std::string& level, double limit, const std::string& deadband = "");

}  // namespace veyra::module::alarming::testing
