// SQL Server has no server here: the rules run on a connection that records what they send.
#include <gtest/gtest.h>

#include "common/database/migration/rules.h"
#include "platform/sql/alter.h"

namespace veyra::database::migration {
namespace {

// Answers statements with success and look-ups with no rows, keeping the SQL text of both in
// `sent` in the order they came. A rule that loops over rows it has read therefore finds none, so
// the checks below are about statements, not data.
class RecordingConn : public sql::Conn {
 public:
  sql::Dialect dialect() const override { return sql::Dialect::kSqlServer; }
  // The parameters are dropped, so a recorded statement shows its placeholders and not the values
  // bound to them.
  Result<uint64_t> Exec(std::string_view sql, const sql::Params&) override {
    sent.emplace_back(sql);
    return 0;
  }
  Result<std::vector<sql::Row>> Query(std::string_view sql, const sql::Params&) override {
    sent.emplace_back(sql);
    return std::vector<sql::Row>{};
  }
  Result<uint64_t> LastInsertId() override { return 1; }
  void Interrupt() override {}
  bool Healthy() const override { return true; }
  std::vector<std::string> sent;
};

// The statements (not the look-ups) a rule sends to an empty SQL Server database.
std::vector<std::string> Changes(const std::string& title) {
  Registry reg;
  EXPECT_TRUE(RegisterRules(reg));
  RecordingConn conn;
  sql::Tx tx(conn, Context::Background(), nullptr, true);
  for (const auto& rule : reg.Rules()) {
    // rfind at position 0 is a case-sensitive prefix test: "CORE-563" picks a rule whose title
    // begins with exactly that, and "Core-563" would pass the same rule by.
    if (rule.title.rfind(title, 0) == 0) {
      auto s = rule.tx(tx);
      EXPECT_TRUE(s) << title << ": " << s.error().Text();
    }
  }
  std::vector<std::string> out;
  for (const auto& stmt : conn.sent) {
    // Look-ups are told apart by a leading "SELECT". A batch such as "IF EXISTS (SELECT 1 ..."
    // begins otherwise and is kept as a change.
    if (stmt.rfind("SELECT", 0) != 0) out.push_back(stmt);
  }
  return out;
}

bool Has(const std::vector<std::string>& stmts, const std::string& want) {
  return std::find(stmts.begin(), stmts.end(), want) != stmts.end();
}

TEST(SqlServer, LegacyRuleRekeysWithConstraintsOfItsOwn) {
  auto stmts = Changes("Major DB Update 2.0 -> 2.1");
  EXPECT_EQ(stmts.front(), "EXEC sp_rename N'action_items.id', N'item_id', 'COLUMN'");
  EXPECT_TRUE(Has(stmts, "DROP TABLE IF EXISTS [keywords]"));
  EXPECT_TRUE(Has(stmts,
                  "ALTER TABLE [scope_agents] DROP CONSTRAINT "
                  "[scope_agents_agent_id_agents_id_foreign]"));
  // A key column must be NOT NULL before it joins the primary key.
  EXPECT_TRUE(Has(stmts, "ALTER TABLE [scope_agents] ALTER COLUMN [role_id] bigint NOT NULL"));
  EXPECT_TRUE(Has(stmts, "ALTER TABLE [scope_agents] ADD PRIMARY KEY([role_id],[reference])"));
  // The column comes in as nullable and is altered afterwards, since SQL Server refuses a new NOT
  // NULL column without a default on a table that has rows. Has checks presence, not position.
  EXPECT_TRUE(Has(stmts, "ALTER TABLE [role_scopes] ADD [scope] nvarchar(100)"));
  EXPECT_TRUE(Has(stmts, "ALTER TABLE [role_scopes] ALTER COLUMN [scope] nvarchar(100) NOT NULL"));
  EXPECT_EQ(stmts.back(), "DROP TABLE IF EXISTS [scopes]");
  // Dropping the old id first removes the primary key that depends on it.
  std::string drop_id = sql::DropColumnSql(sql::Dialect::kSqlServer, "scope_things", "id");
  EXPECT_TRUE(Has(stmts, drop_id));
  // A primary key added without a name gets one from the server, so the drop must look it up in
  // the catalog by its type.
  EXPECT_NE(drop_id.find("kc.type = 'PK'"), std::string::npos);
  // SQL Server will not drop a column while a default constraint is bound to it.
  EXPECT_NE(drop_id.find("sys.default_constraints"), std::string::npos);
  EXPECT_TRUE(drop_id.ends_with("; ALTER TABLE [scope_things] DROP COLUMN [id]"));
}

TEST(SqlServer, TableRulesUseItsForms) {
  EXPECT_EQ(Changes("CORE-822"),
            (std::vector<std::string>{
                "EXEC sp_rename N'scope_things.enable_alarm_ack', N'enable_acknowledgement', "
                "'COLUMN'",
                "EXEC sp_rename N'scope_workflows.enable_execution', N'enable_execute', "
                "'COLUMN'"}));
  auto passwords = Changes("CORE-563");
  // Guards the index below: size() is unsigned, so size() - 3 on a shorter list would wrap to a
  // huge position.
  ASSERT_GE(passwords.size(), 3u);
  // SQL Server takes explicit values for an identity column only while IDENTITY_INSERT is on for
  // the table, so the switch leads the batch.
  EXPECT_TRUE(passwords[passwords.size() - 3].starts_with("SET IDENTITY_INSERT passwords ON; "));
  EXPECT_EQ(passwords.back(), "DROP TABLE IF EXISTS [password_resets]");
  EXPECT_EQ(Changes("Core-1407").front(),
            "DROP TABLE IF EXISTS "
            "[web_apps_resources],[web_apps_releases],[web_apps],[web_apps_templates]");
  EXPECT_EQ(
      Changes("Core-1923").back(),
      "ALTER TABLE [agents] ADD CONSTRAINT [fk_agents_controller] FOREIGN KEY "
      "([controller_id]) REFERENCES [controllers]([id]) ON DELETE SET NULL ON UPDATE NO ACTION");
  auto groups = Changes("Core-984");
  EXPECT_TRUE(Has(groups, "EXEC sp_rename N'groupz', N'temps'"));
  EXPECT_TRUE(Has(groups, "EXEC sp_rename N'temps', N'groupz'"));
}

TEST(SqlServer, IndexesAndUniqueConstraintsDropAlike) {
  // SQL Server rejects DROP INDEX for the index behind a unique constraint, so the batch asks the
  // catalog which of the two it has before it drops.
  EXPECT_EQ(sql::DropIndexSql(sql::Dialect::kSqlServer, "users", "name"),
            "IF EXISTS (SELECT 1 FROM sys.key_constraints WHERE name = N'name' AND "
            "parent_object_id = OBJECT_ID(N'users')) ALTER TABLE [users] DROP CONSTRAINT [name] "
            "ELSE DROP INDEX [name] ON [users]");
  EXPECT_EQ(sql::DropIndexSql(sql::Dialect::kMysql, "users", "name"),
            "DROP INDEX `name` ON `users`");
  // DROP TABLE takes a single table in SQLite, so two names give two statements where SQL Server
  // gets one list.
  EXPECT_EQ(sql::DropTablesSql(sql::Dialect::kSqlite, {"a", "b"}),
            (std::vector<std::string>{"DROP TABLE IF EXISTS \"a\"", "DROP TABLE IF EXISTS \"b\""}));
  // Names the program gives never break out of their literals.
  EXPECT_EQ(sql::RenameTableSql(sql::Dialect::kSqlServer, "o'x", "y"),
            "EXEC sp_rename N'o''x', N'y'");
}

}  // namespace
}  // namespace veyra::database::migration
