// A scratch database with the server's schema and helpers that fill it with tenants, users,
// roles, grants and resources, for every back-end under test.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/database/models/identity.h"
#include "common/database/models/models.h"
#include "common/database/models/records.h"
#include "module/authority/internal/store.h"
#include "platform/sql/automigrate.h"
#include "platform/sql/model.h"
#include "platform/sql/testing/scratch.h"

namespace veyra::module::authority::internal::testing {

namespace models = database::models;

// Gives each test a fresh schema on the back-end named by the test parameter. The Add helpers
// return the new row's id, which later helpers take as argument, so rows are made in order of
// dependence: tenant, then users and roles, then groups and grants.
class DatabaseTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<sql::testing::ScratchDatabase>(GetParam());
    // A fatal failure in SetUp makes googletest skip the test body, so tests may use db_
    // unchecked.
    ASSERT_TRUE(scratch_->ok()) << scratch_->error();
    auto db = sql::Database::Open(scratch_->options());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::shared_ptr<sql::Database>(std::move(*db));
    Must(db_->Transaction(Context::Background(), [](sql::Tx& tx) {
      return sql::AutoMigrate(tx, models::AllTables(), {});
    }));
  }
  // Lets go of the pool while the scratch database still exists. A Store that outlives the test
  // body would keep the pool open, as it shares ownership.
  void TearDown() override { db_.reset(); }

  // The 30 seconds bound Transaction and Read; Simple runs without a limit.
  Store store() const { return Store::Over(db_, std::chrono::seconds(30)); }

  // The assertion returns only from this function: the test is marked failed, but the caller
  // carries on with its next line.
  static void Must(const Status& st) { ASSERT_TRUE(st) << st.error().Text(); }

  // Takes the record by value and returns the copy that went through Create, from which callers
  // read the generated ID.
  template <typename R>
  R Insert(R r) {
    Must(db_->Simple([&](sql::Tx& tx) { return sql::Create(tx, r); }));
    return r;
  }
  void Exec(const std::string& stmt, const sql::Params& params) {
    Must(db_->Simple([&](sql::Tx& tx) -> Status {
      auto r = tx.Exec(stmt, params);
      if (!r) return Fail(r.error());
      return Ok();
    }));
  }

  uint64_t AddTenant(const std::string& name, bool management = false) {
    models::Tenant t;
    t.Name = name;
    t.Management = management;
    return Insert(t).ID;
  }
  uint64_t AddUser(uint64_t tenant, const std::string& name, bool initial = false) {
    models::Users u;
    u.Name = name;
    u.Info.Email = name + "@example.com";
    u.TenantID = tenant;
    u.Initial = initial;
    return Insert(u).ID;
  }
  // A role with its role scopes: scope name to the admin flag.
  uint64_t AddRole(uint64_t tenant, const std::string& name,
                   const std::map<std::string, bool>& scopes = {}, bool initial = false) {
    models::Roles r;
    r.Name = name;
    r.TenantID = tenant;
    r.Initial = initial;
    uint64_t id = Insert(r).ID;
    // The scope rows need the role's id, so they follow its insert; {"a": true, "b": false} makes
    // two rows, of which UserAdminScopes reports only "a".
    for (const auto& [scope, admin] : scopes) {
      models::RoleScopes rs;
      rs.RoleID = id;
      rs.Scope = scope;
      rs.IsAdmin = admin;
      Insert(rs);
    }
    return id;
  }
  // The direct way to a role; AddGroup makes the indirect one. kUserRoles follows both.
  void GiveRole(uint64_t user, uint64_t role) {
    Exec("INSERT INTO user_has_roles (users_id, roles_id) VALUES (?, ?)", {user, role});
  }
  // Every listed user gets every listed role through the group: roles {3} and users {7, 8} make
  // one role row and two user rows, and both users hold role 3.
  uint64_t AddGroup(uint64_t tenant, const std::string& name, std::vector<uint64_t> roles,
                    std::vector<uint64_t> users) {
    models::Groups g;
    g.Name = name;
    g.TenantID = tenant;
    uint64_t id = Insert(g).ID;
    for (uint64_t r : roles) {
      Exec("INSERT INTO group_has_roles (groups_id, roles_id) VALUES (?, ?)", {id, r});
    }
    for (uint64_t u : users) {
      Exec("INSERT INTO group_has_users (groups_id, users_id) VALUES (?, ?)", {id, u});
    }
    return id;
  }
  uint64_t AddThing(uint64_t tenant, const std::string& name) {
    models::Things t;
    t.Name = name;
    t.ThingTypes = "virtual.virtual";
    t.TenantID = tenant;
    return Insert(t).ID;
  }
  void GrantThing(uint64_t role, uint64_t thing, bool read, bool write = false) {
    models::ScopeThings g;
    g.RoleID = role;
    g.Reference = thing;
    g.EnableRead = read;
    g.EnableWrite = write;
    Insert(g);
  }
  uint64_t AddApp(uint64_t tenant, const std::string& name) {
    models::WebApps a;
    a.Name = name;
    // Derived from the name, so apps with different names get different values.
    a.UUID = name + "-uuid";
    a.TenantID = tenant;
    return Insert(a).ID;
  }

  // Declared before db_ and so destroyed after it, which keeps the order right even if TearDown
  // has not run.
  std::unique_ptr<sql::testing::ScratchDatabase> scratch_;
  std::shared_ptr<sql::Database> db_;
};

}  // namespace veyra::module::authority::internal::testing
