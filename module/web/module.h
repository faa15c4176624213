// The web module: serves the browser front end at "/" through the shared file server. Every
// path that no other route claims reaches it; paths without a file extension are client-side
// routes of the single-page application and get its "index.html".
#pragma once

#include <memory>
#include <string>

#include "common/boot/configuration/config.h"
#include "common/boot/logger/logger.h"
#include "common/servlet/file_set.h"
#include "module/module.h"
#include "platform/http/router.h"

namespace veyra::module::web {

// The front end's files, built into the program from module/web/public.
const servlet::FileSet& PublicFiles();

// The front end's path rule: a path that does not end in a file extension becomes "".
void Rewrite(std::string& path);

class Module : public module::Module {
 public:
  struct Deps {
    boot::Logger logger;
    std::shared_ptr<http::Router> router;  // the external router
    boot::Servlet servlet;                 // how the front end is served
  };
  explicit Module(Deps deps) : deps_(std::move(deps)) {}

  // Mounts the front end at "/" (without request logging), unless serving is "none".
  Status Start(const Context& ctx) override;
  // Routes live as long as the process; there is nothing to end.

 private:
  Deps deps_;
};

}  // namespace veyra::module::web
