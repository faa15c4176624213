/*
 * Runs Converge on real tables of each back-end and compares the result with the shape that
 * Expected computes. Tables fresh from AutoMigrate must need no change, and hand-written older
 * ones must reach the same shape, after which a further run must report nothing. Parts refer to
 * gadgets and gadgets to owners, each with another delete action, so that both ways of treating an
 * orphan are covered.
 */
#include "platform/sql/converge.h"

#include <gtest/gtest.h>

#include "platform/sql/automigrate.h"
#include "platform/sql/testing/fixture.h"

namespace veyra::sql {
namespace {

Table Owners() {
  return {"owners", {U64("id").Pk().AutoIncrement(), Str("name", 50).NotNull().Unique()}, {}, {}};
}

// The first action of the key is for updates, the second for deletes. owner_id may be NULL, so a
// gadget whose owner is gone can stay with its reference cleared.
Table Gadgets() {
  return {"gadgets",
          {U64("id").Pk().AutoIncrement(), Str("name", 100).NotNull(),
           I32("status").DefaultNumber(1), Text("notes"), U64("owner_id")},
          {{"idx_gadgets_name", {"name"}, false}},
          {{"fk_owners_gadgets",
            {"owner_id"},
            "owners",
            {"id"},
            FkAction::kRestrict,
            FkAction::kSetNull}}};
}

// gadget_id belongs to the primary key and cannot become NULL, so a part without its gadget can
// only be removed.
Table Parts() {
  return {"parts",
          {U64("gadget_id").Pk(), Str("name", 100).Pk()},
          {},
          {{"fk_gadgets_parts",
            {"gadget_id"},
            "gadgets",
            {"id"},
            FkAction::kRestrict,
            FkAction::kCascade}}};
}

class ConvergeTest : public testing::ScratchTest {
 protected:
  Status Exec(const std::string& stmt) {
    return db_->Simple([&](Tx& tx) -> Status {
      auto r = tx.Exec(stmt);
      return r ? Ok() : Status(Fail(r.error()));
    });
  }
  // A failed query counts as a test failure here and gives no rows, so callers need no check of
  // their own.
  std::vector<Row> Rows(const std::string& query) {
    std::vector<Row> out;
    EXPECT_TRUE(db_->Simple([&](Tx& tx) -> Status {
      auto rows = tx.Query(query);
      if (!rows) return Fail(rows.error());
      out = std::move(*rows);
      return Ok();
    }));
    return out;
  }
  Shape Have(const std::string& table) {
    Shape out;
    EXPECT_TRUE(db_->Simple([&](Tx& tx) -> Status {
      auto s = Describe(tx, table);
      if (!s) return Fail(s.error());
      out = std::move(*s);
      return Ok();
    }));
    return out;
  }
  // Collects what Converge reports through its callback, in the order of the reports. An empty
  // result is how the tests see that no table was reported as changed.
  std::vector<Converged> Run(const std::vector<const Table*>& tables, bool all_orphans) {
    std::vector<Converged> out;
    ConvergeOptions options;
    options.all_orphans = all_orphans;
    options.report = [&](const Converged& c) { out.push_back(c); };
    auto s = db_->SchemaTransaction(Context::Background(),
                                    [&](Tx& tx) { return Converge(tx, tables, options); });
    EXPECT_TRUE(s) << s.error().Text();
    return out;
  }
};

TEST_P(ConvergeTest, FreshTablesHaveTheirExpectedShapeAndStayUntouched) {
  const Table owners = Owners(), gadgets = Gadgets(), parts = Parts();
  ASSERT_TRUE(db_->Transaction(Context::Background(), [&](Tx& tx) {
    return AutoMigrate(tx, {&owners, &gadgets, &parts}, {});
  }));
  for (const Table* t : {&owners, &gadgets, &parts}) {
    EXPECT_EQ(Have(t->name), Expected(db_->dialect(), *t)) << t->name;
  }
  EXPECT_TRUE(Run({&owners, &gadgets, &parts}, true).empty());
}

// Tables as an older release left them: other types, columns in another order and one more, no
// foreign keys, a missing index, NULL where a value is required, text in the database's default
// collation, and rows whose parent is gone.
TEST_P(ConvergeTest, OlderTablesReachTheShapeOfFreshOnesWithoutTheirOrphans) {
  // Two rows are orphans: gadget 5 names owner 99 and part 'q' names gadget 7, neither of which
  // exists. Gadget 1 and part 'p' have their parents and must survive.
  for (const char* stmt : {
           "CREATE TABLE owners (id bigint NOT NULL, name varchar(50), PRIMARY KEY (id))",
           "CREATE TABLE gadgets (id bigint NOT NULL, legacy varchar(20), owner_id bigint, "
           "name varchar(100), status int, notes text, PRIMARY KEY (id))",
           "CREATE TABLE parts (gadget_id bigint NOT NULL, name varchar(100) NOT NULL, "
           "PRIMARY KEY (gadget_id, name))",
           "INSERT INTO owners (id, name) VALUES (1, 'Ann')",
           "INSERT INTO gadgets (id, legacy, owner_id, name, status) VALUES (1, 'x', 1, 'Boiler', "
           "2), (5, 'y', 99, NULL, 3)",
           "INSERT INTO parts (gadget_id, name) VALUES (1, 'p'), (7, 'q')",
       }) {
    ASSERT_TRUE(Exec(stmt)) << stmt;
  }
  const Table owners = Owners(), gadgets = Gadgets(), parts = Parts();
  // The children are listed first on purpose. The reports still come with gadgets second and parts
  // last, since a table can only refer to one that is already in shape.
  auto done = Run({&parts, &gadgets, &owners}, true);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[1].table, "gadgets");
  EXPECT_EQ(done[1].references_cleared, 1u);
  EXPECT_EQ(done[2].table, "parts");
  EXPECT_EQ(done[2].orphans_removed, 1u);
  for (const Table* t : {&owners, &gadgets, &parts}) {
    EXPECT_EQ(Have(t->name), Expected(db_->dialect(), *t)) << t->name;
  }
  // A second run over converged tables must find no difference, or each later start would rebuild
  // them again.
  EXPECT_TRUE(Run({&owners, &gadgets, &parts}, true).empty());

