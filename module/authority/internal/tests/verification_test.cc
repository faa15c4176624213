#include "module/authority/internal/verification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "common/database/models/identity_writes.h"
#include "module/authority/internal/tests/fixture.h"
#include "platform/sql/testing/scratch.h"

namespace veyra::module::authority::internal {
namespace {

using pb::Privilege;
using pb::Scope;
using pb::Visibility;
using Information = credentials::Information;

class VerificationTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    t1_ = AddTenant("t1");
    t2_ = AddTenant("t2");
    pump_ = AddThing(t1_, "pump");
    valve_ = AddThing(t1_, "valve");
    foreign_pump_ = AddThing(t2_, "pump");
    app_ = AddApp(t1_, "dashboard");

    admin_ = AddUser(t1_, "admin", /*initial=*/true);
    uint64_t admin_role = AddRole(
        t1_, "admin", {{"things", true}, {"users", true}, {"web_apps", true}}, /*initial=*/true);
    GiveRole(admin_, admin_role);

    // u1's only role reads the pump.
    u1_ = AddUser(t1_, "u1");
    reader_ = AddRole(t1_, "reader", {{"things", false}});
    GrantThing(reader_, pump_, /*read=*/true);
    GiveRole(u1_, reader_);

    // u2 reaches the pump through two roles: one with a role scope (flag false), one through
    // a group without any role scope (flag NULL).
    u2_ = AddUser(t1_, "u2");
    GiveRole(u2_, reader_);
    uint64_t second = AddRole(t1_, "second");
    GrantThing(second, pump_, /*read=*/true, /*write=*/true);
    AddGroup(t1_, "crew", {second}, {u2_});

    nobody_ = AddUser(t1_, "nobody");
  }

  Information Caller(uint64_t user) const { return {user, "", "", t1_, "", ""}; }

  // The steps of SQLite's plan for a statement and its bound values.
  std::vector<std::string> PlanOf(const std::pair<std::string, sql::Params>& st) {
    std::vector<std::string> plan;
    Must(db_->Simple([&](sql::Tx& tx) -> Status {
      auto rows = tx.Query("EXPLAIN QUERY PLAN " + st.first, st.second);
      if (!rows) return Fail(rows.error());
      for (const auto& row : *rows) plan.push_back(row["detail"].Text());
      return Ok();
    }));
    return plan;
  }

  uint64_t t1_ = 0, t2_ = 0, pump_ = 0, valve_ = 0, foreign_pump_ = 0, app_ = 0;
  uint64_t admin_ = 0, u1_ = 0, u2_ = 0, nobody_ = 0, reader_ = 0;
};

struct Want {
  Visibility visibility;
  std::vector<uint64_t> ids;
};

