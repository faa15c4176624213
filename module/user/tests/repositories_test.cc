// The three repositories on every back-end under test, over the server's schema with its first
// data (the managing tenant 1 with its administrator, user 1, holding the initial role 1).
#include <gtest/gtest.h>

#include <mutex>

#include "common/database/connector.h"
#include "common/database/testing/scratch.h"
#include "module/user/internal/groups/repository.h"
#include "module/user/internal/model/errors.h"
#include "module/user/internal/roles/repository.h"
#include "module/user/internal/users/repository.h"

namespace veyra::module::user {
namespace {

model::ThingsScope Thing(std::string id) {
  model::ThingsScope t;
  t.thing_id = std::move(id);
  return t;
}

authorization::credentials::Information Caller(uint64_t id, uint64_t tenant) {
  authorization::credentials::Information i;
  i.id = id;
  i.tenant = tenant;
  return i;
}

class RepositoriesTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = database::testing::Migrated(scratch_);
    ASSERT_NE(db_, nullptr);
    users_ = std::make_shared<users::Repository>(
        db_, std::make_shared<const util::Tokenizer>("0123456789abcdef0123456789abcdef"),
        [](const Context&, const std::string& password) -> Result<std::string> {
          return "hash-of-" + password;
        },
        [this](const std::string& to, const std::string& name, const std::string& password) {
          // The repository may hand over mails while the test goes on, so the list is only
          // appended to under the lock.
          std::lock_guard lock(mu_);
          mails_.push_back(to + " " + name + " " + password);
          return Ok();
        });
  }

  // Builds a request that passes on its own, so a refusal in the tests comes from the name or the
  // address given here.
  static model::UserRequest Request(std::string name, std::string email) {
    model::UserRequest r;
    r.username = std::move(name);
    r.userinfo = model::UserInfo{"", "", std::move(email)};
    r.password = "secret1";
    return r;
  }

  sql::testing::ScratchDatabase scratch_{GetParam()};
  std::shared_ptr<database::Connector> db_;
  std::shared_ptr<users::Repository> users_;
  std::mutex mu_;
  std::vector<std::string> mails_;
};

TEST_P(RepositoriesTest, UsersAreUniqueWithoutRegardToCaseAndGetTheirMail) {
  auto bob = users_->Create(Context::Background(), Request("bob", "Bob@Example.com"), 1);
  ASSERT_TRUE(bob) << bob.error().Text();
  // Each row breaks one rule against the user "bob" created above: the same name in other case,
  // the same address in other case (reported as an invalid address, not as a taken name), and the
  // name "x", which is refused by itself.
  const std::pair<model::UserRequest, const Error*> refused[] = {
      {Request("BOB", "other@example.com"), &model::kErrNameAlreadyExists},
      {Request("carl", "bob@example.COM"), &model::kErrInvalidEmail},
      {Request("x", "x@example.com"), &model::kErrInvalidName},
  };
  for (const auto& [request, err] : refused) {
    auto r = users_->Create(Context::Background(), request, 1);
    ASSERT_FALSE(r) << request.username;
    EXPECT_TRUE(r.error().Is(*err)) << r.error().Text();
  }
  // Must come before mails_ is read, as the read takes no lock. The single entry also shows that
  // the three refused requests sent no mail.
  users_->WaitForMails();
  EXPECT_EQ(mails_, std::vector<std::string>{"Bob@Example.com bob secret1"});

  model::UserUpdateRequest rename{"Bobby", model::UserInfo{"Bob", "", "bob@example.com"}};
  const uint64_t id = 2;  // the first administrator is user 1
  auto changed = users_->Update(id, rename);
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ(changed->username, "Bobby");
  EXPECT_EQ(changed->userinfo.email, "bob@example.com");
  // An update that carries neither a name nor user info is refused instead of passing as a change
  // of nothing.
  EXPECT_TRUE(users_->Update(id, {}).error().Is(model::kErrInvalidRequest));

  // Role names are matched without regard to case, but the list gives back the stored spelling
  // "tenant-admin".
  ASSERT_TRUE(users_->AddRoles(id, {"TENANT-ADMIN"}));
  EXPECT_EQ(*users_->FindRoles(id), std::vector<std::string>{"tenant-admin"});
  auto found = users_->Find(id);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->management);
  EXPECT_EQ(found->admin.size(), 2u);
  // The first administrator can't lose this role, while user 2 can lose the same one on the next
  // line.
  EXPECT_TRUE(users_->RemoveRoles(1, {"tenant-admin"}).error().Is(model::kErrStaticNotAllowed));
  ASSERT_TRUE(users_->RemoveRoles(id, {"tenant-admin"}));
  EXPECT_TRUE(users_->RemoveRoles(id, {}).error().Is(model::kErrNothingToRemove));

  // The identifier is stored in lower case, which is why "MYAPP" below collides with "MyApp".
  auto token = users_->CreateToken(id, {"MyApp"});
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(token->app_identifier, "myapp");
  EXPECT_TRUE(users_->CreateToken(id, {"MYAPP"}).error().Is(model::kErrNameAlreadyExists));
  EXPECT_EQ(users_->FindToken(id, "myapp")->app_token, token->app_token);
  // The failure depends on what the user still has: an unknown name fails as an unknown associate
  // while "myapp" exists, but once the last token is gone the answer is that there is nothing to
  // remove.
  EXPECT_TRUE(users_->DeleteToken(id, "other").error().Is(model::kErrAssociateNotFound));
  ASSERT_TRUE(users_->DeleteToken(id, "myapp"));
  EXPECT_TRUE(users_->DeleteToken(id, "myapp").error().Is(model::kErrNothingToRemove));
  // The unknown id 99 is skipped without an error, so three ids give two users.
  EXPECT_EQ(users_->FindAll({1, id, 99})->size(), 2u);
  ASSERT_TRUE(users_->Delete(id));
  EXPECT_TRUE(users_->Find(id).error().Is(model::kErrNotFound));
}

