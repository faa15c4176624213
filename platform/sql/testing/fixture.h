// A test fixture run once per back-end, each test on a scratch database of its own:
//
//   class StoreTest : public sql::testing::ScratchTest {};
//   INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::ValuesIn(sql::testing::Backends()));
//
// A fixture that prepares more overrides SetUp, calls ScratchTest::SetUp() first and returns
// when it failed (`if (HasFatalFailure()) return;`).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/sql/sql.h"
#include "platform/sql/testing/scratch.h"

namespace veyra::sql::testing {

class ScratchTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<ScratchDatabase>(GetParam());
    ASSERT_TRUE(scratch_->ok()) << scratch_->error();
    auto db = Database::Open(scratch_->options());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
  }

  std::unique_ptr<ScratchDatabase> scratch_;
  std::unique_ptr<Database> db_;
};

}  // namespace veyra::sql::testing