TEST_P(VerificationTest, AnswersByScopeAndPrivilege) {
  Authorizer auth(store());
  const std::string pump_id = std::to_string(pump_), valve_id = std::to_string(valve_);
  struct Case {
    const char* name;
    uint64_t user;
    Scope scope;
    Privilege privilege;
    std::vector<std::string> params;
    Want want;
  };
  const Case cases[] = {
      {"general needs no grant", nobody_, pb::GENERAL, pb::DELETE, {"x"}, {pb::ALL, {}}},
      {"read granted", u1_, pb::THINGS, pb::READ, {"pump"}, {pb::ALL, {pump_}}},
      {"one of two", u1_, pb::THINGS, pb::READ, {"pump", "valve"}, {pb::PARTIAL, {pump_}}},
      {"by id, not granted", u1_, pb::THINGS, pb::READ, {valve_id}, {pb::NONE, {}}},
      {"name and id of one thing",
       u1_,
       pb::THINGS,
       pb::READ,
       {"pump", pump_id},
       {pb::PARTIAL, {pump_}}},
      {"list", u1_, pb::THINGS, pb::READ, {}, {pb::ALL, {pump_}}},
      {"write not granted", u1_, pb::THINGS, pb::WRITE, {"pump"}, {pb::NONE, {}}},
      {"delete needs admin", u1_, pb::THINGS, pb::DELETE, {"pump"}, {pb::NONE, {}}},
      {"create needs admin", u1_, pb::THINGS, pb::CREATE, {}, {pb::NONE, {}}},
      {"two roles reach one thing",
       u2_,
       pb::THINGS,
       pb::READ,
       {"pump", "valve"},
       {pb::PARTIAL, {pump_}}},
      {"grant through a group", u2_, pb::THINGS, pb::WRITE, {"pump"}, {pb::ALL, {pump_}}},
      {"no role", nobody_, pb::THINGS, pb::READ, {}, {pb::NONE, {}}},
      {"admin creates", admin_, pb::THINGS, pb::CREATE, {}, {pb::ADMIN, {}}},
      {"admin deletes", admin_, pb::THINGS, pb::DELETE, {"pump"}, {pb::ADMIN, {pump_}}},
      {"admin names what does not exist",
       admin_,
       pb::THINGS,
       pb::DELETE,
       {"nosuch"},
       {pb::ADMIN, {0}}},
      {"admin lists the own tenant only",
       admin_,
       pb::THINGS,
       pb::READ,
       {},
       {pb::ADMIN, {pump_, valve_}}},
      {"other tenant's thing by id",
       admin_,
       pb::THINGS,
       pb::READ,
       {std::to_string(foreign_pump_)},
       {pb::ADMIN, {0}}},
      {"own user record", nobody_, pb::USERS, pb::READ, {}, {pb::ALL, {nobody_}}},
      {"own user record by name", nobody_, pb::USERS, pb::WRITE, {"nobody"}, {pb::ALL, {nobody_}}},
      {"another user", nobody_, pb::USERS, pb::READ, {"u1"}, {pb::NONE, {}}},
      {"users admin lists",
       admin_,
       pb::USERS,
       pb::READ,
       {},
       {pb::ADMIN, {admin_, u1_, u2_, nobody_}}},
      {"users admin deletes", admin_, pb::USERS, pb::DELETE, {"u1"}, {pb::ADMIN, {u1_}}},
      {"nobody deletes the initial user or himself",
       admin_,
       pb::USERS,
       pb::DELETE,
       {"admin"},
       {pb::NONE, {}}},
      {"deleting a missing user", admin_, pb::USERS, pb::DELETE, {"ghost"}, {pb::NONE, {}}},
      {"deleting all users", admin_, pb::USERS, pb::DELETE, {}, {pb::NONE, {}}},
      {"roles need the users admin", u1_, pb::ROLES, pb::READ, {}, {pb::NONE, {}}},
      {"the initial role stays", admin_, pb::ROLES, pb::DELETE, {"admin"}, {pb::NONE, {}}},
      {"groups for the users admin", admin_, pb::GROUPZ, pb::WRITE, {"crew"}, {pb::ADMIN, {}}},
      {"own tenant is readable", u1_, pb::TENANTS, pb::READ, {}, {pb::ALL, {t1_}}},
      {"other tenants are not", u1_, pb::TENANTS, pb::READ, {"t2"}, {pb::NONE, {}}},
      {"apps are open to read without a role",
       nobody_,
       pb::WEB_APPS,
       pb::READ,
       {},
       {pb::ALL, {app_}}},
      {"apps are open to read with a role",
       u1_,
       pb::WEB_APPS,
       pb::READ,
       {"dashboard"},
       {pb::ALL, {app_}}},
      {"apps are written by admins", u1_, pb::WEB_APPS, pb::WRITE, {"dashboard"}, {pb::NONE, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::Definition def;
    def.set_privilege(c.privilege);
    for (const auto& p : c.params) def.add_parameters(p);
    auto got = auth.VerifyPermissions(Caller(c.user), c.scope, def);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(pb::Visibility_Name(got->visibility()), pb::Visibility_Name(c.want.visibility));
    std::vector<uint64_t> ids(got->allowed_resources().begin(), got->allowed_resources().end());
    if (c.name == std::string("groups for the users admin")) {
      EXPECT_EQ(ids.size(), 1u);  // the group's id
    } else {
      EXPECT_EQ(ids, c.want.ids);
    }
    EXPECT_TRUE(got->references().empty());
  }
}

TEST_P(VerificationTest, References) {
  Authorizer auth(store());
  auto ask = [&](std::vector<std::string> params, std::vector<std::string> refs) {
    pb::Definition def;
    def.set_privilege(pb::READ);
    for (const auto& p : params) def.add_parameters(p);
    def.mutable_references()->set_scope(pb::THINGS);
    for (const auto& r : refs) def.mutable_references()->add_parameters(r);
    auto got = auth.VerifyPermissions(Caller(u1_), pb::THINGS, def);
    EXPECT_TRUE(got) << got.error().Text();
    return got.value_or(pb::Authorization());
  };
  auto all = ask({"pump"}, {"pump"});
  EXPECT_EQ(all.visibility(), pb::ALL);
  EXPECT_EQ(std::vector<uint64_t>(all.references().begin(), all.references().end()),
            std::vector<uint64_t>{pump_});

  auto noref = ask({"pump"}, {"pump", "valve"});
  EXPECT_EQ(noref.visibility(), pb::NOREF);
  EXPECT_TRUE(noref.references().empty());

  // A partial first answer is not looked at further.
  auto partial = ask({"pump", "valve"}, {"pump"});
  EXPECT_EQ(partial.visibility(), pb::PARTIAL);
  EXPECT_TRUE(partial.references().empty());
}

TEST_P(VerificationTest, Failures) {
  Authorizer auth(store());
  pb::Definition def;
  def.set_privilege(pb::READ);
  for (int scope : {0, 11, -1}) {
    auto got = auth.VerifyPermissions(Caller(u1_), static_cast<Scope>(scope), def);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "undefined scope");
  }
  // References of a scope outside the resource scopes.
  def.add_parameters("pump");
  def.mutable_references()->set_scope(pb::GENERAL);
  auto refs = auth.VerifyPermissions(Caller(u1_), pb::THINGS, def);
  ASSERT_FALSE(refs);
  EXPECT_EQ(refs.error().Text(), "undefined scope");

  // A privilege without a grant column in the scope fails rather than answering.
  for (auto [scope, privilege] :
       {std::pair{pb::AGENTS, pb::CONFIGURATION}, std::pair{pb::THINGS, pb::EMPTY}}) {
    pb::Definition d;
    d.set_privilege(privilege);
    auto got = auth.VerifyPermissions(Caller(u1_), scope, d);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kErrNoGrantColumn)) << got.error().Text();
  }

  // A database that is gone fails the question.
  Authorizer gone(Store::Over(std::shared_ptr<sql::Database>(), std::chrono::seconds(1)));
  auto down = gone.VerifyPermissions(Caller(u1_), pb::THINGS, def);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "no connection");
}

