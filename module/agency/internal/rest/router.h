// The agents REST API, mounted at "/api/v4/agents", and the controllers REST API, mounted at
// "/api/v4/controllers". Every agents route asks the authority (scope AGENTS) with its privilege
// and, below "/{agent}", the agent's name or id; the handlers work with the id the authority
// resolved. Answers are JSON indented by two spaces.
#pragma once

#include <memory>
#include <string_view>

#include "common/authorization/authorize.h"
#include "common/boot/logger/logger.h"
#include "common/rest/presenter.h"
#include "module/agency/internal/agency/repository.h"
#include "platform/http/router.h"

namespace veyra::module::agency::rest {

// Writes the answers of the agency's routes.
class Presenter {
 public:
  explicit Presenter(boot::Logger logger);

  // The table's failures with their status and {"error": text}; any other failure is logged
  // and answered 500 without a body.
  void Error(http::Response& res, const veyra::Error& err) const;
  // `doc` as indented JSON with `status`.
  void Encode(http::Response& res, const nlohmann::ordered_json& doc, int status = 200) const;
  void Encode(http::Response& res, const nlohmann::json& doc, int status = 200) const;
  // The text as the attachment "config.yml".
  void WriteFile(http::Response& res, std::string_view text) const;

 private:
  veyra::rest::Presenter table_;
};

// The JSON forms of the answers.
nlohmann::ordered_json AgentJson(const types::Agent& agent);
nlohmann::ordered_json AckJson(const agency::ControllerAcknowledgment& ack);
nlohmann::ordered_json ThingJson(const types::Thing& thing);
nlohmann::ordered_json ControllerJson(const controller::Metadata& md);

// `auth` is bound to the scope AGENTS already.
std::shared_ptr<http::Router> NewAgencyRouter(std::shared_ptr<agency::Repository> repository,
                                              authorization::Authorize auth, boot::Logger logger);
// The controllers REST API, mounted at "/api/v4/controllers"; `auth` is bound to the scope
// GENERAL already.
std::shared_ptr<http::Router> NewControllerRouter(std::shared_ptr<agency::Repository> repository,
                                                  authorization::Authorize auth,
                                                  boot::Logger logger);

}  // namespace veyra::module::agency::rest