  auto rows = Rows("SELECT id, name, status, owner_id FROM gadgets ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  // Gadget 5 had a NULL name; the column is now NOT NULL, so the row keeps its place with an empty
  // text.
  EXPECT_EQ(rows[1].at(1).Text(), "");
  EXPECT_EQ(rows[1].at(2).Int(), 3);
  EXPECT_TRUE(rows[1].at(3).IsNull());
  // The keys hold: ids go on above the highest, names compare byte for byte, a part needs its
  // gadget and goes with it.
  EXPECT_TRUE(Exec("INSERT INTO gadgets (name) VALUES ('boiler')"));
  // The highest id left was 5, so the generated one is 6.
  EXPECT_EQ(Rows("SELECT max(id) FROM gadgets")[0].at(0).Int(), 6);
  // The unique name 'Ann' is already there; 'ann' fits beside it only if the column tells upper
  // from lower case.
  EXPECT_TRUE(Exec("INSERT INTO owners (name) VALUES ('ann')"));
  EXPECT_FALSE(Exec("INSERT INTO parts (gadget_id, name) VALUES (42, 'z')"));
  // Part 'p' of gadget 1 is the last one left, so the table is empty once the delete cascades.
  EXPECT_TRUE(Exec("DELETE FROM gadgets WHERE id = 1"));
  EXPECT_TRUE(Rows("SELECT * FROM parts").empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, ConvergeTest, ::testing::ValuesIn(testing::Backends()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace veyra::sql
