// The user module's failures: fixed texts compared by identity, each with the status the
// presenter answers it with, and the translation of database failures into them.
#pragma once

#include <vector>

#include "common/rest/presenter.h"
#include "platform/base/error.h"

namespace veyra::module::user::model {

inline const Error kErrNotFound = Error::New("record not found");
inline const Error kErrAssociateNotFound = Error::New("associate not found");
inline const Error kErrNothingToRemove = Error::New("nothing to remove");
inline const Error kErrInvalidName = Error::New("name not valid");
inline const Error kErrInvalidEmail = Error::New("email not valid or does already exist");
inline const Error kErrInvalidRequest = Error::New("request object is not valid");
inline const Error kErrExpiredToken = Error::New("the requested token has expired");
inline const Error kErrAccessDenied = Error::New("access denied");
inline const Error kErrNameAlreadyExists = Error::New("name already exists");
inline const Error kErrAlreadyAssigned = Error::New("already assigned");
inline const Error kErrStaticNotAllowed = Error::New("not allowed on predefined resources");
inline const Error kErrEmailService = Error::New("email service error");
inline const Error kErrDatabaseRuntimeError = Error::New("database runtime error");
inline const Error kErrUndefinedScope = Error::New("undefined scope");

// The failures answered with their own text, and their statuses. The authority's refusal of a
// password answers 400 with the authority's reason. Everything else is answered 500 without a
// body.
std::vector<rest::Mapped> StatusTable();

// A failure of the database work of a repository operation as a module failure: one whose text
// is that of a module failure that repositories return becomes that failure ("record not found"
// from the SQL layer included), any other becomes kErrDatabaseRuntimeError.
Error ToModelError(const Error& err);
Status ToModelError(const Status& st);

}  // namespace veyra::module::user::model
