/*
 * Turns bytes from OpenSSL's RAND_bytes into hexadecimal tokens and UUID texts. A failed draw
 * travels up as kErrRandom, so callers get no text built from unfilled bytes. Uuid reads a
 * process-wide slot that SetUuid swaps atomically; a null pointer in the slot selects RandomUuid.
 */
#include "common/utils/random.h"

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <vector>

namespace veyra::utils {
namespace {

constexpr char kHex[] = "0123456789abcdef";

Status Fill(std::span<unsigned char> bytes) {
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return Fail(kErrRandom);
  return Ok();
}

void AppendHex(std::string& out, unsigned char b) {
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

std::atomic<std::shared_ptr<const UuidFunc>>& UuidSlot() {
  static std::atomic<std::shared_ptr<const UuidFunc>> slot;
  return slot;
}

}  // namespace

Result<std::string> RandHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (auto st = Fill(raw); !st) return Fail(st.error());
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char b : raw) AppendHex(out, b);
  return out;
}

Result<std::string> RandToken() { return RandHex(8); }

Result<std::string> RandomUuid() {
  std::array<unsigned char, 16> b{};
  if (auto st = Fill(b); !st) return Fail(st.error());
  // 0xAB becomes 0x4B: the low four bits stay random while the high four carry the version.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    AppendHex(out, b[i]);
  }
  return out;
}

Result<std::string> Uuid() {
  // The local shared pointer keeps the function alive even if SetUuid replaces it during the call.
  auto fn = UuidSlot().load(std::memory_order_acquire);
  if (fn) return (*fn)();
  return RandomUuid();
}

UuidFunc SetUuid(UuidFunc uuid) {
  std::shared_ptr<const UuidFunc> next;
  // An empty function is stored as null, since calling a wrapped empty one would throw
  // std::bad_function_call.
  if (uuid) next = std::make_shared<const UuidFunc>(std::move(uuid));
  auto prev = UuidSlot().exchange(std::move(next), std::memory_order_acq_rel);
  return prev ? *prev : UuidFunc{};
}

}  // namespace veyra::utils
