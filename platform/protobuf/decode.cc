#include "platform/protobuf/decode.h"

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/base/input_limits.h"

namespace veyra::protobuf {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Nesting deeper than this is refused instead of exhausting the stack; the C++ runtime uses
// the same default.
constexpr int kMaxDepth = 100;

// How deep the message being read lies. A google.protobuf.Value nests through Structs and
// ListValues, which count against MaxNesting() like a JSON document's objects and arrays; the
// messages in between (the Value, the Struct's map entry) count nowhere, so a Value takes the
// same levels as its JSON form. Every other message counts against kMaxDepth.
struct Depth {
  int messages = 0;
  int nesting = 0;
  int most_nesting = 0;
};

// The descriptors of the well-known types, looked up once: each lookup through the generated
// accessors passes a once-guard, which shows on the path that decodes every reported value.
struct WellKnown {
  const Descriptor* value = google::protobuf::Value::descriptor();
  const Descriptor* structure = google::protobuf::Struct::descriptor();
  const Descriptor* list = google::protobuf::ListValue::descriptor();
};

const WellKnown& Known() {
  static const WellKnown known;
  return known;
}

bool Nests(const Descriptor* desc) { return desc == Known().structure || desc == Known().list; }

Depth Inside(Depth depth, const Descriptor* desc) {
  if (Nests(desc)) {
    ++depth.nesting;
  } else if (desc != Known().value && desc->containing_type() != Known().structure) {
    ++depth.messages;
  }
  return depth;
}

enum WireType : int {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

Error Malformed(std::string text) { return Error::WithText(kErrMalformed, std::move(text)); }

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool AtEnd() const { return pos_ >= size_; }
  size_t pos() const { return pos_; }

  // A varint of at most ten bytes; bits beyond 64 are dropped.
  Result<uint64_t> Varint() {
    uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (shift >= 64) return Fail(kErrIntOverflow);
      if (pos_ >= size_) return Fail(kErrUnexpectedEOF);
      uint8_t b = data_[pos_++];
      value |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) return value;
    }
  }

  Result<uint64_t> Fixed(size_t n) {
    if (size_ - pos_ < n) return Fail(kErrUnexpectedEOF);
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) value |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += n;
    return value;
  }

  // A length and the bytes it covers.
  Result<std::string_view> Delimited() {
    auto length = Varint();
    if (!length) return Fail(length.error());
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (*length > kMax || *length > kMax - pos_) return Fail(kErrInvalidLength);
    if (*length > size_ - pos_) return Fail(kErrUnexpectedEOF);
    std::string_view out(reinterpret_cast<const char*>(data_ + pos_), *length);
    pos_ += *length;
    return out;
  }

  // Skips the field whose key starts at the current position, groups included.
  Status SkipField() {
    int depth = 0;
    while (pos_ < size_) {
      auto key = Varint();
      if (!key) return Fail(key.error());
      int wire = static_cast<int>(*key & 7);
      switch (wire) {
        case kVarint:
          if (auto v = Varint(); !v) return Fail(v.error());
          break;
        case kFixed64:
        case kFixed32: {
          size_t n = wire == kFixed64 ? 8 : 4;
          if (size_ - pos_ < n) return Fail(kErrUnexpectedEOF);
          pos_ += n;
          break;
        }
        case kLengthDelimited:
          if (auto v = Delimited(); !v) return Fail(v.error());
          break;
        case kStartGroup:
          ++depth;
          break;
        case kEndGroup:
          if (depth == 0) return Fail(Malformed("proto: unexpected end of group"));
          --depth;
          break;
        default:
          return Fail(Malformed(fmt::format("proto: illegal wireType {}", wire)));
      }
      if (depth == 0) return Ok();
    }
    return Fail(kErrUnexpectedEOF);
  }

  void Rewind(size_t pos) { pos_ = pos; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

Reader ReaderOf(std::string_view bytes) {
  return Reader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A field's type is read once per field and handed on: FieldDescriptor::type() passes a
// once-guard for fields of message and enumeration types, which shows on the path that decodes
// every reported value.
using FieldType = FieldDescriptor::Type;

int WireTypeOf(FieldType type) {
  switch (type) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

int32_t ZigZag32(uint64_t v) {
  auto u = static_cast<uint32_t>(v);
  return static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1));
}

int64_t ZigZag64(uint64_t v) { return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1)); }

template <typename To>
To BitCast(uint64_t raw) {
  To out;
  if constexpr (sizeof(To) == 4) {
    auto bits = static_cast<uint32_t>(raw);
    std::memcpy(&out, &bits, 4);
  } else {
    std::memcpy(&out, &raw, 8);
  }
  return out;
}

