// Password hashes (bcrypt, cost 10) and drawn passwords.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace veyra::authorization::credentials {

inline const Error kErrEncryption = Error::New("encryption of password failed: ");

// bcrypt reads at most this many bytes of a password.
inline constexpr size_t kMaxPasswordBytes = 72;

// A password that bcrypt could not hash whole: the client's mistake, not the server's. The text
// says why ("encryption of password failed: password length exceeds 72 bytes").
inline const Error kErrUnhashable = Error::New("encryption of password failed: ");

// Fails with kErrUnhashable for a password longer than 72 bytes or holding a NUL byte.
Status CheckHashable(std::string_view password);

// The bcrypt text ("$2a$10$", salt and hash: 60 characters) of `password` with a fresh salt.
// A password that `CheckHashable` refuses fails with its error rather than being cut short, so
// that no two different passwords share a hash.
Result<std::string> Encrypt(std::string_view password);

// True when `password` matches the bcrypt text `hash`. An empty, malformed or non-bcrypt hash,
// and a password that could never have been hashed, do not match.
bool ComparePassword(std::string_view hash, std::string_view password);

// 8 random bytes in standard base64 with padding: 12 characters, the last one "=".
Result<std::string> RandomPassword();

}  // namespace veyra::authorization::credentials