TEST_P(VerificationTest, RememberedAnswersFollowTheGenerationAndTheirAge) {
  pb::Definition def;
  def.set_privilege(pb::READ);
  def.add_parameters("pump");
  auto visibility = [&](const Authorizer& auth) {
    auto got = auth.VerifyPermissions(Caller(u1_), pb::THINGS, def);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? got->visibility() : pb::NONE;
  };
  std::atomic<uint64_t> generation{7};
  Authorizer remembering(store(), std::chrono::hours(1), [&] { return generation.load(); });
  Authorizer aged(store(), std::chrono::nanoseconds(1), [] { return uint64_t{7}; });
  ASSERT_EQ(visibility(remembering), pb::ALL);
  ASSERT_EQ(visibility(aged), pb::ALL);

  // A change behind the generation's back (another process) is seen once the answer is too
  // old, and by the remembering authorizer once the generation moves.
  Exec("DELETE FROM scope_things WHERE role_id = ?", {reader_});
  EXPECT_EQ(visibility(remembering), pb::ALL);
  EXPECT_EQ(visibility(aged), pb::NONE);
  ++generation;
  EXPECT_EQ(visibility(remembering), pb::NONE);
}

// A remembering authorizer judges questions that are not remembered from the caller's
// remembered roles and a read of the named resources; every answer must be the one the joined
// statement gives, and so must every failure.
TEST_P(VerificationTest, RememberedRolesAnswerAsTheStatement) {
  // More ways to hold a role: an admin of things only through a group, a role of the other
  // tenant (which does not count in the own one), a grant on a thing of the other tenant, an
  // admin flag without the grant and grants of two roles on one thing.
  const uint64_t grouped = AddUser(t1_, "grouped");
  const uint64_t things_admin = AddRole(t1_, "things-admin", {{"things", true}});
  AddGroup(t1_, "admins", {things_admin}, {grouped});
  const uint64_t foreign_role = AddRole(t2_, "foreign", {{"things", true}, {"users", true}});
  GiveRole(u1_, foreign_role);
  GrantThing(reader_, foreign_pump_, /*read=*/true, /*write=*/true);
  const uint64_t writer = AddRole(t1_, "writer", {{"things", false}, {"web_apps", false}});
  GrantThing(writer, valve_, /*read=*/false, /*write=*/true);
  GrantThing(writer, pump_, /*read=*/true, /*write=*/true);
  GiveRole(u2_, writer);
  const uint64_t agents_role = AddRole(t1_, "agents", {{"agents", true}, {"workflows", false}});
  GiveRole(nobody_, agents_role);

  Authorizer statement(store());
  Authorizer remembering(store(), std::chrono::hours(1), [] { return uint64_t{1}; });
  const std::string pump = std::to_string(pump_), valve = std::to_string(valve_),
                    foreign = std::to_string(foreign_pump_), app = std::to_string(app_);
  const std::vector<std::vector<std::string>> named = {
      {},
      {"pump"},
      {pump},
      {"pump", "valve"},
      {valve, "valve"},
      {"pump", pump},
      {"nosuch"},
      {"0"},
      {foreign},
      {"pump", "nosuch", foreign},
      {"dashboard", app},
      {"crew", "admins"},
      {"u1", "admin", "grouped"},
      {"t1", "t2"},
      {"007x", "-1", "18446744073709551616"},
  };
  int asked = 0;
  for (uint64_t user : {admin_, u1_, u2_, nobody_, grouped}) {
    for (int scope = pb::THINGS; scope <= pb::WEB_APPS_TEMPLATES; ++scope) {
      for (int privilege = pb::EMPTY; privilege <= pb::ALARM_CONFIG; ++privilege) {
        for (const auto& names : named) {
          // Twice: the second time the roles are remembered.
          for (int round = 0; round < 2; ++round) {
            Authorizer::Question q{user, t1_, static_cast<Privilege>(privilege),
                                   static_cast<Scope>(scope), names};
            if (round == 1) q.names.push_back("pump");
            std::string what = "user " + std::to_string(user) + " " + pb::Scope_Name(q.scope) +
                               " " + pb::Privilege_Name(q.privilege);
            for (const auto& n : q.names) what += " '" + n + "'";
            SCOPED_TRACE(what);
            auto want = statement.Verify(q);
            auto got = remembering.Verify(q);
            ++asked;
            ASSERT_EQ(bool(got), bool(want)) << (want ? got.error().Text() : want.error().Text());
            if (!want) {
              EXPECT_EQ(got.error().Text(), want.error().Text());
              continue;
            }
            EXPECT_EQ(pb::Visibility_Name(got->visibility()),
                      pb::Visibility_Name(want->visibility()));
            EXPECT_EQ(std::vector<uint64_t>(got->allowed_resources().begin(),
                                            got->allowed_resources().end()),
                      std::vector<uint64_t>(want->allowed_resources().begin(),
                                            want->allowed_resources().end()));
          }
        }
      }
    }
  }
  EXPECT_EQ(asked, 5 * 9 * 10 * 15 * 2);
}

