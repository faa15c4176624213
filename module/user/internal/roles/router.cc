/*
 * Builds the HTTP routes of the roles and maps each one to a method of Repository or of its base
 * ScopeEntries. Router makes one Presenter and one Routes helper, registers the general routes
 * with it, and then calls EntryRoutes once per kind of scope entry. A request's body goes through
 * a model reader, the handler receives the role's id, and the Presenter turns the repository's
 * result into the response. Adding or changing tenant entries takes a further step: the caller has
 * to pass MayGrantTenants first.
 */
#include "module/user/internal/roles/router.h"

#include "module/user/internal/util/routes.h"

namespace veyra::module::user::roles {
namespace {

using Routes = util::Routes<Repository>;

// The routes of one kind of scope entry below "/{roleName}/scopes/<kind>": GET lists them, PUT
// adds one, PATCH changes one, PUT ".../remove" removes those named.
template <typename Rest>
void EntryRoutes(Routes& routes, http::Router& r, const char* kind,
                 std::optional<Rest> (*read)(std::string_view),
                 Result<std::vector<Rest>> (ScopeEntries::*find)(uint64_t) const,
                 Result<Rest> (ScopeEntries::*add)(uint64_t, const Rest&) const,
                 Result<Rest> (ScopeEntries::*update)(uint64_t, const Rest&) const,
                 Status (ScopeEntries::*remove)(uint64_t, const std::vector<std::string>&) const,
                 bool guarded) {
  const std::string path = routes.One() + "/scopes/" + kind;
  // The cast turns a pointer to a ScopeEntries method into one to a Repository method, the class
  // that Routes was made for; the language allows this because Repository derives from
  // ScopeEntries.
  routes.Read(path, static_cast<Result<std::vector<Rest>> (Repository::*)(uint64_t) const>(find));
  for (bool adding : {true, false}) {
    // Both pointers have the same signature, so one handler serves both methods: PUT gets add,
    // PATCH gets update. The handler keeps the pointer by value because it runs after EntryRoutes
    // has returned.
    auto call = adding ? add : update;
    routes.WithBody<Rest>(
        adding ? "PUT" : "PATCH", path, read, ::authorization::WRITE,
        [call, guarded](const Repository& repo, const util::Presenter& p, http::Request& req,
                        http::Response& res, uint64_t id, const Rest& body) {
          // Entries on tenants grant rights on other tenants.
          if (guarded) {
            // Write permission on ROLES alone does not suffice here. A refused caller gets the
            // error, and the repository call below is not reached.
            if (auto allowed = repo.MayGrantTenants(util::Caller(req)); !allowed) {
              p.PresentError(res, allowed.error());
              return;
            }
          }
          p.Answer(res, (repo.*call)(id, body));
        });
  }
  // Registered on r itself, so the WRITE check is passed along explicitly instead of through
  // WithBody.
  r.Put(path + "/remove",
        util::NamesRoute<Repository>(routes.repo(), routes.presenter(),
                                     static_cast<Routes::NamesCall>(remove)),
        routes.On(::authorization::WRITE));
}

}  // namespace

std::shared_ptr<http::Router> Router(std::shared_ptr<const Repository> repo,
                                     authorization::Authorize auth, boot::Logger logger) {
  auto p = std::make_shared<const util::Presenter>(logger);
  return util::Router([&](http::Router& r) {
    Routes routes(r, repo, p, auth, "roleName");
    routes.List();
    routes.NamedResource();
    routes.Members("groups", &Repository::FindGroups, &Repository::AddGroups,
                   &Repository::RemoveGroups);
    routes.Members("users", &Repository::FindUsers, &Repository::AddUsers,
                   &Repository::RemoveUsers);
    const std::string scopes = routes.One() + "/scopes";
    routes.Read(scopes, &Repository::FindScopes);
    routes.WithBody<database::models::RoleScopes>(
        "PATCH", scopes, &model::ReadRoleScopes, ::authorization::WRITE,
        [](const Repository& repo, const util::Presenter& p, http::Request&, http::Response& res,
           uint64_t id, const database::models::RoleScopes& body) {
          p.NoContent(res, repo.UpdateScope(id, body));
        });
    // The final false leaves out the MayGrantTenants step, as it does for agents and workflows;
    // tenants pass true.
    EntryRoutes<model::ThingsScope>(routes, r, "things", &model::ReadThingsScope,
                                    &ScopeEntries::FindThingsScope, &ScopeEntries::AddThingsScope,
                                    &ScopeEntries::UpdateThingsScope,
                                    &ScopeEntries::RemoveThingsScope, false);
    EntryRoutes<model::AgentsScope>(routes, r, "agents", &model::ReadAgentsScope,
                                    &ScopeEntries::FindAgentsScope, &ScopeEntries::AddAgentsScope,
                                    &ScopeEntries::UpdateAgentsScope,
                                    &ScopeEntries::RemoveAgentsScope, false);
    EntryRoutes<model::WorkflowsScope>(
        routes, r, "workflows", &model::ReadWorkflowsScope, &ScopeEntries::FindWorkflowsScope,
        &ScopeEntries::AddWorkflowsScope, &ScopeEntries::UpdateWorkflowsScope,
        &ScopeEntries::RemoveWorkflowsScope, false);
    EntryRoutes<model::TenantsScope>(
        routes, r, "tenants", &model::ReadTenantsScope, &ScopeEntries::FindTenantsScope,
        &ScopeEntries::AddTenantsScope, &ScopeEntries::UpdateTenantsScope,
        &ScopeEntries::RemoveTenantsScope, true);
  });
}

}  // namespace veyra::module::user::roles
