/*
 * Runs the initial-data rule through a real migration on each available back-end and checks the
 * rows it leaves. The fixture registers the models, the other rules and this one in a registry of
 * its own; a test then sets settings_, calls Migrate and compares query results as text. Covered
 * are both tenancy modes, a repeated migration, the rollback after invalid settings and an
 * application that already has a secret. A last test checks the built-in defaults against the
 * patterns.
 */
#include "common/database/migration/initialization/initialization.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <cstring>

#include "common/database/migration/rules.h"
#include "common/database/models/encoding.h"
#include "common/database/models/models.h"
#include "common/utils/patterns.h"
#include "platform/sql/testing/fixture.h"

namespace veyra::database::migration::initialization {
namespace {

// Hashes the password again with the stored hash as the setting, from which crypt_rn takes method,
// cost and salt; the right password reproduces the same string.
bool Verifies(const std::string& password, const std::string& hash) {
  struct crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* out = crypt_rn(password.c_str(), hash.c_str(), &data, sizeof data);
  return out && hash == out;
}

class InitializationTest : public sql::testing::ScratchTest {
 protected:
  void SetUp() override {
    sql::testing::ScratchTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    reg_.AddModels(models::AllTables());
    ASSERT_TRUE(RegisterRules(reg_));
    // The lambda reads settings_ when the rule runs, which lets a test assign its settings after
    // SetUp.
    ASSERT_TRUE(Register(
        boot::NewLogger(), [this] { return settings_; }, reg_));
  }

  // Each call builds a new Migrator on the same registry, so a second call behaves like a restart
  // of the process. Prepare and Migrate share one transaction, and an error from either rolls it
  // back.
  Status Migrate() {
    Migrator m(boot::NewLogger(), reg_);
    return db_->Transaction(Context::Background(), [&](sql::Tx& tx) -> Status {
      VEYRA_TRY(m.Prepare(tx));
      return m.Migrate(tx);
    });
  }
  std::vector<sql::Row> Rows(const std::string& query) {
    std::vector<sql::Row> out;
    auto s = db_->Simple([&](sql::Tx& tx) -> Status {
      auto r = tx.Query(query);
      if (!r) return Fail(r.error());
      out = std::move(*r);
      return Ok();
    });
    EXPECT_TRUE(s) << s.error().Text();
    return out;
  }
  // Puts '|' between columns and a line break between rows, so two rows of two columns read
  // "a|b\nc|d". No rows give an empty string.
  std::string Joined(const std::string& query) {
    std::string out;
    for (const auto& row : Rows(query)) {
      if (!out.empty()) out += "\n";
      for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row.at(i).Text();
    }
    return out;
  }

  Settings settings_;
  Registry reg_;
};

TEST_P(InitializationTest, SingleTenancy) {
  settings_ = {true, "", "", "S3cure-Pass"};
  ASSERT_TRUE(Migrate());
  EXPECT_EQ(Joined("SELECT name, title, management FROM tenants"),
            "default-tenant|Default Tenant|0");
  EXPECT_EQ(Joined("SELECT name, forename, lastname, initial, email FROM users"),
            std::string("admin|Administrator|Corvane|1|") + kDefaultEmail);
  // The order by scope keeps the expected text independent of the order in which rows were
  // inserted.
  EXPECT_EQ(Joined("SELECT r.name, s.scope, s.enable_creation, s.enable_deletion, s.is_admin "
                   "FROM roles r JOIN role_scopes s ON s.role_id = r.id ORDER BY s.scope"),
            "super-admin|agents|1|1|1\nsuper-admin|things|1|1|1\nsuper-admin|users|1|1|1\n"
            "super-admin|web_apps|1|1|1\nsuper-admin|workflows|1|1|1");
  EXPECT_EQ(Joined("SELECT COUNT(*) FROM user_has_roles"), "1");
  EXPECT_EQ(Joined("SELECT version, single_tenancy FROM apps"), "1797390000|1");
  // The raw query bypasses the model and returns the column in its stored encoding, so it is
  // decoded before its length is compared with the 32 bytes InitialSecret generates.
  auto secret = models::Base64Decode(Rows("SELECT secret FROM apps")[0].at(0).Text());
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 32u);
  auto hash = Rows("SELECT password_hash FROM passwords")[0].at(0).Text();
  EXPECT_EQ(hash.rfind("$2a$10$", 0), 0u);
  EXPECT_TRUE(Verifies("S3cure-Pass", hash));