// The remembered roles follow the generation and their age like the answers: a role taken
// behind the generation's back still counts for a remembering authorizer until the generation
// moves, and for an aged one not at all.
TEST_P(VerificationTest, RememberedRolesFollowTheGenerationAndTheirAge) {
  std::atomic<uint64_t> generation{7};
  Authorizer remembering(store(), std::chrono::hours(1), [&] { return generation.load(); });
  Authorizer aged(store(), std::chrono::nanoseconds(1), [] { return uint64_t{7}; });
  auto visibility = [&](const Authorizer& auth, const std::string& name) {
    pb::Definition def;
    def.set_privilege(pb::READ);
    def.add_parameters(name);
    auto got = auth.VerifyPermissions(Caller(u1_), pb::THINGS, def);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? got->visibility() : pb::NONE;
  };
  ASSERT_EQ(visibility(remembering, "pump"), pb::ALL);
  ASSERT_EQ(visibility(aged, "pump"), pb::ALL);
  Exec("DELETE FROM user_has_roles WHERE users_id = ?", {u1_});
  // Another question, so that no remembered answer stands in for the roles.
  const std::string by_id = std::to_string(pump_);
  EXPECT_EQ(visibility(remembering, by_id), pb::ALL);
  EXPECT_EQ(visibility(aged, by_id), pb::NONE);
  ++generation;
  EXPECT_EQ(visibility(remembering, "pump"), pb::NONE);
}

