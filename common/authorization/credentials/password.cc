/*
 * Hashes passwords with bcrypt, compares them with stored hashes and draws random ones. Encrypt
 * and ComparePassword both go through CheckHashable first, so a password that cannot be hashed
 * cannot match either. Both then run crypt_rn on a heap-allocated work area, and wipe that area
 * and their own copy of the password before returning. No state is shared between calls.
 */
#include "common/authorization/credentials/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace veyra::authorization::credentials {
namespace {

constexpr int kCost = 10;
constexpr size_t kHashLength = 60;

// The failure `kind` ("encryption of password failed: ") followed by its cause.
Error EncryptionFailed(const std::string& cause, const Error& kind = kErrEncryption) {
  return Error::WithText(kind, std::string(kind.Text()) + cause);
}

bool LooksLikeBcrypt(std::string_view hash) {
  if (hash.size() != kHashLength) return false;
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

}  // namespace

Status CheckHashable(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return Fail(EncryptionFailed("password length exceeds 72 bytes", kErrUnhashable));
  }
  // crypt_rn takes a C string and would stop at the NUL, so "abc\0def" would get the same hash as
  // "abc".
  if (password.find('\0') != std::string_view::npos) {
    return Fail(EncryptionFailed("password contains a NUL byte", kErrUnhashable));
  }
  return Ok();
}

Result<std::string> Encrypt(std::string_view password) {
  VEYRA_TRY(CheckHashable(password));
  std::array<unsigned char, 16> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return Fail(EncryptionFailed("cryptographic random source failed"));
  }
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  if (crypt_gensalt_rn("$2a$", kCost, reinterpret_cast<const char*>(random.data()),
                       static_cast<int>(random.size()), salt.data(),
                       static_cast<int>(salt.size())) == nullptr) {
    return Fail(EncryptionFailed(std::strerror(errno)));
  }
  auto data = std::make_unique<crypt_data>();
  std::string pass(password);
  const char* out = crypt_rn(pass.c_str(), salt.data(), data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pass.data(), pass.size());
  if (out == nullptr || out[0] == '*') {
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return Fail(EncryptionFailed(std::strerror(errno)));
  }
  // `out` points into *data, so the text has to be copied before the wipe below.
  std::string hash(out);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  if (hash.size() != kHashLength) return Fail(EncryptionFailed("unexpected hash length"));
  return hash;
}

bool ComparePassword(std::string_view hash, std::string_view password) {
  if (!LooksLikeBcrypt(hash) || !CheckHashable(password)) return false;
  auto data = std::make_unique<crypt_data>();
  std::string pass(password);
  // crypt_rn takes the cost and salt from the front of its setting, so the whole stored hash can
  // be passed as it is.
  std::string setting(hash);
  const char* out = crypt_rn(pass.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pass.data(), pass.size());
  // Computed before the wipe because `out` points into *data. The length test keeps the comparison
  // inside both buffers, and CRYPTO_memcmp takes equally long wherever the first difference lies.
  bool match = out != nullptr && std::strlen(out) == hash.size() &&
               CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return match;
}

Result<std::string> RandomPassword() {
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Fail("cryptographic random source failed");
  }
  // Eight bytes encode to 12 characters and EVP_EncodeBlock adds a NUL, so 13 of these 16 bytes
  // are written; `n` is 12 and leaves the NUL out.
  std::array<unsigned char, 16> out{};
  int n = EVP_EncodeBlock(out.data(), bytes.data(), static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

}  // namespace veyra::authorization::credentials
