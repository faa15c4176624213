/*
 * Issues and checks JSON web tokens signed with an HMAC under a shared secret. Tokenize builds the
 * claims for a kind, signs the encoded header and claims, and returns the text with its times.
 * Parse first looks for the text among those that passed before and otherwise runs ParseText,
 * which decodes, checks kind, algorithm, signature and times, and reports the first failure in a
 * fixed order. The free functions at the end do the same through one process-wide Tokens object,
 * and fail until SetSecret has stored it.
 */
#include "common/authorization/credentials/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <re2/re2.h>

#include <array>
#include <atomic>
#include <nlohmann/json.hpp>

#include "common/utils/clock.h"
#include "common/utils/random.h"
#include "platform/base/duration.h"
#include "platform/json/writer.h"

namespace veyra::authorization::credentials {
namespace {

using nlohmann::ordered_json;

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The header every token of this server carries, in its fixed member order.
constexpr std::string_view kHeader = R"({"alg":"HS384","typ":"JWT"})";

// Compiled once, on first use. The single group captures what follows "bearer" and one whitespace
// character, in any case of the letters.
const RE2& BearerPattern() {
  static const RE2 re(R"((?i)^bearer\s(.*)$)");
  return re;
}

// kNone is kept apart from kOther because ParseText answers an unsigned token with an error of its
// own.
enum class Alg { kHs256, kHs384, kHs512, kNone, kOther };

// The algorithms a token may name; the asymmetric ones are known but can never verify under a
// shared secret.
bool LookupAlg(const std::string& name, Alg* alg) {
  static const std::array<std::pair<std::string_view, Alg>, 14> kKnown = {{
      {"HS256", Alg::kHs256},
      {"HS384", Alg::kHs384},
      {"HS512", Alg::kHs512},
      {"none", Alg::kNone},
      {"RS256", Alg::kOther},
      {"RS384", Alg::kOther},
      {"RS512", Alg::kOther},
      {"PS256", Alg::kOther},
      {"PS384", Alg::kOther},
      {"PS512", Alg::kOther},
      {"ES256", Alg::kOther},
      {"ES384", Alg::kOther},
      {"ES512", Alg::kOther},
      {"EdDSA", Alg::kOther},
  }};
  for (const auto& [known, value] : kKnown) {
    // The comparison is case-sensitive, so "hs384" counts as unknown. `*alg` is not written when
    // nothing matches, so callers must look at the result first.
    if (known == name) {
      *alg = value;
      return true;
    }
  }
  return false;
}

// Null for kNone and kOther. ParseText relies on this to refuse the asymmetric algorithms before
// it computes a signature.
const EVP_MD* Digest(Alg alg) {
  switch (alg) {
    case Alg::kHs256:
      return EVP_sha256();
    case Alg::kHs384:
      return EVP_sha384();
    case Alg::kHs512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

Result<std::string> Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  // HMAC() takes a null key pointer as a request for a static buffer; give it a valid one.
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(md, key_ptr, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &len) == nullptr) {
    return Fail("computing the token signature failed");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

Result<ordered_json> DecodeObject(std::string_view segment) {
  auto bytes = Base64UrlDecode(segment);
  if (!bytes) return Fail(bytes.error());
  // With exceptions switched off, bad JSON comes back as a discarded value, which is tested next.
  auto value = ordered_json::parse(*bytes, nullptr, false);
  if (value.is_discarded()) {
    return Fail(Error::WithText(kErrMalformed, "token segment is not valid JSON"));
  }
  if (!value.is_object()) {
    return Fail(Error::WithText(kErrMalformed, "token segment is not a JSON object"));
  }
  return value;
}

Error MalformedClaim(const char* name) {
  return Error::WithText(kErrMalformed,
                         std::string("token claim \"") + name + "\" has a wrong type");
}

// Reads an unsigned claim; absent and null read as 0.
Status ReadUint(const ordered_json& claims, const char* name, uint64_t* out) {
  auto it = claims.find(name);
  // `*out` is left alone here, so the 0 is whatever the caller initialised it to; the same holds
  // for ReadTime and ReadText.
  if (it == claims.end() || it->is_null()) return Ok();
  // A negative number such as -1 is stored as signed and a number such as 7.0 as a float, so both
  // are refused.
  if (it->is_number_unsigned()) {
    *out = it->get<uint64_t>();
    return Ok();
  }
  return Fail(MalformedClaim(name));
}

// Reads a time claim; absent, null and 0 read as 0 (not present).
Status ReadTime(const ordered_json& claims, const char* name, int64_t* out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return Ok();
  if (it->is_number_integer()) {
    *out = it->get<int64_t>();
    return Ok();
  }
  if (it->is_number_float()) {
    // Readers of other languages write integral times as floats now and then.
    double v = it->get<double>();
    // The range is tested before the cast because converting a double outside the int64_t range is
    // undefined. The round trip then refuses fractions: 1700000000.5 becomes 1700000000, which is
    // no longer equal. NaN fails the range test.
    if (v >= -9.2e18 && v <= 9.2e18 && v == static_cast<double>(static_cast<int64_t>(v))) {
      *out = static_cast<int64_t>(v);
      return Ok();
    }
  }
  return Fail(MalformedClaim(name));
}

Status ReadText(const ordered_json& claims, const char* name, std::string* out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return Ok();
  if (it->is_string()) {
    *out = it->get<std::string>();
    return Ok();
  }
  return Fail(MalformedClaim(name));
}

// Holds a null pointer until SetSecret runs. Being atomic, it can be replaced while other threads
// load it, and each reader keeps its own reference to the object it got.
std::atomic<std::shared_ptr<const Tokens>>& Installation() {
  static std::atomic<std::shared_ptr<const Tokens>> slot;
  return slot;
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // Exact length without padding: 1 byte gives 2 characters, 2 bytes give 3 and 3 bytes give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // The cast to unsigned keeps bytes above 127 from being sign-extended and spilling ones into the
  // neighbouring bits.
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kUrlAlphabet[(n >> 18) & 63];
    out += kUrlAlphabet[(n >> 12) & 63];
    out += kUrlAlphabet[(n >> 6) & 63];
    out += kUrlAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  // The remaining 8 bits need two characters, the second filled up with zero bits; a rest of two
  // bytes, 16 bits, needs three. No "=" is written.
  if (rest == 1) {
    uint32_t n = at(i) << 16;
    out += kUrlAlphabet[(n >> 18) & 63];
    out += kUrlAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += kUrlAlphabet[(n >> 18) & 63];
    out += kUrlAlphabet[(n >> 12) & 63];
    out += kUrlAlphabet[(n >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  // Padding is tolerated, but only as padding: at the end and completing the last quantum.
  size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  size_t padding = text.size() - data_len;
  // "YQ==" has length 4 and passes, while "YQ=" has length 3 and fails. The position reported is
  // that of the first trailing "=".
  if (padding > 0 && (text.size() % 4 != 0 || padding > 2)) {
    return Fail(Error::WithText(kErrMalformed,
                                "illegal base64 data at input byte " + std::to_string(data_len)));
  }
  // One character left over after groups of four holds 6 bits, too few for a byte.
  if (data_len % 4 == 1) {
    return Fail(Error::WithText(
        kErrMalformed, "illegal base64 data at input byte " + std::to_string(data_len - 1)));
  }
  std::string out;
  out.reserve(data_len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return Fail(
          Error::WithText(kErrMalformed, "illegal base64 data at input byte " + std::to_string(i)));
    }
    // Only the lowest `bits` bits of `acc` are still pending; older ones may be shifted out at the
    // top. For "YQ", 24 and 16 give 24 * 64 + 16 = 1552 with 12 bits, and 1552 >> 4 is 97, the
    // letter "a".
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// The kind decides which times are set, and a time left at 0 is not written as a claim. Empty or
// zero fields of `info` are left out too, and ParseText accepts their absence.
Result<ParsedToken> Tokens::Tokenize(const Information& info, std::string_view kind) const {
  const int64_t now = utils::Unix();
  int64_t iat = 0;
  int64_t exp = 0;
  if (kind == kAccessToken) {
    iat = now;
    exp = now + kAccessTokenLifeTime;
  } else if (kind == kRefreshToken) {
    iat = now;
    exp = now + kRefreshTokenLifeTime;
  } else if (kind == kAppToken) {
    iat = now;
  } else if (kind == kInvalidToken) {
    // Already past at any real time. ParseText also has no key for this kind, so such a token is
    // refused before its expiry would be reported.
    exp = 1;
  } else {
    return Fail(Error::WithText(kErrScopeNotSupported,
                                std::string(kErrScopeNotSupported.Text()) + std::string(kind)));
  }

  // ordered_json writes members in the order they were inserted, so the order of the assignments
  // below is the order in the token.
  ordered_json claims = ordered_json::object();
  if (info.id != 0) claims["id"] = info.id;
  if (!info.username.empty()) claims["username"] = info.username;
  if (!info.claim.empty()) claims["claim"] = info.claim;
  if (info.tenant != 0) claims["tenant"] = info.tenant;
  if (!info.tenantname.empty()) claims["tenantname"] = info.tenantname;
  if (!info.useremail.empty()) claims["useremail"] = info.useremail;
  claims["aud"] = std::string(kind);
  if (exp != 0) claims["exp"] = exp;
  // A token id of its own, between "exp" and "iat", so that two tokens issued within the same
  // second differ: ending one session (which forgets its refresh token) leaves the other, and an
  // app token deleted and made again under the same name is another text, so the deleted one
  // never counts again. Readers ignore claims they do not know, so peers and tokens issued
  // before keep working.
  if (kind != kInvalidToken) {
    auto jti = utils::RandToken();
    if (!jti) return Fail(jti.error());
    claims["jti"] = *jti;
  }
  if (iat != 0) claims["iat"] = iat;

  std::string signing_input = Base64UrlEncode(kHeader);
  signing_input += '.';
  // The signature covers the encoded text and not the JSON, so ParseText can verify the bytes as
  // received without writing the claims again.
  signing_input += Base64UrlEncode(json::Write(claims));
  auto signature = Hmac(EVP_sha384(), secret_, signing_input);
  if (!signature) return Fail(signature.error());

  ParsedToken parsed;
  parsed.token = std::move(signing_input);
  parsed.token += '.';
  parsed.token += Base64UrlEncode(*signature);
  parsed.information = info;
  parsed.type = std::string(kind);
  // Without an expiry, as for an app token, this is the epoch itself, which readers have to take
  // as "never expires".
  parsed.expiration = std::chrono::system_clock::time_point(std::chrono::seconds(exp));
  parsed.issued_at = iat;
  return parsed;
}

// Equal texts hash to the same shard within a process, so the lookup and the later insert in Parse
// meet in the same place, and threads with texts in different shards do not wait for each other.
Tokens::PassedShard& Tokens::ShardOf(std::string_view text) const {
  return passed_[std::hash<std::string_view>{}(text) % kPassedShards];
}

Result<ParsedToken> Tokens::Parse(std::string_view text) const {
  const int64_t now = utils::Unix();
  // Longer texts are checked in full each time, which together with the limit per shard bounds the
  // memory held.
  const bool remember = text.size() <= kPassedTextLimit;
  if (remember) {
    PassedShard& shard = ShardOf(text);
    // Shared, so that lookups can run side by side. The lock ends with this block, before
    // ParseText, so no signature is computed while it is held.
    std::shared_lock lock(shard.mu);
    // A text that passed once passes again while its times hold: the rest of the checks
    // depend on nothing but the text and the secret.
    if (auto it = shard.entries.find(text); it != shard.entries.end()) {
      const Passed& p = it->second;
      // The same inclusive limits as in ParseText, with 0 for an absent claim. If one fails,
      // control falls through to ParseText, which produces the exact error.
      if ((p.exp == 0 || now <= p.exp) && (p.iat == 0 || now >= p.iat) &&
          (p.nbf == 0 || now >= p.nbf)) {
        return p.token;
      }
    }
  }
  Passed passed;
  auto parsed = ParseText(text, now, &passed);
  // Only successes are stored, so a refused text can never be answered from the entries.
  if (parsed && remember) {
    passed.token = *parsed;
    PassedShard& shard = ShardOf(text);
    std::unique_lock lock(shard.mu);
    // A full shard is emptied at once instead of tracking which entries are old; a dropped text
    // merely takes the full check the next time.
    if (shard.entries.size() >= kPassedPerShard) shard.entries.clear();
    // The key is the text as given, with a bearer prefix if it had one. Two threads may have
    // checked the same text at once, and then the later one overwrites an equal entry.
    shard.entries.insert_or_assign(std::string(text), std::move(passed));
  }
  return parsed;
}

// Runs all checks without touching the remembered entries. `*passed` gets its times only when
// everything holds, and its token is filled in by Parse.
Result<ParsedToken> Tokens::ParseText(std::string_view text, int64_t now, Passed* passed) const {
  std::string token;
  if (!RE2::FullMatch(text, BearerPattern(), &token)) token = std::string(text);

  // Three segments, each of the first two a base64url JSON object.
  size_t first = token.find('.');
  size_t second = first == std::string::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required: a missing second one and a third one both fail.
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    return Fail(kErrInvalidSegments);
  }
  // `view` and `signing_input` point into `token`, which must therefore stay unchanged until the
  // signature has been checked.
  std::string_view view(token);
  std::string_view signing_input = view.substr(0, second);
  auto header = DecodeObject(view.substr(0, first));
  if (!header) return Fail(header.error());
  auto claims = DecodeObject(view.substr(first + 1, second - first - 1));
  if (!claims) return Fail(claims.error());

  ParsedToken parsed;
  Information& info = parsed.information;
  int64_t exp = 0;
  int64_t iat = 0;
  int64_t nbf = 0;
  // The list is built in full before the loop starts, so every claim is read, and the first
  // failure in this order is the one returned.
  for (const Status& st :
       {ReadUint(*claims, "id", &info.id), ReadText(*claims, "username", &info.username),
        ReadText(*claims, "claim", &info.claim), ReadUint(*claims, "tenant", &info.tenant),
        ReadText(*claims, "tenantname", &info.tenantname),
        ReadText(*claims, "useremail", &info.useremail), ReadText(*claims, "aud", &parsed.type),
        ReadTime(*claims, "exp", &exp), ReadTime(*claims, "iat", &iat),
        ReadTime(*claims, "nbf", &nbf)}) {
    if (!st) return Fail(st.error());
  }

  // The algorithm the header names.
  auto alg_it = header->find("alg");
  if (alg_it == header->end() || !alg_it->is_string()) return Fail(kErrAlgUnspecified);
  Alg alg;
  if (!LookupAlg(alg_it->get<std::string>(), &alg)) return Fail(kErrAlgUnavailable);

  // The key follows from the kind, before any time or signature test, so a token of a foreign
  // kind fails here whatever its signature.
  bool has_key;
  if (parsed.type == kAccessToken || parsed.type == kRefreshToken || parsed.type == kAppToken) {
    has_key = true;
  } else if (parsed.type == kInvalidToken) {
    has_key = false;
  } else {
    return Fail(
        Error::WithText(kErrNotSupported, std::string(kErrNotSupported.Text()) + parsed.type));
  }

  std::optional<Error> time_error;
  // Strictly greater, so a token is still valid in the second of its expiry. The time error is
  // only noted here, because the signature has yet to be judged.
  if (exp != 0 && now > exp) {
    time_error = Error::WithText(kErrExpired, std::string(kErrExpired.Text()) +
                                                  FormatDuration(std::chrono::seconds(now - exp)));
  } else if (iat != 0 && now < iat) {
    time_error = kErrUsedBeforeIssued;
  } else if (nbf != 0 && now < nbf) {
    time_error = kErrNotValidYet;
  }

  // A failed signature is reported in place of a failed time claim.
  if (alg == Alg::kNone) return Fail(kErrNoneAlg);
  const EVP_MD* md = Digest(alg);
  // Asymmetric algorithms and the invalid kind end in the same error.
  if (md == nullptr || !has_key) return Fail(kErrInvalidKeyType);
  auto signature = Base64UrlDecode(view.substr(second + 1));
  if (!signature) return Fail(signature.error());
  auto expected = Hmac(md, secret_, signing_input);
  if (!expected) return Fail(expected.error());
  // The sizes are compared first so that CRYPTO_memcmp never reads past the shorter one. Its
  // running time does not tell how many leading bytes agree.
  if (signature->size() != expected->size() ||
      CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0) {
    return Fail(kErrSignatureInvalid);
  }
  if (time_error) return Fail(*time_error);

  passed->iat = iat;
  passed->nbf = nbf;
  passed->exp = exp;
  // Moved only now, after the last use of the views into it. The stored text has no bearer prefix.
  parsed.token = std::move(token);
  parsed.expiration = std::chrono::system_clock::time_point(std::chrono::seconds(exp));
  parsed.issued_at = iat;
  return parsed;
}

// Puts a new object in place rather than changing the old one, so calls already running finish
// under the secret they started with.
void SetSecret(std::string secret) {
  Installation().store(std::make_shared<const Tokens>(std::move(secret)));
}

bool HasSecret() { return Installation().load() != nullptr; }

Result<ParsedToken> Tokenize(const Information& info, std::string_view kind) {
  // The local pointer keeps the object alive for the whole call, even if SetSecret replaces it
  // meanwhile.
  auto tokens = Installation().load();
  if (!tokens) return Fail(kErrNoSecret);
  return tokens->Tokenize(info, kind);
}

Result<ParsedToken> Parse(std::string_view text) {
  auto tokens = Installation().load();
  if (!tokens) return Fail(kErrNoSecret);
  return tokens->Parse(text);
}

}  // namespace veyra::authorization::credentials