// An answer judged from remembered roles is as old as those roles: a role taken behind the
// generation's back counts for no longer than the maximum age after the roles were read, also in
// an answer to a question first asked late in their life.
TEST_P(VerificationTest, AnAnswerIsAsOldAsTheRolesItWasJudgedFrom) {
  using Clock = AnswerCache<pb::Authorization>::Clock;
  Clock::time_point now = Clock::now();
  Authorizer auth(
      store(), std::chrono::seconds(10), [] { return uint64_t{7}; }, [&] { return now; });
  auto visibility = [&](const std::string& name) {
    pb::Definition def;
    def.set_privilege(pb::READ);
    def.add_parameters(name);
    auto got = auth.VerifyPermissions(Caller(u1_), pb::THINGS, def);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? got->visibility() : pb::NONE;
  };
  ASSERT_EQ(visibility("pump"), pb::ALL);
  Exec("DELETE FROM user_has_roles WHERE users_id = ?", {u1_});
  // A new question 9 s on is judged from the roles read at the start (and remembered, since
  // the grants on the thing were read for it) ...
  now += std::chrono::seconds(9);
  const std::string by_id = std::to_string(pump_);
  EXPECT_EQ(visibility(by_id), pb::ALL);
  // ... and is no longer used once those roles are 10 s old, though it is 1 s old itself.
  now += std::chrono::seconds(1);
  EXPECT_EQ(visibility(by_id), pb::NONE);
  EXPECT_EQ(visibility("pump"), pb::NONE);
}

TEST_P(VerificationTest, CommittedIdentityWriteMovesTheGenerationRollbackDoesNot) {
  Authorizer auth(store(), std::chrono::hours(1));
  pb::Definition def;
  def.set_privilege(pb::READ);
  def.add_parameters("pump");
  auto visibility = [&] {
    auto got = auth.VerifyPermissions(Caller(u1_), pb::THINGS, def);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? got->visibility() : pb::NONE;
  };
  ASSERT_EQ(visibility(), pb::ALL);
  auto unlink = [&](bool commit) {
    return db_->Transaction(Context::Background(), [&](sql::Tx& tx) -> Status {
      VEYRA_TRY(
          database::models::writes::Unlink(tx, database::models::UserHasRoles(), u1_, reader_));
      if (!commit) return Fail("changed my mind");
      return Ok();
    });
  };
  const uint64_t before = database::models::writes::PermissionGeneration();
  ASSERT_FALSE(unlink(false));
  EXPECT_EQ(database::models::writes::PermissionGeneration(), before);
  EXPECT_EQ(visibility(), pb::ALL);
  Must(unlink(true));
  EXPECT_GT(database::models::writes::PermissionGeneration(), before);
  EXPECT_EQ(visibility(), pb::NONE);
}

// A question about one named thing reads the thing through the (tenant, name) index or the key,
// never every thing of the tenant, and builds no index of its own for the run.
TEST_P(VerificationTest, NamedThingIsFoundThroughAnIndex) {
  if (GetParam() != "sqlite") GTEST_SKIP() << "the plan is read on SQLite";
  for (const std::string& name : {std::string("pump"), std::to_string(pump_)}) {
    for (uint64_t user : {u1_, admin_}) {
      auto st = Authorizer::StatementOf({user, t1_, pb::READ, pb::THINGS, {name}});
      ASSERT_TRUE(st) << st.error().Text();
      const std::vector<std::string> plan = PlanOf(*st);
      int things = 0;
      for (const auto& step : plan) {
        EXPECT_EQ(step.find("AUTOMATIC"), std::string::npos) << name << ": " << step;
        if (!step.starts_with("SEARCH s ") && !step.starts_with("SCAN s")) continue;
        ++things;
        EXPECT_TRUE(step.find("name=?") != std::string::npos ||
                    step.find("rowid=?") != std::string::npos)
            << name << ": " << step;
      }
      EXPECT_GT(things, 0) << name;
    }
  }
}

