/*
 * Maps HTTP requests on users to Repository calls, taking the common routes from util::Routes and
 * registering the others by hand. A guard authorizes each request first, and handlers for one user
 * work with the id from its grant, not with the name in the path. Presenter then turns the
 * repository's result into JSON or an error status.
 */
#include "module/user/internal/users/router.h"

#include "module/user/internal/util/routes.h"

namespace veyra::module::user::users {

std::shared_ptr<http::Router> Router(std::shared_ptr<const Repository> repo,
                                     authorization::Authorize auth, boot::Logger logger) {
  auto p = std::make_shared<const util::Presenter>(logger);
  return util::Router([&](http::Router& r) {
    // `routes` and its reference to `r` last only for this setup call, so the handlers capture
    // `repo` and `p` by value.
    util::Routes<Repository> routes(r, repo, p, auth, "username");
    routes.List();
    // No user exists yet to be granted, so the guard checks the privilege alone and the tenant is
    // the caller's own.
    r.Post(
        "/",
        [repo, p](http::Request& req, http::Response& res) {
          auto body = model::ReadUserRequest(req.Body());
          if (!body) {
            res.WriteHeader(400);
            return;
          }
          p->Answer(res, repo->Create(req.Ctx(), *body, util::Caller(req).tenant), 201);
        },
        routes.Without(::authorization::CREATE));
    routes.Read(routes.One(), &Repository::Find);
    routes.WithBody<model::UserUpdateRequest>(
        "PUT", routes.One(), &model::ReadUserUpdateRequest, ::authorization::WRITE,
        [](const Repository& repo, const util::Presenter& p, http::Request&, http::Response& res,
           uint64_t id,
           const model::UserUpdateRequest& body) { p.Answer(res, repo.Update(id, body)); });
    routes.Delete();
    // PUT adds to the memberships and does not replace them; PUT on ".../groups/remove" takes
    // names away.
    routes.Members("groups", &Repository::FindGroups, &Repository::AddGroups,
                   &Repository::RemoveGroups);
    routes.Members("roles", &Repository::FindRoles, &Repository::AddRoles,
                   &Repository::RemoveRoles);

    const std::string tokens = routes.One() + "/app-token";
    routes.Read(tokens, &Repository::FindTokens);
    routes.WithBody<model::AppTokenRequest>(
        "POST", tokens, &model::ReadAppTokenRequest, ::authorization::WRITE,
        [](const Repository& repo, const util::Presenter& p, http::Request&, http::Response& res,
           uint64_t id,
           const model::AppTokenRequest& body) { p.Answer(res, repo.CreateToken(id, body), 201); });
    // The grant covers the user, not the token, so the lookup needs both the granted id and
    // {token}.
    r.Get(tokens + "/{token}",
          util::WithAllowedId(p,
                              [repo, p](http::Request& req, http::Response& res, uint64_t id) {
                                p->Answer(res, repo->FindToken(id, req.Param("token")));
                              }),
          routes.On(::authorization::READ));
    r.Delete(tokens + "/{token}",
             util::WithAllowedId(p,
                                 [repo, p](http::Request& req, http::Response& res, uint64_t id) {
                                   p->NoContent(res, repo->DeleteToken(id, req.Param("token")));
                                 }),
             routes.On(::authorization::WRITE));
  });
}

}  // namespace veyra::module::user::users