// Stores one scalar read as `raw` (a varint or the little-endian fixed bytes).
void SetScalar(Message& m, const Reflection* r, const FieldDescriptor* fd, FieldType type,
               uint64_t raw) {
  bool rep = fd->is_repeated();
  switch (type) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SFIXED32: {
      auto v = static_cast<int32_t>(static_cast<uint32_t>(raw));
      rep ? r->AddInt32(&m, fd, v) : r->SetInt32(&m, fd, v);
      break;
    }
    case FieldDescriptor::TYPE_SINT32:
      rep ? r->AddInt32(&m, fd, ZigZag32(raw)) : r->SetInt32(&m, fd, ZigZag32(raw));
      break;
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SFIXED64: {
      auto v = static_cast<int64_t>(raw);
      rep ? r->AddInt64(&m, fd, v) : r->SetInt64(&m, fd, v);
      break;
    }
    case FieldDescriptor::TYPE_SINT64:
      rep ? r->AddInt64(&m, fd, ZigZag64(raw)) : r->SetInt64(&m, fd, ZigZag64(raw));
      break;
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32: {
      auto v = static_cast<uint32_t>(raw);
      rep ? r->AddUInt32(&m, fd, v) : r->SetUInt32(&m, fd, v);
      break;
    }
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
      rep ? r->AddUInt64(&m, fd, raw) : r->SetUInt64(&m, fd, raw);
      break;
    case FieldDescriptor::TYPE_BOOL:
      rep ? r->AddBool(&m, fd, raw != 0) : r->SetBool(&m, fd, raw != 0);
      break;
    case FieldDescriptor::TYPE_ENUM: {
      // The low 32 bits; numbers the enumeration does not declare are kept.
      auto v = static_cast<int32_t>(static_cast<uint32_t>(raw));
      rep ? r->AddEnumValue(&m, fd, v) : r->SetEnumValue(&m, fd, v);
      break;
    }
    case FieldDescriptor::TYPE_DOUBLE: {
      auto v = BitCast<double>(raw);
      rep ? r->AddDouble(&m, fd, v) : r->SetDouble(&m, fd, v);
      break;
    }
    case FieldDescriptor::TYPE_FLOAT: {
      auto v = BitCast<float>(raw);
      rep ? r->AddFloat(&m, fd, v) : r->SetFloat(&m, fd, v);
      break;
    }
    default:
      break;
  }
}

Result<uint64_t> ReadScalar(Reader& in, int wire) {
  if (wire == kVarint) return in.Varint();
  return in.Fixed(wire == kFixed64 ? 8 : 4);
}

Status Merge(std::string_view bytes, Message& m, const Descriptor* desc, Depth depth);

Status ReadPacked(Reader& in, Message& m, const Reflection* r, const FieldDescriptor* fd,
                  FieldType type) {
  auto span = in.Delimited();
  if (!span) return Fail(span.error());
  Reader elements = ReaderOf(*span);
  int wire = WireTypeOf(type);
  while (!elements.AtEnd()) {
    auto raw = ReadScalar(elements, wire);
    if (!raw) return Fail(raw.error());
    SetScalar(m, r, fd, type, *raw);
  }
  return Ok();
}

Status ReadField(Reader& in, Message& m, const Reflection* r, const FieldDescriptor* fd,
                 FieldType type, int wire, Depth depth) {
  int want = WireTypeOf(type);
  if (wire != want) {
    if (wire == kLengthDelimited && fd->is_repeated() && FieldDescriptor::IsTypePackable(type)) {
      return ReadPacked(in, m, r, fd, type);
    }
    return Fail(Malformed(
        fmt::format("proto: wrong wireType = {} for field {}", wire, CamelCase(fd->name()))));
  }
  switch (type) {
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: {
      auto text = in.Delimited();
      if (!text) return Fail(text.error());
      if (fd->is_repeated()) {
        r->AddString(&m, fd, std::string(*text));
      } else {
        r->SetString(&m, fd, std::string(*text));
      }
      return Ok();
    }
    case FieldDescriptor::TYPE_MESSAGE: {
      auto inner = in.Delimited();
      if (!inner) return Fail(inner.error());
      Message* sub = fd->is_repeated() ? r->AddMessage(&m, fd) : r->MutableMessage(&m, fd);
      const Descriptor* sub_desc = fd->message_type();
      return Merge(*inner, *sub, sub_desc, Inside(depth, sub_desc));
    }
    default: {
      auto raw = ReadScalar(in, wire);
      if (!raw) return Fail(raw.error());
      SetScalar(m, r, fd, type, *raw);
      return Ok();
    }
  }
}

