/*
 * Turns errors into HTTP answers: one found in the table is sent with its own text and status, any
 * other is logged and answered with 500 and no details.
 */
#include "common/rest/presenter.h"

#include "common/rest/rest_error.h"

namespace veyra::rest {

void InternalError(const boot::Logger& logger, http::Response& res, std::string_view message,
                   const Error& err) {
  logger.Error(message, {boot::F("error", err)});
  res.WriteHeader(500);
}

const Mapped* Presenter::Match(const veyra::Error& err) const {
  // The first match wins, so a narrower error must stand before a broader one.
  for (const auto& m : table_) {
    if (err.Is(*m.err)) return &m;
  }
  return nullptr;
}

void Presenter::Error(http::Response& res, const veyra::Error& err) const {
  if (const Mapped* m = Match(err)) {
    Response({err.Text(), m->status}, res);
    return;
  }
  InternalError(logger_, res, internal_, err);
}

}  // namespace veyra::rest
