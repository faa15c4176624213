/*
 * Turns column values into text and back. Base64 is the common layer: the secret, value and struct
 * functions all pass through it, while thing types are plain text split at semicolons. Both public
 * decoders run the same Decode loop and differ in what they do with an error: the strict one drops
 * the partial output, the lenient one returns it. Protobuf values and structs are read through the
 * lenient one, so damaged base64 shows up only if the remaining bytes fail to parse.
 */
#include "common/database/models/encoding.h"

#include <array>

#include "platform/base/input_limits.h"
#include "platform/protobuf/decode.h"

namespace veyra::database::models {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet. Padding and line breaks also give -1, so Decode must test for them
// before it calls this.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes whole quanta; `out` keeps what was decoded before an error.
Status Decode(std::string_view text, std::string& out) {
  size_t i = 0;
  while (i < text.size()) {
    std::array<int, 4> q{};
    int n = 0;
    // Remembered for the error text when no character of a quantum could be read.
    size_t start = i;
    for (; n < 4 && i < text.size(); ++i) {
      char c = text[i];
      if (c == '\r' || c == '\n') continue;
      if (c == '=') break;
      int v = Sextet(c);
      if (v < 0) return Fail("illegal base64 data at input byte " + std::to_string(i));
      q[n++] = v;
    }
    if (n == 4) {
      // Four sextets of 6 bits make three bytes: "TWFu" gives 19, 22, 5, 46, which become 77, 97,
      // 110, or "Man".
      out += static_cast<char>((q[0] << 2) | (q[1] >> 4));
      out += static_cast<char>(((q[1] & 0xf) << 4) | (q[2] >> 2));
      out += static_cast<char>(((q[2] & 0x3) << 6) | q[3]);
      continue;
    }
    // A short final quantum must be padded to four characters.
    size_t pad = 0;
    while (i < text.size() && text[i] == '=') {
      ++pad;
      ++i;
    }
    // One character holds only 6 bits, too few for a byte, so at least two are needed. "TQ=="
    // passes with n = 2 and pad = 2 and gives "M"; "TQ" without padding fails, and so does
    // anything after the padding.
    if (n < 2 || n + static_cast<int>(pad) != 4 || i != text.size()) {
      return Fail("illegal base64 data at input byte " + std::to_string(n == 0 ? start : i));
    }
    out += static_cast<char>((q[0] << 2) | (q[1] >> 4));
    if (n == 3) out += static_cast<char>(((q[1] & 0xf) << 4) | (q[2] >> 2));
  }
  return Ok();
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole quanta: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes may be left over. They are shifted to the top of the 24 bits so that the
  // missing low bits read as zero; "M" gives the sextets 19 and 16, then two padding characters.
  if (i + 1 == bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  if (auto s = Decode(text, out); !s) return Fail(s.error());
  return out;
}

std::string Base64DecodeLenient(std::string_view text) {
  std::string out;
  (void)Decode(text, out);  // lenient: what decodes
  return out;
}

// "abcd" is reordered to "acbd" before it is encoded.
std::string ScrambleSecret(std::string_view secret) {
  std::string joined;
  joined.reserve(secret.size());
  for (size_t i = 0; i < secret.size(); i += 2) joined += secret[i];
  for (size_t i = 1; i < secret.size(); i += 2) joined += secret[i];
  return Base64Encode(joined);
}

Result<std::string> UnscrambleSecret(std::string_view stored) {
  auto d = Base64Decode(stored);
  if (!d) return Fail(d.error());
  size_t h = d->size() / 2;
  std::string out;
  out.reserve(d->size());
  for (size_t i = 0; i < h; ++i) {
    out += (*d)[i];
    out += (*d)[h + i];
  }
  // An odd count cannot come from a scrambled secret; the last byte is kept rather than lost.
  if (d->size() % 2) out += d->back();
  return out;
}

// A Value with no kind set serializes to zero bytes, so it too becomes the empty text and reads
// back as no value. An explicit null is different: its kind is written, so it survives.
std::string EncodeValue(const std::optional<google::protobuf::Value>& value) {
  if (!value) return "";
  std::string bytes;
  value->SerializeToString(&bytes);
  return Base64Encode(bytes);
}

Result<std::optional<google::protobuf::Value>> DecodeValue(std::string_view stored) {
  if (stored.empty()) return std::optional<google::protobuf::Value>();
  std::string bytes = Base64DecodeLenient(stored);
  google::protobuf::Value v;
  // A stored value was written under the nesting limit of its time, which may have been higher.
  if (!::veyra::protobuf::Decode(bytes, v, kHighestMaxNesting))
    return Fail("proto: cannot parse invalid wire-format data");
  return std::optional<google::protobuf::Value>(std::move(v));
}

// A struct without fields also serializes to zero bytes, so DecodeStruct returns it as no struct;
// callers cannot tell the two apart after storing.
std::string EncodeStruct(const std::optional<google::protobuf::Struct>& value) {
  if (!value) return "";
  std::string bytes;
  value->SerializeToString(&bytes);
  return Base64Encode(bytes);
}

Result<std::optional<google::protobuf::Struct>> DecodeStruct(std::string_view stored) {
  if (stored.empty()) return std::optional<google::protobuf::Struct>();
  std::string bytes = Base64DecodeLenient(stored);
  google::protobuf::Struct v;
  if (!::veyra::protobuf::Decode(bytes, v))
    return Fail("proto: cannot parse invalid wire-format data");
  return std::optional<google::protobuf::Struct>(std::move(v));
}

// Nothing is escaped, so a type that contains ";" comes back from SplitThingTypes as two. An empty
// list and a list of one empty type both give the empty text.
std::string JoinThingTypes(const std::vector<std::string>& types) {
  std::string out;
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) out += ';';
    out += types[i];
  }
  return out;
}

std::vector<std::string> SplitThingTypes(std::string_view stored) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = stored.find(';', start);
    if (p == std::string_view::npos) {
      out.emplace_back(stored.substr(start));
      return out;
    }
    out.emplace_back(stored.substr(start, p - start));
    // After a trailing ";" start equals the size, which find and substr both accept; "a;"
    // therefore gives "a" and an empty type.
    start = p + 1;
  }
}

}  // namespace veyra::database::models
