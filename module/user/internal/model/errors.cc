/*
 * Ties the module's failures to HTTP statuses and turns database failures into module ones.
 * ToModelError compares texts but hands back the module's own constant, so "record not found" from
 * the SQL layer comes out as kErrNotFound, which StatusTable answers with 404.
 */
#include "module/user/internal/model/errors.h"

#include "common/authorization/authorize.h"

namespace veyra::module::user::model {

std::vector<rest::Mapped> StatusTable() {
  return {
      {&kErrNotFound, 404},
      {&kErrAssociateNotFound, 404},
      {&kErrNothingToRemove, 404},
      {&kErrInvalidName, 400},
      {&kErrInvalidEmail, 400},
      {&kErrInvalidRequest, 400},
      {&authorization::kErrPasswordRefused, authorization::kPasswordRefusedStatus},
      {&kErrExpiredToken, 403},
      {&kErrAccessDenied, 403},
      {&kErrNameAlreadyExists, 409},
      {&kErrAlreadyAssigned, 409},
      {&kErrStaticNotAllowed, 423},
      {&kErrEmailService, 503},
  };
}

Error ToModelError(const Error& err) {
  // A module failure returned inside a transaction must be listed here to survive the translation;
  // kErrAccessDenied, for one, would come out as kErrDatabaseRuntimeError.
  static const Error* const kKnown[] = {
      &kErrNotFound,          &kErrInvalidRequest,    &kErrNothingToRemove, &kErrAlreadyAssigned,
      &kErrAssociateNotFound, &kErrNameAlreadyExists, &kErrUndefinedScope,  &kErrStaticNotAllowed,
      &kErrInvalidName,       &kErrInvalidEmail,
  };
  for (const Error* known : kKnown) {
    if (err.Text() == known->Text()) return *known;
  }
  // The cause stays in the text for the log line; the answer never shows it.
  return Error::WithText(kErrDatabaseRuntimeError,
                         kErrDatabaseRuntimeError.Text() + ": " + err.Text());
}

Status ToModelError(const Status& st) {
  if (st) return st;
  return Fail(ToModelError(st.error()));
}

}  // namespace veyra::module::user::model
