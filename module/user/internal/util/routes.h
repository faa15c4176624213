// The routes the users, roles and groups administrations have in common, over a repository
// whose operations take the granted id of the resource named in the path.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "module/user/internal/util/presenter.h"

namespace veyra::module::user::util {

template <typename Repo>
class Routes {
 public:
  using Priv = ::authorization::Privilege;
  using NamesCall = Status (Repo::*)(uint64_t, const std::vector<std::string>&) const;

  // `param` names the path segment of one resource ("username", "roleName", ...).
  Routes(http::Router& router, std::shared_ptr<const Repo> repo, std::shared_ptr<const Presenter> p,
         authorization::Authorize auth, std::string param)
      : r_(router),
        repo_(std::move(repo)),
        p_(std::move(p)),
        auth_(std::move(auth)),
        one_("/{" + param + "}"),
        param_(std::move(param)) {}

  // The path of one resource, "/{param}".
  const std::string& One() const { return one_; }
  const std::shared_ptr<const Repo>& repo() const { return repo_; }
  const std::shared_ptr<const Presenter>& presenter() const { return p_; }

  // The guard of a route on one resource.
  std::vector<http::Middleware> On(Priv privilege) const {
    return {auth_.GivenScope(authorization::PathResource(privilege, param_))};
  }
  std::vector<http::Middleware> Without(Priv privilege) const {
    return {auth_.GivenScope(authorization::Privileged(privilege))};
  }

  // GET "/": the resources of the names query that the grant allows.
  void List() {
    r_.Get("/",
           [repo = repo_, p = p_](http::Request& req, http::Response& res) {
             p->Answer(res, repo->FindAll(AllowedIds(req)));
           },
           {auth_.GivenScope(ListDefinition(::authorization::READ))});
  }

  // A GET on `path` below one resource answered with `call`'s result.
  template <typename T>
  void Read(const std::string& path, Result<T> (Repo::*call)(uint64_t) const) {
    r_.Get(path,
           WithAllowedId(p_, [repo = repo_, p = p_, call](
                                 http::Request&, http::Response& res,
                                 uint64_t id) { p->Answer(res, ((*repo).*call)(id)); }),
           On(::authorization::READ));
  }

  // A route on one resource whose body `read` decodes (400 without a body when it does not);
  // `run` answers.
  template <typename Body, typename Run>
  void WithBody(std::string_view method, const std::string& path,
                std::optional<Body> (*read)(std::string_view), Priv privilege, Run run) {
    r_.Handle(method, path,
              WithAllowedId(p_,
                            [repo = repo_, p = p_, read, run](http::Request& req,
                                                              http::Response& res, uint64_t id) {
                              auto body = read(req.Body());
                              if (!body) {
                                res.WriteHeader(400);
                                return;
                              }
                              run(*repo, *p, req, res, id, *body);
                            }),
              On(privilege));
  }

  // DELETE on one resource.
  void Delete() {
    r_.Delete(one_,
              WithAllowedId(
                  p_, [repo = repo_, p = p_](http::Request&, http::Response& res,
                                             uint64_t id) { p->NoContent(res, repo->Delete(id)); }),
              On(::authorization::DELETE));
  }

  // GET "/{param}/<sub>", PUT on it to add the named members and PUT ".../remove" to remove
  // them.
  void Members(const std::string& sub,
               Result<std::vector<std::string>> (Repo::*find)(uint64_t) const, NamesCall add,
               NamesCall remove) {
    const std::string path = one_ + "/" + sub;
    Read(path, find);
    r_.Put(path, NamesRoute<Repo>(repo_, p_, add), On(::authorization::CONFIGURATION));
    r_.Put(path + "/remove", NamesRoute<Repo>(repo_, p_, remove),
           On(::authorization::CONFIGURATION));
  }

  // Roles and groups: POST "/" creates in the caller's tenant, PATCH on one resource changes
  // name and description, GET reads it and DELETE deletes it.
  void NamedResource() {
    r_.Post(
        "/",
        [repo = repo_, p = p_](http::Request& req, http::Response& res) {
          auto body = model::ReadNamedRequest(req.Body());
          if (!body) {
            res.WriteHeader(400);
            return;
          }
          p->Answer(res, repo->Create(*body, Caller(req).tenant), 201);
        },
        Without(::authorization::CREATE));
    Read(one_, &Repo::Find);
    WithBody<model::NamedRequest>(
        "PATCH", one_, &model::ReadNamedRequest, ::authorization::WRITE,
        [](const Repo& repo, const Presenter& p, http::Request&, http::Response& res, uint64_t id,
           const model::NamedRequest& body) { p.Answer(res, repo.Update(id, body)); });
    Delete();
  }

 private:
  http::Router& r_;
  std::shared_ptr<const Repo> repo_;
  std::shared_ptr<const Presenter> p_;
  authorization::Authorize auth_;
  std::string one_;
  std::string param_;
};

}  // namespace veyra::module::user::util