// The grants of remembered roles on named things are read through the keys: the thing by
// (tenant, name) or its id, its grant rows by (reference, role_id); no table is scanned and no
// index is built for the run.
TEST_P(VerificationTest, GrantsOfRememberedRolesAreFoundThroughKeys) {
  if (GetParam() != "sqlite") GTEST_SKIP() << "the plan is read on SQLite";
  const uint64_t second = AddRole(t1_, "other");
  const std::vector<std::vector<uint64_t>> role_sets = {{reader_}, {reader_, second}};
  for (const std::string& name : {std::string("pump"), std::to_string(pump_)}) {
    for (const auto& roles : role_sets) {
      auto st = Authorizer::GrantedStatementOf({u1_, t1_, pb::READ, pb::THINGS, {name}}, roles);
      ASSERT_TRUE(st) << st.error().Text();
      const std::vector<std::string> plan = PlanOf(*st);
      std::string all;
      for (const auto& step : plan) all += step + "; ";
      SCOPED_TRACE(name + " with " + std::to_string(roles.size()) + " roles: " + all);
      for (const auto& step : plan) {
        EXPECT_EQ(step.find("AUTOMATIC"), std::string::npos);
        EXPECT_FALSE(step.starts_with("SCAN s") || step.starts_with("SCAN sc"));
      }
      EXPECT_NE(all.find("SEARCH sc USING"), std::string::npos);
    }
  }
}

