// The REST face of the things service, mounted at "/api/v4/things".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/authorization/authorize.h"
#include "common/boot/logger/logger.h"
#include "common/rest/presenter.h"
#include "module/things/internal/projection/projection.h"
#include "platform/http/router.h"

namespace veyra::module::things::router {

// Writes the answers of the routes: documents, and failures mapped to their statuses.
class Presenter {
 public:
  explicit Presenter(boot::Logger logger);

  // The document with `status`, or the failure. The document is encoded before anything is
  // written, so a document that cannot be encoded never goes out as a success.
  void EncodeOrError(http::Response& res, const Result<data::Payload>& doc, int status) const;
  // `status` without a body, or the failure.
  void CodeOrError(http::Response& res, const Status& st, int status) const;
  void Error(http::Response& res, const veyra::Error& err) const;

 private:
  rest::Presenter rest_;
};

// The CSV upload of things.
struct Upload {
  // Bytes of a request body at most; a larger one answers 413.
  uint64_t limit = 5242880;
  // Stored things by name and tenant, for the rows that name a thing not met before.
  std::function<Result<uint64_t>(const std::string& name, uint64_t tenant)> resolve;
};

// `auth` is bound to the scope THINGS already. `websocket` takes over the upgrade requests of
// GET "/{thing}" behind its READ guard; none: every GET of a thing answers its document.
std::shared_ptr<http::Router> New(authorization::Authorize auth, http::Middleware websocket,
                                  std::shared_ptr<projection::Projection> projection,
                                  boot::Logger logger, Upload upload = {});

}  // namespace veyra::module::things::router
