#include "module/user/internal/users/router.h"

#include "module/user/internal/util/presenter.h"

namespace veyra::module::user::users {
namespace {

using Priv = ::authorization::Privilege;

}  // namespace

std::shared_ptr<http::Router> Router(std::shared_ptr<Repository> repo,
                                     authorization::Authorize auth, boot::Logger logger) {
  auto p = std::make_shared<const util::Presenter>(logger);
  auto on_user = [&auth](Priv privilege) {
    return std::vector<http::Middleware>{
        auth.GivenScope(authorization::PathResource(privilege, "username"))};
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
             auto body = model::ReadUserRequest(req.Body());
             if (!body) {
               res.WriteHeader(400);
               return;
             }
             p->Answer(res, repo->Create(req.Ctx(), *body, util::Caller(req).tenant), 201);
           },
           {auth.GivenScope(authorization::Privileged(::authorization::CREATE))});
    r.Get("/{username}", with_id([repo, p](http::Request&, http::Response& res, uint64_t id) {
            p->Answer(res, repo->Find(id));
          }),
          on_user(::authorization::READ));
    r.Put("/{username}", with_id([repo, p](http::Request& req, http::Response& res, uint64_t id) {
            auto body = model::ReadUserUpdateRequest(req.Body());
            if (!body) {
              res.WriteHeader(400);
              return;
            }
            p->Answer(res, repo->Update(id, *body));
          }),
          on_user(::authorization::WRITE));
    r.Delete("/{username}", with_id([repo, p](http::Request&, http::Response& res, uint64_t id) {
               p->NoContent(res, repo->Delete(id));
             }),
             on_user(::authorization::DELETE));
    r.Get("/{username}/groups",
          with_id([repo, p](http::Request&, http::Response& res, uint64_t id) {
            p->Answer(res, repo->FindGroups(id));
          }),
          on_user(::authorization::READ));
    r.Put("/{username}/groups", util::NamesRoute<Repository>(repo, p, &Repository::AddGroups),
          on_user(::authorization::CONFIGURATION));
    r.Put("/{username}/groups/remove",
          util::NamesRoute<Repository>(repo, p, &Repository::RemoveGroups),
          on_user(::authorization::CONFIGURATION));
    r.Get("/{username}/roles", with_id([repo, p](http::Request&, http::Response& res, uint64_t id) {
            p->Answer(res, repo->FindRoles(id));
          }),
          on_user(::authorization::READ));
    r.Put("/{username}/roles", util::NamesRoute<Repository>(repo, p, &Repository::AddRoles),
          on_user(::authorization::CONFIGURATION));
    r.Put("/{username}/roles/remove",
          util::NamesRoute<Repository>(repo, p, &Repository::RemoveRoles),
          on_user(::authorization::CONFIGURATION));

    r.Get("/{username}/app-token",
          with_id([repo, p](http::Request&, http::Response& res, uint64_t id) {
            p->Answer(res, repo->FindTokens(id));
          }),
          on_user(::authorization::READ));
    r.Post("/{username}/app-token",
           with_id([repo, p](http::Request& req, http::Response& res, uint64_t id) {
             auto body = model::ReadAppTokenRequest(req.Body());
             if (!body) {
               res.WriteHeader(400);
               return;
             }
             p->Answer(res, repo->CreateToken(id, *body), 201);
           }),
           on_user(::authorization::WRITE));
    r.Get("/{username}/app-token/{token}",
          with_id([repo, p](http::Request& req, http::Response& res, uint64_t id) {
            p->Answer(res, repo->FindToken(id, req.Param("token")));
          }),
          on_user(::authorization::READ));
    r.Delete("/{username}/app-token/{token}",
             with_id([repo, p](http::Request& req, http::Response& res, uint64_t id) {
               p->NoContent(res, repo->DeleteToken(id, req.Param("token")));
             }),
             on_user(::authorization::WRITE));
  });
}

}  // namespace veyra::module::user::users