// Only answers that needed a read are remembered: an admin's questions about things come from
// the index and the remembered roles, and remembering one entry per thing asked about would
// fill the cache and evict the answers that save a read. Asked twice, every answer stays the
// same and the second asking remembers nothing new.
TEST_P(VerificationTest, OnlyAnswersThatReadAreRemembered) {
  struct Case {
    const char* what;
    uint64_t user;
    Scope scope;
    std::vector<std::string> names;
    Want want;
    bool remembered;
  };
  const std::vector<Case> cases = {
      {"admin, thing by name", admin_, pb::THINGS, {"pump"}, {pb::ADMIN, {pump_}}, false},
      {"admin, thing by id",
       admin_,
       pb::THINGS,
       {std::to_string(valve_)},
       {pb::ADMIN, {valve_}},
       false},
      // The index does not hold it for this tenant: the database is asked.
      {"admin, thing of another tenant",
       admin_,
       pb::THINGS,
       {std::to_string(foreign_pump_)},
       {pb::ADMIN, {0}},
       true},
      {"grant holder, thing", u1_, pb::THINGS, {"pump"}, {pb::ALL, {pump_}}, true},
      {"no grant, thing", u1_, pb::THINGS, {"valve"}, {pb::NONE, {}}, true},
      {"admin, list of things", admin_, pb::THINGS, {}, {pb::ADMIN, {pump_, valve_}}, true},
      {"admin, web app", admin_, pb::WEB_APPS, {"dashboard"}, {pb::ADMIN, {app_}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Authorizer remembering(store(), std::chrono::hours(1), [] { return uint64_t{1}; });
    // The caller's roles in the scope are remembered first (by a question about nothing of
    // the tenant), so that only the question itself decides.
    ASSERT_TRUE(remembering.Verify({c.user, t1_, pb::READ, c.scope, {"absent"}}));
    const size_t before = remembering.remembered();
    for (int pass = 0; pass < 2; ++pass) {
      auto got = remembering.Verify({c.user, t1_, pb::READ, c.scope, c.names});
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->visibility(), c.want.visibility) << "pass " << pass;
      std::vector<uint64_t> ids(got->allowed_resources().begin(), got->allowed_resources().end());
      EXPECT_EQ(ids, c.want.ids) << "pass " << pass;
      EXPECT_EQ(remembering.remembered(), before + (c.remembered ? 1 : 0)) << "pass " << pass;
    }
  }
}

// An authorizer that remembers for an hour sees every committed change of things, grants and
// memberships at its next question: through the logged resource changes and the permission
// generation, not through the age of what it remembers.
TEST_P(VerificationTest, CommittedChangesAreSeenByTheNextQuestion) {
  namespace writes = database::models::writes;
  Authorizer auth(store(), std::chrono::hours(1));
  const uint64_t things_admin = AddRole(t1_, "things-admin", {{"things", true}});
  const uint64_t admins = AddGroup(t1_, "admins", {things_admin}, {});
  auto write = [&](const std::function<Status(sql::Tx&)>& fn) {
    Must(db_->Transaction(Context::Background(), fn));
  };
  auto create = [&](uint64_t tenant, const std::string& name) {
    database::models::Things t;
    t.Name = name;
    t.ThingTypes = "virtual.virtual";
    t.TenantID = tenant;
    write([&](sql::Tx& tx) -> Status {
      VEYRA_TRY(sql::Create(tx, t));
      writes::ResourceChanged(tx, "things", t.ID);
      return Ok();
    });
    return t.ID;
  };
  auto thing_change = [&](const std::string& stmt, const sql::Params& params, uint64_t id) {
    write([&](sql::Tx& tx) -> Status {
      auto done = tx.Exec(stmt, params);
      if (!done) return Fail(done.error());
      writes::ResourceChanged(tx, "things", id);
      return Ok();
    });
  };
  auto grant = [&](uint64_t thing, bool read, bool first) {
    database::models::ScopeThings g;
    g.RoleID = reader_;
    g.Reference = thing;
    g.EnableRead = read;
    write([&](sql::Tx& tx) {
      return first ? writes::Insert(tx, g) : writes::Change(tx, g, {"enable_read"});
    });
  };
  auto expect = [&](uint64_t user, pb::Privilege privilege, const std::string& name,
                    const Want& want) {
    SCOPED_TRACE("user " + std::to_string(user) + " " + pb::Privilege_Name(privilege) + " '" +
                 name + "'");
    pb::Definition def;
    def.set_privilege(privilege);
    def.add_parameters(name);
    auto got = auth.VerifyPermissions(Caller(user), pb::THINGS, def);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(pb::Visibility_Name(got->visibility()), pb::Visibility_Name(want.visibility));
    EXPECT_EQ(
        std::vector<uint64_t>(got->allowed_resources().begin(), got->allowed_resources().end()),
        want.ids);
  };

  // Asked before anything exists, so that the answers and the things are remembered.
  expect(admin_, pb::READ, "new", {pb::ADMIN, {0}});
  expect(u1_, pb::READ, "new", {pb::NONE, {}});
  expect(nobody_, pb::DELETE, "new", {pb::NONE, {}});

  const uint64_t made = create(t1_, "new");
  const std::string made_id = std::to_string(made);
  expect(admin_, pb::READ, "new", {pb::ADMIN, {made}});
  expect(admin_, pb::READ, made_id, {pb::ADMIN, {made}});
  expect(u1_, pb::READ, "new", {pb::NONE, {}});

  grant(made, /*read=*/true, /*first=*/true);
  expect(u1_, pb::READ, "new", {pb::ALL, {made}});
  grant(made, /*read=*/false, /*first=*/false);
  expect(u1_, pb::READ, "new", {pb::NONE, {}});
  grant(made, /*read=*/true, /*first=*/false);

  thing_change("UPDATE things SET name = ? WHERE id = ?", {std::string("renamed"), made}, made);
  expect(admin_, pb::READ, "new", {pb::ADMIN, {0}});
  expect(admin_, pb::READ, "renamed", {pb::ADMIN, {made}});
  expect(u1_, pb::READ, made_id, {pb::ALL, {made}});

  // A thing of the same name in the other tenant is no answer to a caller of the first.
  const uint64_t foreign = create(t2_, "renamed");
  expect(admin_, pb::READ, "renamed", {pb::ADMIN, {made}});
  expect(admin_, pb::READ, std::to_string(foreign), {pb::ADMIN, {0}});

  write([&](sql::Tx& tx) {
    return writes::Link(tx, database::models::GroupHasUsers(), admins, nobody_);
  });
  expect(nobody_, pb::DELETE, "renamed", {pb::ADMIN, {made}});

  thing_change("DELETE FROM things WHERE id = ?", {made}, made);
  expect(admin_, pb::READ, "renamed", {pb::ADMIN, {0}});
  expect(u1_, pb::READ, made_id, {pb::NONE, {}});
}

// The index reads the whole table again when the log no longer holds every change it missed,
// or when a change was one of every row.
TEST_P(VerificationTest, ThingIndexReadsEverythingAgainWhenTheLogIsShort) {
  namespace writes = database::models::writes;
  ResourceIndex index(store(), "things");
  auto find = [&](uint64_t tenant, const std::string& name) {
    auto found = index.Find(tenant, {name});
    EXPECT_TRUE(found) << found.error().Text();
    return found ? *found : std::vector<uint64_t>{};
  };
  ASSERT_EQ(find(t2_, "pump"), std::vector<uint64_t>{foreign_pump_});
  const size_t held = index.size();

  // The new thing's change is followed by more than the log keeps, of another table.
  uint64_t made = 0;
  Must(db_->Transaction(Context::Background(), [&](sql::Tx& tx) -> Status {
    database::models::Things t;
    t.Name = "late";
    t.ThingTypes = "virtual.virtual";
    t.TenantID = t1_;
    VEYRA_TRY(sql::Create(tx, t));
    made = t.ID;
    writes::ResourceChanged(tx, "things", made);
    for (int i = 0; i < 5000; ++i) writes::ResourceChanged(tx, "agents", 1);
    return Ok();
  }));
  EXPECT_EQ(find(t1_, "late"), std::vector<uint64_t>{made});
  EXPECT_EQ(index.size(), held + 1);

  // Every thing of a tenant goes with it.
  Must(db_->Transaction(Context::Background(), [&](sql::Tx& tx) -> Status {
    auto done = tx.Exec("DELETE FROM things WHERE tenant_id = ?", {t2_});
    if (!done) return Fail(done.error());
    writes::ResourcesChanged(tx);
    return Ok();
  }));
  EXPECT_EQ(find(t2_, "pump"), std::vector<uint64_t>{});
  EXPECT_EQ(find(t2_, std::to_string(foreign_pump_)), std::vector<uint64_t>{});
  EXPECT_EQ(index.size(), held);
}

// Read ahead, the index of things is there for the first question: an admin's question about a
// thing then reads only the admin's roles, and its answer is the one read from the table. A
// thing written since by a writer that logs nothing (another process) is not in the index, and
// is found in the database.
TEST_P(VerificationTest, PreparedIndexServesTheFirstQuestion) {
  const Store real = store();
  std::atomic<int> reads{0};
  Store counted = Store::Of([real](const Store::Work& fn) { return real.Transaction(fn); },
                            [&reads, real](const Store::Work& fn) {
                              ++reads;
                              return real.Read(fn);
                            },
                            [real](const Store::Work& fn) { return real.Simple(fn); });
  Authorizer auth(counted, std::chrono::hours(1));
  Must(auth.Prepare());
  EXPECT_EQ(reads.load(), 1);
  struct Case {
    std::string name;
    Want want;
  };
  const std::vector<Case> cases = {{"pump", {pb::ADMIN, {pump_}}},
                                   {std::to_string(valve_), {pb::ADMIN, {valve_}}}};
  auto ask = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    pb::Definition def;
    def.set_privilege(pb::READ);
    def.add_parameters(c.name);
    auto got = auth.VerifyPermissions(Caller(admin_), pb::THINGS, def);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(pb::Visibility_Name(got->visibility()), pb::Visibility_Name(c.want.visibility));
    EXPECT_EQ(
        std::vector<uint64_t>(got->allowed_resources().begin(), got->allowed_resources().end()),
        c.want.ids);
  };
  for (const Case& c : cases) ask(c);
  // The index read ahead, and the admin's roles once.
  EXPECT_EQ(reads.load(), 2);

  const uint64_t late = AddThing(t1_, "late");
  ask({"late", {pb::ADMIN, {late}}});
  ask({std::to_string(late), {pb::ADMIN, {late}}});
  EXPECT_GT(reads.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Backends, VerificationTest, ::testing::ValuesIn(sql::testing::Backends()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace veyra::module::authority::internal
