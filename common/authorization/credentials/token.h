// The tokens of users and apps: compact JSON Web Tokens signed with HMAC-SHA-384 under the
// installation secret, the token kind carried as the audience claim.
//
// Signing and parsing are written here rather than taken from a JWT library because the token
// text is part of the contract: the claims come in a fixed order with empty members left out,
// every kind but the invalid one carries a random token id ("jti"), claims a reader does not know
// are ignored, and every refusal has a fixed text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/error.h"

namespace veyra::authorization::credentials {

// Token kinds, carried in "aud".
inline constexpr std::string_view kAccessToken = "access";
inline constexpr std::string_view kRefreshToken = "user";
inline constexpr std::string_view kAppToken = "app";
inline constexpr std::string_view kInvalidToken = "invalid";

inline constexpr int64_t kAccessTokenLifeTime = 900;
inline constexpr int64_t kRefreshTokenLifeTime = 2592000;
// The token type that login and refresh answers name.
inline constexpr std::string_view kTokenMethod = "bearer";

inline const Error kErrInvalidSegments = Error::New("token contains an invalid number of segments");
inline const Error kErrMalformed = Error::New("token is malformed");
inline const Error kErrAlgUnspecified = Error::New("signing method (alg) is unspecified.");
inline const Error kErrAlgUnavailable = Error::New("signing method (alg) is unavailable.");
inline const Error kErrNotSupported = Error::New("not supported: ");
inline const Error kErrExpired = Error::New("token is expired by ");
inline const Error kErrUsedBeforeIssued = Error::New("Token used before issued");
inline const Error kErrNotValidYet = Error::New("token is not valid yet");
inline const Error kErrSignatureInvalid = Error::New("signature is invalid");
inline const Error kErrInvalidKeyType = Error::New("key is of invalid type");
inline const Error kErrNoneAlg = Error::New("'none' signature type is not allowed");
inline const Error kErrScopeNotSupported = Error::New("token scope not supported: ");
inline const Error kErrNoSecret = Error::New("no token secret set");

// Who a token belongs to: the user part of its claims.
struct Information {
  uint64_t id = 0;
  std::string username;
  // App tokens: the identifier under which the user made the token.
  std::string claim;
  uint64_t tenant = 0;
  std::string tenantname;
  std::string useremail;
  bool operator==(const Information&) const = default;
};

struct ParsedToken {
  // The compact text, without any "bearer " prefix.
  std::string token;
  Information information;
  // The kind (audience).
  std::string type;
  // "exp"; the epoch for a token that never expires.
  std::chrono::system_clock::time_point expiration;
  // "iat" in Unix seconds; 0 for a token without it.
  int64_t issued_at = 0;
};

// Signs and checks tokens under one secret; safe from any thread. Besides the secret it
// remembers the texts of tokens that passed, so that a token sent again costs a look-up and the
// test of its times rather than decoding and a signature.
class Tokens {
 public:
  explicit Tokens(std::string secret) : secret_(std::move(secret)) {}
  Tokens(const Tokens&) = delete;
  Tokens& operator=(const Tokens&) = delete;

  // A token of `kind` for `info`, issued now (the shared clock).
  Result<ParsedToken> Tokenize(const Information& info, std::string_view kind) const;
  // Checks form, algorithm, kind, times and signature of `text`, which may start with "bearer"
  // (any case) and one white-space character. Does not judge the kind beyond knowing it.
  Result<ParsedToken> Parse(std::string_view text) const;

 private:
  struct Passed {
    ParsedToken token;
    int64_t iat = 0;
    int64_t nbf = 0;
    int64_t exp = 0;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  // Every request looks its token up here and nearly all find it, most of them the same few
  // tokens: readers share the lock, so that they do not queue behind each other's copies.
  struct PassedShard {
    std::shared_mutex mu;
    std::unordered_map<std::string, Passed, TextHash, std::equal_to<>> entries;
  };
  static constexpr size_t kPassedShards = 16;
  // Per shard; a full shard starts again.
  static constexpr size_t kPassedPerShard = 256;
  // Longer texts are checked every time.
  static constexpr size_t kPassedTextLimit = 2048;

  Result<ParsedToken> ParseText(std::string_view text, int64_t now, Passed* passed) const;
  PassedShard& ShardOf(std::string_view text) const;

  std::string secret_;
  mutable std::array<PassedShard, kPassedShards> passed_;
};

// The installation's tokens, set once when the authority starts (and by modules' tests).
void SetSecret(std::string secret);
// True once a secret is set.
bool HasSecret();
// `Tokens::Tokenize` and `Tokens::Parse` under the installation secret; `kErrNoSecret` before
// one is set.
Result<ParsedToken> Tokenize(const Information& info, std::string_view kind);
Result<ParsedToken> Parse(std::string_view text);

// Base64url without padding, and its reverse which tolerates padding.
std::string Base64UrlEncode(std::string_view bytes);
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace veyra::authorization::credentials
