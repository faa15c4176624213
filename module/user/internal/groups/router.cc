#include "module/user/internal/groups/router.h"

#include "module/user/internal/util/presenter.h"

namespace veyra::module::user::groups {

std::shared_ptr<http::Router> Router(std::shared_ptr<const Repository> repo,
                                     authorization::Authorize auth, boot::Logger logger) {
  using Priv = ::authorization::Privilege;
  auto p = std::make_shared<const util::Presenter>(logger);
  auto on_group = [&auth](Priv privilege) {
    return std::vector<http::Middleware>{
        auth.GivenScope(authorization::PathResource(privilege, "groupname"))};
  };
  auto with_id = [p](util::OnId body) { return util::WithAllowedId(p, std::move(body)); };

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
    r.Get("/{groupname}", with_id([repo, p](http::Request&, http::Response& res, uint64_t id) {
            p->Answer(res, repo->Find(id));
          }),
          on_group(::authorization::READ));
    r.Patch("/{groupname}",
            with_id([repo, p](http::Request& req, http::Response& res, uint64_t id) {
              auto body = model::ReadNamedRequest(req.Body());
              if (!body) {
                res.WriteHeader(400);
                return;
              }
              p->Answer(res, repo->Update(id, *body));
            }),
            on_group(::authorization::WRITE));
    r.Delete("/{groupname}", with_id([repo, p](http::Request&, http::Response& res, uint64_t id) {
               p->NoContent(res, repo->Delete(id));
             }),
             on_group(::authorization::DELETE));
    r.Get("/{groupname}/users",
          with_id([repo, p](http::Request&, http::Response& res, uint64_t id) {
            p->Answer(res, repo->FindUsers(id));
          }),
          on_group(::authorization::READ));
    r.Put("/{groupname}/users", util::NamesRoute<Repository>(repo, p, &Repository::AddUsers),
          on_group(::authorization::CONFIGURATION));
    r.Put("/{groupname}/users/remove",
          util::NamesRoute<Repository>(repo, p, &Repository::RemoveUsers),
          on_group(::authorization::CONFIGURATION));
    r.Get("/{groupname}/roles",
          with_id([repo, p](http::Request&, http::Response& res, uint64_t id) {
            p->Answer(res, repo->FindRoles(id));
          }),
          on_group(::authorization::READ));
    r.Put("/{groupname}/roles", util::NamesRoute<Repository>(repo, p, &Repository::AddRoles),
          on_group(::authorization::CONFIGURATION));
    r.Put("/{groupname}/roles/remove",
          util::NamesRoute<Repository>(repo, p, &Repository::RemoveRoles),
          on_group(::authorization::CONFIGURATION));
  });
}

}  // namespace veyra::module::user::groups