  // A restart changes nothing: same stamp, same secret.
  auto before = Joined("SELECT secret, version FROM apps");
  ASSERT_TRUE(Migrate());
  EXPECT_EQ(Joined("SELECT secret, version FROM apps"), before);
  EXPECT_EQ(Joined("SELECT COUNT(*) FROM users"), "1");
}

TEST_P(InitializationTest, TenantManagement) {
  // The empty password makes Initialize fall back to kDefaultPassword, which is verified at the
  // end, while name and address come from the settings.
  settings_ = {false, "root", "root@example.org", ""};
  ASSERT_TRUE(Migrate());
  EXPECT_EQ(Joined("SELECT name, title, management FROM tenants"), "super-tenant|Super Tenant|1");
  EXPECT_EQ(Joined("SELECT name, forename, email FROM users"),
            "root|Tenant Administrator|root@example.org");
  EXPECT_EQ(Joined("SELECT r.name, s.scope FROM roles r JOIN role_scopes s ON s.role_id = r.id "
                   "ORDER BY s.scope"),
            "tenant-admin|tenants\ntenant-admin|users");
  EXPECT_EQ(Joined("SELECT single_tenancy FROM apps"), "0");
  EXPECT_TRUE(
      Verifies(kDefaultPassword, Rows("SELECT password_hash FROM passwords")[0].at(0).Text()));
}

TEST_P(InitializationTest, InvalidSettingsRollEverythingBack) {
  struct Case {
    Settings settings;
    std::string want;
  };
  // Each case breaks one setting and leaves the others empty, so the error can only come from that
  // check. The password case also shows the critical prefix that Initialize puts before its text.
  for (const auto& c : std::vector<Case>{
           {{true, "1x", "", ""}, "default username in configuration is invalid"},
           {{true, "", "not-an-address", ""}, "default email address in configuration is invalid"},
           {{false, "", "", "abc"},
            "critical error during migration: default password in configuration is too weak"}}) {
    settings_ = c.settings;
    auto s = Migrate();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.want);
    if (GetParam() == "sqlite") {
      // SQLite keeps the table migration inside the transaction, so nothing at all remains.
      EXPECT_TRUE(Rows("SELECT name FROM sqlite_master WHERE type = 'table'").empty());
    } else {
      // Here the tables may outlast the rollback, so only the rows are counted. The tenant is the
      // telling one, as it is inserted before the settings are checked.
      EXPECT_EQ(Joined("SELECT COUNT(*) FROM tenants"), "0");
      EXPECT_EQ(Joined("SELECT COUNT(*) FROM apps"), "0");
    }
  }
}

TEST_P(InitializationTest, ExistingSecretStays) {
  settings_ = {true, "", "", ""};
  ASSERT_TRUE(Migrate());
  auto s = db_->Transaction(Context::Background(), [](sql::Tx& tx) -> Status {
    auto app = sql::First<models::App>(tx);
    if (!app) return Fail(app.error());
    // 48 bytes are above the limit of 32, so InitialSecret must leave the row alone. The stored
    // mode is set to false while Initialize gets true, which would reveal an unwanted update.
    app->Secret = std::string(48, 'k');
    app->SingleTenancy = false;
    if (auto u = sql::Update(tx, *app, {"secret", "single_tenancy"}); !u) return Fail(u.error());
    // Initialize creates "default-tenant" again, so the first run's tenant is removed beforehand.
    if (auto d = tx.Exec("DELETE FROM tenants"); !d) return Fail(d.error());
    return Initialize(tx, Settings{true, "", "", ""}, boot::NewLogger());
  });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Joined("SELECT single_tenancy FROM apps"), "0");
  EXPECT_EQ(*models::UnscrambleSecret(Rows("SELECT secret FROM apps")[0].at(0).Text()),
            std::string(48, 'k'));
}

// The back-end's name serves as parameter and as test suffix; the rollback test compares it with
// "sqlite".
INSTANTIATE_TEST_SUITE_P(Backends, InitializationTest,
                         ::testing::ValuesIn(sql::testing::Backends()),
                         [](const auto& info) { return info.param; });

// Initialize matches only configured values against the patterns and takes the defaults unchecked,
// so this test is what holds them to the same rules.
TEST(Defaults, AddressMatchesTheMailPattern) {
  EXPECT_TRUE(utils::MatchString(utils::RExpMail(), kDefaultEmail));
  EXPECT_TRUE(utils::MatchString(utils::RExpPass(), kDefaultPassword));
}

}  // namespace
}  // namespace veyra::database::migration::initialization
