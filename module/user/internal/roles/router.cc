#include "module/user/internal/roles/router.h"

#include "module/user/internal/util/presenter.h"

namespace veyra::module::user::roles {
namespace {

using Priv = ::authorization::Privilege;
using Presenter = std::shared_ptr<const util::Presenter>;
using Repo = std::shared_ptr<const Repository>;

// The routes of one kind of scope entry below "/{roleName}/scopes/<kind>".
template <typename Rest>
struct EntryRoutes {
  const char* kind;
  std::optional<Rest> (*read)(std::string_view);
  Result<std::vector<Rest>> (ScopeEntries::*find)(uint64_t) const;
  Result<Rest> (ScopeEntries::*add)(uint64_t, const Rest&) const;
  Result<Rest> (ScopeEntries::*update)(uint64_t, const Rest&) const;
  Status (ScopeEntries::*remove)(uint64_t, const std::vector<std::string>&) const;
  // Additions and changes that only some callers may make.
  bool guarded = false;
};

template <typename Rest>
void AddEntryRoutes(http::Router& r, const EntryRoutes<Rest>& e, const Repo& repo,
                    const Presenter& p,
                    const std::function<std::vector<http::Middleware>(Priv)>& on_role) {
  const std::string path = std::string("/{roleName}/scopes/") + e.kind;
  r.Get(
      path,
      util::WithAllowedId(p, [repo, p, e](http::Request&, http::Response& res,
                                          uint64_t id) { p->Answer(res, ((*repo).*e.find)(id)); }),
      on_role(::authorization::READ));
  auto change = [repo, p, e](bool add) {
    return util::WithAllowedId(
        p, [repo, p, e, add](http::Request& req, http::Response& res, uint64_t id) {
          auto body = e.read(req.Body());
          if (!body) {
            res.WriteHeader(400);
            return;
          }
          if (e.guarded) {
            if (auto allowed = repo->MayGrantTenants(util::Caller(req)); !allowed) {
              p->PresentError(res, allowed.error());
              return;
            }
          }
          p->Answer(res, add ? ((*repo).*e.add)(id, *body) : ((*repo).*e.update)(id, *body));
        });
  };
  r.Put(path, change(true), on_role(::authorization::WRITE));
  r.Patch(path, change(false), on_role(::authorization::WRITE));
  r.Put(path + "/remove",
        util::WithAllowedId(p,
                            [repo, p, e](http::Request& req, http::Response& res, uint64_t id) {
                              auto names = model::ReadNames(req.Body());
                              if (!names) {
                                res.WriteHeader(400);
                                return;
                              }
                              p->NoContent(res, ((*repo).*e.remove)(id, *names));
                            }),
        on_role(::authorization::WRITE));
}

}  // namespace

std::shared_ptr<http::Router> Router(std::shared_ptr<const Repository> repo,
                                     authorization::Authorize auth, boot::Logger logger) {
  auto p = std::make_shared<const util::Presenter>(logger);
  std::function<std::vector<http::Middleware>(Priv)> on_role = [auth](Priv privilege) {
    return std::vector<http::Middleware>{
        auth.GivenScope(authorization::PathResource(privilege, "roleName"))};
  };
  auto with_id = [p](util::OnId body) { return util::WithAllowedId(p, std::move(body)); };
  using ListCall = Result<std::vector<std::string>> (Repository::*)(uint64_t) const;
  auto list_route = [repo, with_id, p](ListCall call) {
    return with_id([repo, p, call](http::Request&, http::Response& res, uint64_t id) {
      p->Answer(res, ((*repo).*call)(id));
    });
  };

  return util::Router([&](http::Router& r) {
    r.Get("/",
          [repo, p](http::Request& req, http::Response& res) {
            p->Answer(res, repo->FindAll(util::AllowedIds(req)));
          },
          {auth.GivenScope(util::ListDefinition(::authorization::READ))});
    r.Post("/",
           [repo, p](http::Request& req, http::Response& res) {
             auto body = model::ReadNamedRequest(req.Body());
             if (!body) {
               res.WriteHeader(400);
               return;
             }
             p->Answer(res, repo->Create(*body, util::Caller(req).tenant), 201);
           },
           {auth.GivenScope(authorization::Privileged(::authorization::CREATE))});
    r.Get("/{roleName}", with_id([repo, p](http::Request&, http::Response& res, uint64_t id) {
            p->Answer(res, repo->Find(id));
          }),
          on_role(::authorization::READ));
    r.Patch("/{roleName}", with_id([repo, p](http::Request& req, http::Response& res, uint64_t id) {
              auto body = model::ReadNamedRequest(req.Body());
              if (!body) {
                res.WriteHeader(400);
                return;
              }
              p->Answer(res, repo->Update(id, *body));
            }),
            on_role(::authorization::WRITE));
    r.Delete("/{roleName}", with_id([repo, p](http::Request&, http::Response& res, uint64_t id) {
               p->NoContent(res, repo->Delete(id));
             }),
             on_role(::authorization::DELETE));
    r.Get("/{roleName}/groups", list_route(&Repository::FindGroups),
          on_role(::authorization::READ));
    r.Put("/{roleName}/groups", util::NamesRoute<Repository>(repo, p, &Repository::AddGroups),
          on_role(::authorization::CONFIGURATION));
    r.Put("/{roleName}/groups/remove",
          util::NamesRoute<Repository>(repo, p, &Repository::RemoveGroups),
          on_role(::authorization::CONFIGURATION));
    r.Get("/{roleName}/users", list_route(&Repository::FindUsers), on_role(::authorization::READ));
    r.Put("/{roleName}/users", util::NamesRoute<Repository>(repo, p, &Repository::AddUsers),
          on_role(::authorization::CONFIGURATION));
    r.Put("/{roleName}/users/remove",
          util::NamesRoute<Repository>(repo, p, &Repository::RemoveUsers),
          on_role(::authorization::CONFIGURATION));
    r.Get("/{roleName}/scopes",
          with_id([repo, p](http::Request&, http::Response& res, uint64_t id) {
            p->Answer(res, repo->FindScopes(id));
          }),
          on_role(::authorization::READ));
    r.Patch("/{roleName}/scopes",
            with_id([repo, p](http::Request& req, http::Response& res, uint64_t id) {
              auto body = model::ReadRoleScopes(req.Body());
              if (!body) {
                res.WriteHeader(400);
                return;
              }
              p->NoContent(res, repo->UpdateScope(id, *body));
            }),
            on_role(::authorization::WRITE));
    AddEntryRoutes<model::ThingsScope>(
        r,
        {"things", &model::ReadThingsScope, &ScopeEntries::FindThingsScope,
         &ScopeEntries::AddThingsScope, &ScopeEntries::UpdateThingsScope,
         &ScopeEntries::RemoveThingsScope},
        repo, p, on_role);
    AddEntryRoutes<model::AgentsScope>(
        r,
        {"agents", &model::ReadAgentsScope, &ScopeEntries::FindAgentsScope,
         &ScopeEntries::AddAgentsScope, &ScopeEntries::UpdateAgentsScope,
         &ScopeEntries::RemoveAgentsScope},
        repo, p, on_role);
    AddEntryRoutes<model::WorkflowsScope>(
        r,
        {"workflows", &model::ReadWorkflowsScope, &ScopeEntries::FindWorkflowsScope,
         &ScopeEntries::AddWorkflowsScope, &ScopeEntries::UpdateWorkflowsScope,
         &ScopeEntries::RemoveWorkflowsScope},
        repo, p, on_role);
    AddEntryRoutes<model::TenantsScope>(
        r,
        {"tenants", &model::ReadTenantsScope, &ScopeEntries::FindTenantsScope,
         &ScopeEntries::AddTenantsScope, &ScopeEntries::UpdateTenantsScope,
         &ScopeEntries::RemoveTenantsScope, true},
        repo, p, on_role);
  });
}

}  // namespace veyra::module::user::roles