// Follows one role and one group through their life. The steps build on each other: the scope
// entries need role 2, the group needs that role to be assigned, and the deletions at the end rely
// on those links.
TEST_P(RepositoriesTest, RolesGroupsAndTenantEntries) {
  roles::Repository roles(db_);
  groups::Repository groups(db_);
  auto ops = roles.Create({"operators", "ops"}, 1);
  ASSERT_TRUE(ops) << ops.error().Text();
  EXPECT_TRUE(ops->scopes.empty());
  EXPECT_TRUE(roles.Create({"Operators", ""}, 1).error().Is(model::kErrNameAlreadyExists));
  // The initial role already has id 1, so the first one created here gets 2.
  const uint64_t role = 2;
  auto scopes = roles.FindScopes(role);
  ASSERT_TRUE(scopes);
  ASSERT_EQ(scopes->size(), 2u);  // the scope names of the tenant's first role, no rights
  for (const auto& s : *scopes) EXPECT_FALSE(s.IsAdmin || s.EnableCreation || s.EnableDeletion);
  database::models::RoleScopes admin;
  admin.Scope = "users";
  admin.IsAdmin = true;
  ASSERT_TRUE(roles.UpdateScope(role, admin));
  // Only scopes the role already lists can be changed; "things" is not among the two it received
  // on creation.
  admin.Scope = "things";
  EXPECT_TRUE(roles.UpdateScope(role, admin).error().Is(model::kErrUndefinedScope));
  admin.Scope = "users";
  EXPECT_TRUE(roles.UpdateScope(1, admin).error().Is(model::kErrStaticNotAllowed));
  EXPECT_TRUE(roles.Delete(1).error().Is(model::kErrStaticNotAllowed));

  // Only the tenant's id is given; the name in the answer, "super-tenant", is filled in by the
  // repository.
  auto entry = roles.AddTenantsScope(role, {"1", "", true, false, false});
  ASSERT_TRUE(entry) << entry.error().Text();
  EXPECT_EQ(entry->tenant_name, "super-tenant");
  // Differs from the first entry in its rights and is still refused, so a tenant can be entered
  // just once per role whatever the rights.
  EXPECT_TRUE(roles.AddTenantsScope(role, {"1", "", false, false, false})
                  .error()
                  .Is(model::kErrAlreadyAssigned));
  EXPECT_TRUE(roles.AddThingsScope(role, Thing("77")).error().Is(model::kErrNotFound));
  EXPECT_TRUE(roles.RemoveTenantsScope(role, {"1", "5"}).error().Is(model::kErrNotFound));
  // Still one entry: neither the refused duplicate nor the failed removal changed the list.
  EXPECT_EQ(roles.FindTenantsScope(role)->size(), 1u);

  // The first administrator administers "tenants" in the managing tenant; nobody else does.
  EXPECT_TRUE(roles.MayGrantTenants(Caller(1, 1)));
  EXPECT_TRUE(roles.MayGrantTenants(Caller(7, 1)).error().Is(model::kErrAccessDenied));

  auto night = groups.Create({"night", ""}, 1);
  ASSERT_TRUE(night) << night.error().Text();
  const uint64_t group = 1;
  // Two spellings of one user in a single request are refused, although each spelling alone is
  // accepted below.
  EXPECT_TRUE(groups.AddUsers(group, {"admin", "ADMIN"}).error().Is(model::kErrAssociateNotFound));
  ASSERT_TRUE(groups.AddUsers(group, {"ADMIN"}));
  // Adding a member again succeeds and changes nothing; the list read below still holds "admin"
  // once.
  ASSERT_TRUE(groups.AddUsers(group, {"admin"}));
  ASSERT_TRUE(groups.AddRoles(group, {"operators"}));
  EXPECT_EQ(*groups.FindUsers(group), std::vector<std::string>{"admin"});
  EXPECT_EQ(*roles.FindGroups(role), std::vector<std::string>{"night"});
  // The role can be deleted while the group still holds it. Afterwards the group has no role left
  // to take away.
  ASSERT_TRUE(roles.Delete(role));
  EXPECT_TRUE(groups.RemoveRoles(group, {}).error().Is(model::kErrNothingToRemove));
  ASSERT_TRUE(groups.Delete(group));
  EXPECT_TRUE(groups.Find(group).error().Is(model::kErrNotFound));
}

INSTANTIATE_TEST_SUITE_P(Backends, RepositoriesTest, ::testing::ValuesIn(sql::testing::Backends()));

}  // namespace
}  // namespace veyra::module::user
