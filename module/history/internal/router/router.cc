#include "module/history/internal/router/router.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/rest/middleware.h"
#include "common/rest/presenter.h"
#include "common/rest/rest_error.h"
#include "common/utils/value.h"
#include "module/history/internal/values/errors.h"

namespace veyra::module::history::router {
namespace {

using boot::F;

// Client errors answered 400 with their text.
bool IsBadRequest(const Error& err) {
  for (const Error* e : {&values::kErrBadDurationFormat, &values::kErrBadRFCTimeFormat,
                         &values::kErrBadCursorFormat, &values::kErrBadUnixTimeFormat,
                         &values::kErrBadSimpleTimeFormat, &values::kErrTooManySamples}) {
    if (err.Is(*e)) return true;
  }
  return false;
}

void PresentError(http::Response& res, const Error& err, const boot::Logger& logger) {
  if (IsBadRequest(err)) {
    rest::WriteJson(res, 400, values::EncodeError(err.Text()));
  } else if (err.Is(values::kErrPropertyNotFound)) {
    rest::WriteJson(res, 404, values::EncodeError(values::kErrPropertyNotFound.Text()));
  } else if (err.Is(values::kErrHistoryServer)) {
    // The store logged the cause.
    rest::WriteJson(res, 502, values::EncodeError(err.Text()));
  } else {
    // Labelled like every answer of the route, though it has no body.
    res.SetHeader("Content-Type", rest::kContentType);
    rest::InternalError(logger, res, "internal error during request", err);
  }
}

// A page that could not be made; a value without a JSON form is the server's fault.
void PresentPageError(http::Response& res, const Error& err, const boot::Logger& logger) {
  if (err.Is(utils::kErrValueWithoutKind)) {
    res.SetHeader("Content-Type", rest::kContentType);
    return rest::InternalError(logger, res, "could not encode response", err);
  }
  PresentError(res, err, logger);
}

}  // namespace

http::Handler FindHistory(std::shared_ptr<const repository::History> history, boot::Logger logger) {
  return [history = std::move(history), logger = std::move(logger)](http::Request& req,
                                                                    http::Response& res) {
    const std::string name = req.Param("propName");
    const std::string format = req.QueryValue("format");
    auto query = history->ParseQuery(req.QueryValue("start"), req.QueryValue("end"),
                                     req.QueryValue("timespan"), req.QueryValue("cursor"), format);
    if (!query) return PresentError(res, query.error(), logger);
    // The authority names the thing it let through; a grant without it lets nothing through.
    const auto* grant = authorization::Granted(req);
    if (grant == nullptr || grant->authorization().allowed_resources().empty()) {
      res.WriteHeader(403);
      return;
    }
    const uint64_t thing = grant->authorization().allowed_resources(0);
    auto parts = history->FindEncoded(thing, name, *query, format);
    if (!parts && parts.error().Is(values::kErrPropertyNotFound) && history->Exists(thing, name)) {
      auto empty = values::Encode(history->EmptyPage(thing, *query, format));
      if (!empty) return PresentPageError(res, empty.error(), logger);
      parts =
          std::unique_ptr<store::PageParts>(std::make_unique<store::WholePage>(std::move(*empty)));
    }
    if (!parts) return PresentPageError(res, parts.error(), logger);
    // The page goes out part by part as the store makes it: it may be many megabytes. A part
    // that fails after the first ones went out cuts the answer short.
    res.SetHeader("Content-Type", rest::kContentType);
    res.WriteHeader(200);
    auto failure = std::make_shared<std::optional<Error>>();
    res.SetStream({.next =
                       [parts = std::shared_ptr<store::PageParts>(std::move(*parts)),
                        failure](std::string& out) {
                         auto more = parts->Next(out);
                         if (!more) {
                           *failure = more.error();
                           return http::BodyStream::Step::kFailed;
                         }
                         return *more ? http::BodyStream::Step::kMore
                                      : http::BodyStream::Step::kDone;
                       },
                   .failed = [failure, logger](
                                 http::Response& r) { PresentPageError(r, **failure, logger); }});
  };
}

void Mount(http::Router& router, std::shared_ptr<const repository::History> history,
           const authorization::Authorize& auth, const boot::Logger& logger) {
  router.Get(kPath, FindHistory(std::move(history), logger),
             {rest::Middleware(logger),
              auth.GivenScope(authorization::PathResource(::authorization::READ, "thing"))});
}

}  // namespace veyra::module::history::router
