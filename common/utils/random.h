// Random tokens and UUIDs, only ever made from fresh bytes of the cryptographic source.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/base/error.h"

namespace veyra::utils {

inline const Error kErrRandom = Error::New("cryptographic random source failed");

// `bytes` random bytes as twice as many lower-case hexadecimal digits.
Result<std::string> RandHex(size_t bytes);
// 8 random bytes as 16 lower-case hexadecimal digits.
Result<std::string> RandToken();

using UuidFunc = std::function<Result<std::string>()>;
// A new UUID text; a random version 4 UUID in its 36-character lower-case form unless replaced.
Result<std::string> Uuid();
// Replaces the UUID source (nullptr restores the random one) and returns the previous one.
UuidFunc SetUuid(UuidFunc uuid);
// The random version 4 UUID, whatever the replaceable source is.
Result<std::string> RandomUuid();

}  // namespace veyra::utils