// A google.protobuf.Value whose fields are all scalar kinds (null, number, string, bool), each
// with its own wire type, is set through its generated setters, as the reflection would set it:
// a later kind replaces an earlier one. False, with nothing changed, for any other content, which
// the general path reads. Most reported values are such scalars.
bool MergeScalarValue(std::string_view bytes, google::protobuf::Value& value) {
  constexpr uint64_t kNull = (1 << 3) | kVarint, kNumber = (2 << 3) | kFixed64,
                     kString = (3 << 3) | kLengthDelimited, kBool = (4 << 3) | kVarint;
  Reader scan = ReaderOf(bytes);
  while (!scan.AtEnd()) {
    auto key = scan.Varint();
    if (!key) return false;
    bool read = false;
    if (*key == kNull || *key == kBool) {
      read = scan.Varint().has_value();
    } else if (*key == kNumber) {
      read = scan.Fixed(8).has_value();
    } else if (*key == kString) {
      read = scan.Delimited().has_value();
    }
    if (!read) return false;
  }
  Reader in = ReaderOf(bytes);
  while (!in.AtEnd()) {
    const uint64_t key = *in.Varint();
    if (key == kNull) {
      // The low 32 bits; numbers the enumeration does not declare are kept.
      value.set_null_value(static_cast<google::protobuf::NullValue>(
          static_cast<int32_t>(static_cast<uint32_t>(*in.Varint()))));
    } else if (key == kBool) {
      value.set_bool_value(*in.Varint() != 0);
    } else if (key == kNumber) {
      value.set_number_value(BitCast<double>(*in.Fixed(8)));
    } else {
      value.set_string_value(std::string(*in.Delimited()));
    }
  }
  return true;
}

Status Merge(std::string_view bytes, Message& m, const Descriptor* desc, Depth depth) {
  if (depth.messages > kMaxDepth || depth.nesting > depth.most_nesting) {
    return Fail(kErrRecursion);
  }
  if (desc == Known().value) {
    auto* value = dynamic_cast<google::protobuf::Value*>(&m);
    if (value != nullptr && MergeScalarValue(bytes, *value)) return Ok();
  }
  const Reflection* r = nullptr;
  Reader in = ReaderOf(bytes);
  while (!in.AtEnd()) {
    size_t start = in.pos();
    auto key = in.Varint();
    if (!key) return Fail(key.error());
    auto field_number = static_cast<int32_t>(static_cast<uint32_t>(*key >> 3));
    int wire = static_cast<int>(*key & 7);
    if (wire == kEndGroup) {
      return Fail(
          Malformed(fmt::format("proto: {}: wiretype end group for non-group", desc->name())));
    }
    if (field_number <= 0) {
      return Fail(Malformed(fmt::format("proto: {}: illegal tag {} (wire type {})", desc->name(),
                                        field_number, wire)));
    }
    const FieldDescriptor* fd = desc->FindFieldByNumber(field_number);
    const FieldType type = fd == nullptr ? FieldDescriptor::TYPE_GROUP : fd->type();
    if (type == FieldDescriptor::TYPE_GROUP) {
      // Undeclared fields are dropped, so they do not survive a decode and encode round.
      in.Rewind(start);
      VEYRA_TRY(in.SkipField());
      continue;
    }
    if (r == nullptr) r = m.GetReflection();
    VEYRA_TRY(ReadField(in, m, r, fd, type, wire, depth));
  }
  return Ok();
}

}  // namespace

Status Decode(std::string_view bytes, google::protobuf::Message& message) {
  return Decode(bytes, message, MaxNesting());
}

Status Decode(std::string_view bytes, google::protobuf::Message& message, int max_nesting) {
  message.Clear();
  const Descriptor* desc = message.GetDescriptor();
  return Merge(bytes, message, desc,
               {.messages = 0, .nesting = Nests(desc) ? 1 : 0, .most_nesting = max_nesting});
}

std::string EnumName(const google::protobuf::EnumDescriptor* descriptor, int number) {
  if (descriptor != nullptr) {
    if (const auto* value = descriptor->FindValueByNumber(number)) return value->name();
  }
  return std::to_string(number);
}

std::string CamelCase(std::string_view s) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  size_t i = 0;
  if (!s.empty() && s[0] == '_') {
    out += 'X';
    ++i;
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_' && i + 1 < s.size() && lower(s[i + 1])) continue;
    if (digit(c)) {
      out += c;
      continue;
    }
    if (lower(c)) c = static_cast<char>(c - 'a' + 'A');
    out += c;
    while (i + 1 < s.size() && lower(s[i + 1])) out += s[++i];
  }
  return out;
}

}  // namespace veyra::protobuf
