/*
 * Checks the model layer from two sides. The Schema test compares generated DDL with exact strings
 * and needs no database, while ModelTest migrates older tables on each back-end and then creates
 * and reads records in them. Both work from the static models of Owner and Gadget, which bind
 * struct members to columns, so a change to a binding shows in the expected strings as well as in
 * the stored rows.
 */
#include "platform/sql/schema.h"

#include <gtest/gtest.h>

#include "platform/sql/automigrate.h"
#include "platform/sql/model.h"
#include "platform/sql/testing/fixture.h"

namespace veyra::sql {
namespace {

// The model is a function-local static, built at the first call, so pointers to its table stay
// valid for as long as the tests use them.
struct Owner {
  uint64_t ID = 0;
  std::string Name;
  static const Model<Owner>& M() {
    static const Model<Owner> m("owners", {Bind(&Owner::ID, U64("id").Pk().AutoIncrement()),
                                           Bind(&Owner::Name, Str("name", 50).NotNull().Unique())});
    return m;
  }
};

// Its columns cover the kinds of default that Create has to tell apart: a number, a boolean that
// defaults to true, one that defaults to false, and NULL. Beside them stand a creation time and an
// optional reference. The order of the bindings is the order of the columns in the DDL.
struct Gadget {
  uint64_t ID = 0;
  std::string Name;
  int64_t CreatedAt = 0;
  int32_t Status = 0;
  bool Enabled = false;
  bool Hidden = false;
  uint64_t Legacy = 0;
  std::optional<uint64_t> OwnerID;
  // Not bound to a column; it counts the AfterLoad calls on this very object.
  int loads = 0;
  // The return type is qualified because the member Status hides the type's short name inside this
  // struct.
  veyra::Status AfterLoad() {
    ++loads;
    return Ok();
  }
  static const Model<Gadget>& M() {
    static const Model<Gadget> m("gadgets",
                                 {Bind(&Gadget::ID, U64("id").Pk().AutoIncrement()),
                                  Bind(&Gadget::Name, Str("name", 100).NotNull()),
                                  Bind(&Gadget::CreatedAt, I64("created_at").CreatedAt()),
                                  Bind(&Gadget::Status, I32("status").DefaultNumber(1)),
                                  Bind(&Gadget::Enabled, Bool("enabled").DefaultBool(true)),
                                  Bind(&Gadget::Hidden, Bool("hidden").DefaultBool(false)),
                                  Bind(&Gadget::Legacy, U64("legacy").DefaultNull()),
                                  Bind(&Gadget::OwnerID, U64("owner_id"))},
                                 {{"idx_gadgets_name", {"name"}, true}},
                                 {{"fk_owners_gadgets",
                                   {"owner_id"},
                                   "owners",
                                   {"id"},
                                   FkAction::kRestrict,
                                   FkAction::kSetNull}});
    return m;
  }
};

// The last argument of CreateTable decides whether foreign keys are written into the statement:
// true gives the CONSTRAINT clause, false leaves it out, as in the MySQL case. The index is in
// none of the three strings, since CreateIndex makes it with a statement of its own.
TEST(Schema, DdlPerDialect) {
  const Table& t = Gadget::M().table();
  EXPECT_EQ(
      CreateTable(Dialect::kSqlite, t, true),
      "CREATE TABLE \"gadgets\" (\"id\" integer PRIMARY KEY AUTOINCREMENT,\"name\" text NOT NULL,"
      "\"created_at\" integer NOT NULL,\"status\" integer DEFAULT 1,\"enabled\" numeric "
      "DEFAULT true,\"hidden\" numeric DEFAULT false,\"legacy\" integer DEFAULT NULL,"
      "\"owner_id\" integer,CONSTRAINT \"fk_owners_gadgets\" FOREIGN KEY (\"owner_id\") "
      "REFERENCES \"owners\"(\"id\") ON DELETE SET NULL ON UPDATE RESTRICT)");
  EXPECT_EQ(CreateTable(Dialect::kMysql, t, false),
            "CREATE TABLE `gadgets` (`id` bigint unsigned AUTO_INCREMENT NOT NULL,`name` "
            "varchar(100) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,`created_at` bigint "
            "NOT NULL,`status` int DEFAULT 1,`enabled` boolean DEFAULT true,`hidden` boolean "
            "DEFAULT false,`legacy` bigint unsigned DEFAULT NULL,`owner_id` bigint unsigned,"
            "PRIMARY KEY (`id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
  // SQL Server has no RESTRICT, so the update action is written as NO ACTION. It has no unsigned
  // bigint either, so the id columns become plain bigint.
  EXPECT_EQ(CreateTable(Dialect::kSqlServer, t, true),
            "CREATE TABLE [gadgets] ([id] bigint IDENTITY(1,1) NOT NULL,[name] nvarchar(100) NOT "
            "NULL,[created_at] bigint NOT NULL,[status] bigint DEFAULT 1,[enabled] bit DEFAULT 1,"
            "[hidden] bit DEFAULT 0,[legacy] bigint DEFAULT NULL,[owner_id] bigint,PRIMARY KEY "
            "([id]),CONSTRAINT [fk_owners_gadgets] FOREIGN KEY ([owner_id]) REFERENCES "
            "[owners]([id]) ON DELETE SET NULL ON UPDATE NO ACTION)");
  EXPECT_EQ(CreateIndex(Dialect::kMysql, t, t.indexes[0]),
            "CREATE UNIQUE INDEX `idx_gadgets_name` ON `gadgets`(`name`)");

  // A string without size is sized only where a key or an index needs it.
  Table s{"s", {StrAuto("plain"), StrAuto("keyed")}, {{"idx_s_keyed", {"keyed"}, false}}, {}};
  // MySQL cannot index a whole longtext, hence the bounded varchar for the indexed column only.
  EXPECT_EQ(SqlType(Dialect::kMysql, s, s.columns[0]), "longtext");
  EXPECT_EQ(SqlType(Dialect::kMysql, s, s.columns[1]), "varchar(191)");
  EXPECT_EQ(SqlType(Dialect::kSqlServer, s, s.columns[0]), "nvarchar(MAX)");
  EXPECT_EQ(SqlType(Dialect::kSqlServer, s, s.columns[1]), "nvarchar(256)");

  // Referenced tables come first whatever the listed order.
  auto order = DependencyOrder({&Gadget::M().table(), &Owner::M().table()});
  // Gadgets is passed first but refers to owners, so owners has to be created before it.
  EXPECT_EQ(order[0]->name, "owners");
}

// Replaces the clock for each test, so that a creation time can be compared with an exact number.
class ModelTest : public testing::ScratchTest {
 protected:
  void SetUp() override {
    testing::ScratchTest::SetUp();
    // A fatal assertion leaves only the function it stands in, so the failure of the base SetUp
    // has to be asked for here.
    if (HasFatalFailure()) return;
    SetNowUnix([] { return int64_t{1700000000}; });
  }
  // The clock is not part of the fixture object and would otherwise stay replaced after the test.
  void TearDown() override { SetNowUnix(nullptr); }
};

// Works in separate steps: build older tables with a row in them and migrate them, look at the
// catalog on MySQL, then create and read records through the models. The lambdas return a Status,
// so they use EXPECT and hand errors back; the fatal ASSERT forms need a function that returns
// void.
TEST_P(ModelTest, InsertRuleAndMigrationThatOnlyAdds) {
  auto s = db_->Transaction(Context::Background(), [](Tx& tx) -> Status {
    // An older generation of the table: fewer columns, no index.
    if (auto r = tx.Exec(tx.dialect() == Dialect::kMysql
                             ? "CREATE TABLE gadgets (id bigint unsigned AUTO_INCREMENT PRIMARY "
                               "KEY, name varchar(20))"
                             : "CREATE TABLE gadgets (id integer PRIMARY KEY, name text)");
        !r) {
      return Fail(r.error());
    }
    // This row must outlive the migration, which adds columns to a table that is not empty.
    if (auto r = tx.Exec("INSERT INTO gadgets (name) VALUES ('old')"); !r) return Fail(r.error());
    if (auto r = tx.Exec(tx.dialect() == Dialect::kMysql
                             ? "CREATE TABLE owners (id bigint unsigned AUTO_INCREMENT PRIMARY "
                               "KEY, name varchar(10) UNIQUE)"
                             : "CREATE TABLE owners (id integer PRIMARY KEY, name text UNIQUE)");
        !r) {
      return Fail(r.error());
    }
    return AutoMigrate(tx, {&Gadget::M().table(), &Owner::M().table()}, {});
  });
  ASSERT_TRUE(s) << s.error().Text();
  if (db_->dialect() == Dialect::kMysql) {
    // Columns are widened and made NOT NULL; a unique column keeps exactly one unique index.
    s = db_->Simple([](Tx& tx) -> Status {
      auto col = tx.QueryOne(
          "SELECT character_maximum_length, is_nullable FROM information_schema.columns WHERE "
          "table_schema = DATABASE() AND table_name = 'gadgets' AND column_name = 'name'");
      if (!col) return Fail(col.error());
      // The old column was varchar(20); the model asks for 100 and NOT NULL.
      EXPECT_EQ(col->at(0).Int(), 100);
      EXPECT_EQ(col->at(1).Text(), "NO");
      // The old table got its unique index from the column definition, under a name the server
      // chose. The migration has to recognise it by what it covers; a second one under another
      // name would make the count 2.
      auto idx = tx.QueryOne(
          "SELECT COUNT(DISTINCT index_name) FROM information_schema.statistics WHERE "
          "table_schema = DATABASE() AND table_name = 'owners' AND column_name = 'name'");
      if (!idx) return Fail(idx.error());
      EXPECT_EQ(idx->at(0).Int(), 1);
      return Ok();
    });
    ASSERT_TRUE(s) << s.error().Text();
  }

  s = db_->Transaction(Context::Background(), [](Tx& tx) -> Status {
    // An ID of 0 asks the database for one, and Create writes the generated value back into the
    // record.
    Owner o{0, "o"};
    VEYRA_TRY(Create(tx, o));
    EXPECT_GT(o.ID, 0u);
    Gadget g;
    g.Name = "new";
    g.OwnerID = o.ID;
    VEYRA_TRY(Create(tx, g));
    // Zero values take the defaults, in the row and in the record; an explicit false of a
    // boolean that defaults to true is kept.
    EXPECT_EQ(g.Status, 1);
    EXPECT_FALSE(g.Enabled);
    EXPECT_EQ(g.CreatedAt, 1700000000);
    // Read past the model, because Legacy is a plain integer and could not show whether the column
    // holds NULL or 0.
    auto raw = tx.QueryOne("SELECT legacy, status, enabled FROM gadgets WHERE name = 'new'");
    if (!raw) return Fail(raw.error());
    EXPECT_TRUE((*raw)["legacy"].IsNull());
    EXPECT_EQ((*raw)["status"].Int(), 1);
    EXPECT_FALSE((*raw)["enabled"].Bool());

    auto all = Find<Gadget>(tx);
    if (!all) return Fail(all.error());
    EXPECT_EQ(all->size(), 2u);
    // The row from before the migration loads as a Gadget too, although it was inserted without
    // the newer columns.
    EXPECT_EQ(all->at(0).Name, "old");
    EXPECT_EQ(all->at(1).loads, 1);
    EXPECT_TRUE(First<Gadget>(tx, "name = ?", {"none"}).error().Is(kErrNotFound));
    // The unique index came with the migration.
    Gadget dup;
    dup.Name = "new";
    auto d = Create(tx, dup);
    // The refused insert undoes only itself, so the transaction can still commit the records
    // created before it.
    EXPECT_TRUE(!d && d.error().Is(kErrUniqueViolation));
    return Ok();
  });
  ASSERT_TRUE(s) << s.error().Text();
}

INSTANTIATE_TEST_SUITE_P(Backends, ModelTest, ::testing::ValuesIn(testing::Backends()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace veyra::sql
