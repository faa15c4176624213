/*
 * Turns samples into the bytes the store keeps and back, and builds the keys they lie under.
 * EncodeSample writes a version, the time and a value tree through the Put functions; DecodeSample
 * walks the same layout with Reader and refuses a record unless it is used up exactly. WriteSample
 * is the quick way from record to page: it reads plain values at fixed offsets and falls back to
 * DecodeSample for the others. Keys grow from ThingPrefix through PropertyPrefix to SampleKey, so
 * each longer key begins with the shorter one.
 */
#include "module/history/internal/store/record.h"

#include <bit>
#include <cstring>
#include <utility>

#include "platform/kv/kv.h"

namespace veyra::module::history::store {
namespace {

using google::protobuf::Value;

constexpr char kVersion = 1;
// Deeper than any value the server takes in (input nesting is at most 1000 levels).
constexpr int kMaxDepth = 1001;

// These numbers are stored in the records, so changing one makes existing files read back as
// something else.
enum Tag : uint8_t {
  kAbsent = 0,
  kNoKind = 1,
  kNull = 2,
  kNumber = 3,
  kString = 4,
  kFalse = 5,
  kTrue = 6,
  kStruct = 7,
  kList = 8,
};

// Writes the low `bytes` bytes of `v`, highest first, so that keys compared byte by byte sort as
// unsigned numbers: 258 in two bytes is 01 02, after 255 as 00 ff.
void PutBig(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The `bytes` bytes at `p` as a big-endian number.
uint64_t LoadBig(const char* p, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

uint64_t LoadBig64(const char* p) { return LoadBig(p, 8); }

// Seven bits a byte, lowest group first, the top bit set while more follow: 300 becomes ac 02, and
// 0 is a single zero byte.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Recurses into structs and lists. Members are written in the map's own order, which protobuf
// leaves open, so equal structs may give different bytes.
void PutValue(std::string& out, const Value& v) {
  switch (v.kind_case()) {
    case Value::kNullValue:
      out += static_cast<char>(kNull);
      return;
    case Value::kNumberValue:
      out += static_cast<char>(kNumber);
      PutBig(out, std::bit_cast<uint64_t>(v.number_value()), 8);
      return;
    case Value::kStringValue:
      out += static_cast<char>(kString);
      PutVarint(out, v.string_value().size());
      out += v.string_value();
      return;
    case Value::kBoolValue:
      out += static_cast<char>(v.bool_value() ? kTrue : kFalse);
      return;
    case Value::kStructValue:
      out += static_cast<char>(kStruct);
      PutVarint(out, static_cast<uint64_t>(v.struct_value().fields().size()));
      for (const auto& [name, member] : v.struct_value().fields()) {
        PutVarint(out, name.size());
        out += name;
        PutValue(out, member);
      }
      return;
    case Value::kListValue:
      out += static_cast<char>(kList);
      PutVarint(out, static_cast<uint64_t>(v.list_value().values_size()));
      for (const auto& element : v.list_value().values()) PutValue(out, element);
      return;
    case Value::KIND_NOT_SET:
      break;
  }
  out += static_cast<char>(kNoKind);
}

// Takes values off the front of a view it does not own. A method that returns false may already
// have consumed bytes or filled part of its output, so the caller has to give up the whole record.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  bool Big(uint64_t& v, int bytes) {
    if (in_.size() < static_cast<size_t>(bytes)) return false;
    v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(in_[i]);
    in_.remove_prefix(static_cast<size_t>(bytes));
    return true;
  }

  bool Varint(uint64_t& v) {
    v = 0;
    // Shifts run from 0 to 63, ten bytes at most; a tenth byte that still announces another is
    // refused, since a shift of 64 or more is undefined.
    for (int shift = 0; shift < 64; shift += 7) {
      if (in_.empty()) return false;
      auto b = static_cast<uint8_t>(in_[0]);
      in_.remove_prefix(1);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  bool Bytes(std::string& out) {
    uint64_t n;
    // The length comes from the record itself, so it is held against what is left before a byte is
    // copied.
    if (!Varint(n) || n > in_.size()) return false;
    out.assign(in_.data(), static_cast<size_t>(n));
    in_.remove_prefix(static_cast<size_t>(n));
    return true;
  }

  bool Byte(uint8_t& b) {
    if (in_.empty()) return false;
    b = static_cast<uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return true;
  }

  // Fills `v` in place. DecodeSample starts at depth 0 and each level of nesting adds one, so a
  // broken record cannot recurse without bound.
  bool Value(google::protobuf::Value& v, int depth) {
    uint8_t tag;
    if (depth > kMaxDepth || !Byte(tag)) return false;
    switch (tag) {
      case kNoKind:
        v.Clear();
        return true;
      case kNull:
        v.set_null_value(google::protobuf::NULL_VALUE);
        return true;
      case kNumber: {
        uint64_t bits;
        if (!Big(bits, 8)) return false;
        v.set_number_value(std::bit_cast<double>(bits));
        return true;
      }
      case kString:
        return Bytes(*v.mutable_string_value());
      case kFalse:
      case kTrue:
        v.set_bool_value(tag == kTrue);
        return true;
      case kStruct: {
        uint64_t n;
        // Every member takes at least two bytes: a count beyond that is a broken record.
        if (!Varint(n) || n > in_.size()) return false;
        auto* fields = v.mutable_struct_value()->mutable_fields();
        std::string name;
        for (uint64_t i = 0; i < n; ++i) {
          if (!Bytes(name) || !Value((*fields)[name], depth + 1)) return false;
        }
        return true;
      }
      case kList: {
        uint64_t n;
        // An element takes at least its tag byte, so a count above the bytes left cannot be met.
        if (!Varint(n) || n > in_.size()) return false;
        auto* list = v.mutable_list_value();
        for (uint64_t i = 0; i < n; ++i) {
          if (!Value(*list->add_values(), depth + 1)) return false;
        }
        return true;
      }
      default:
        // kAbsent ends here too: DecodeSample handles it at the top level, and inside a tree it is
        // an error.
        return false;
    }
  }

  bool Done() const { return in_.empty(); }
  size_t Left() const { return in_.size(); }

 private:
  std::string_view in_;
};

}  // namespace

std::string ThingPrefix(uint64_t thing) {
  std::string out;
  PutBig(out, thing, 8);
  return out;
}

Result<std::string> PropertyPrefix(uint64_t thing, std::string_view name) {
  // 18 is the key around the name without a sequence: 8 bytes of thing, 2 of length, 8 of time.
  if (name.empty() || name.size() + 18 > kv::Env::MaxKeySize()) return Fail(kErrBadPropertyName);
  std::string out = ThingPrefix(thing);
  // The length before the name keeps properties apart: without it, a seek for "ab" would also
  // match the keys of "abc".
  PutBig(out, name.size(), 2);
  out += name;
  return out;
}

std::string SampleKey(std::string_view property_prefix, int64_t ts, uint32_t seq) {
  std::string out;
  out.reserve(property_prefix.size() + 8 + kSequenceSize);
  out += property_prefix;
  PutBig(out, static_cast<uint64_t>(ts), 8);
  // Leaving out sequence 0 makes the first key a prefix of the others of its millisecond, so it
  // sorts before them.
  if (seq != 0) PutBig(out, seq, kSequenceSize);
  return out;
}

std::string LastSampleKey(std::string_view property_prefix, int64_t ts) {
  return SampleKey(property_prefix, ts, UINT32_MAX);
}

// Judges by length alone, so the caller must have checked that the key begins with the prefix, as
// NextSequence does.
std::optional<uint32_t> SampleSequence(std::string_view property_prefix, std::string_view key) {
  const size_t head = property_prefix.size() + 8;
  if (key.size() == head) return 0;
  if (key.size() != head + kSequenceSize) return std::nullopt;
  return static_cast<uint32_t>(LoadBig(key.data() + head, kSequenceSize));
}

Status CheckWritableName(std::string_view name) {
  if (name.empty() || name.size() + 18 + kSequenceSize > kv::Env::MaxKeySize()) {
    return Fail(kErrBadPropertyName);
  }
  return Ok();
}

std::string EncodeSample(const values::HistoricalValue& sample) {
  std::string out(1, kVersion);
  PutBig(out, static_cast<uint64_t>(sample.MeasureTS), 8);
  if (sample.Value) {
    PutValue(out, *sample.Value);
  } else {
    out += static_cast<char>(kAbsent);
  }
  return out;
}

Status DecodeSample(std::string_view record, values::HistoricalValue& out) {
  Reader r(record);
  uint8_t version;
  uint64_t ts;
  if (!r.Byte(version) || version != kVersion || !r.Big(ts, 8)) return Fail(kErrBadRecord);
  out.MeasureTS = static_cast<int64_t>(ts);
  // Looks at the tag behind version (1 byte) and time (8) without consuming it. A record that ends
  // there goes on to Reader::Value, which fails for want of a tag.
  if (record.size() > 9 && static_cast<uint8_t>(record[9]) == kAbsent) {
    uint8_t tag;
    if (!r.Byte(tag) || !r.Done()) return Fail(kErrBadRecord);
    return Ok();
  }
  out.Value.emplace();
  if (!r.Value(*out.Value, 0) || !r.Done()) return Fail(kErrBadRecord);
  return Ok();
}

Status WriteSample(std::string_view record, values::PageEncoder& page) {
  // Version, time, and the value's tag; a number's 8 bytes follow them.
  constexpr size_t kHead = 10;
  if (record.size() < kHead || record[0] != kVersion) return Fail(kErrBadRecord);
  const auto measure_ts = static_cast<int64_t>(LoadBig64(record.data() + 1));
  const auto tag = static_cast<uint8_t>(record[9]);
  const size_t rest = record.size() - kHead;
  switch (tag) {
    // An absent value and a stored null look the same on the page.
    case kAbsent:
    case kNull:
      if (rest != 0) return Fail(kErrBadRecord);
      page.NullItem(measure_ts);
      return Ok();
    case kFalse:
    case kTrue:
      if (rest != 0) return Fail(kErrBadRecord);
      page.BoolItem(measure_ts, tag == kTrue);
      return Ok();
    case kNumber:
      // LoadBig64 checks no bounds, so the size has to be settled first.
      if (rest != 8) return Fail(kErrBadRecord);
      page.NumberItem(measure_ts, std::bit_cast<double>(LoadBig64(record.data() + kHead)));
      return Ok();
    case kString: {
      Reader r(record.substr(kHead));
      uint64_t n;
      // The text must reach the end of the record exactly, which lets the next line take it from
      // the back: "abcd" makes a 15-byte record, and its text starts at 15 - 4 = 11.
      if (!r.Varint(n) || n != r.Left()) return Fail(kErrBadRecord);
      page.TextItem(measure_ts, record.substr(record.size() - n));
      return Ok();
    }
    default: {
      // Structures, lists and values without a kind go through the full decoding.
      values::HistoricalValue sample;
      // Unknown tags come this way as well and fail in DecodeSample.
      VEYRA_TRY(DecodeSample(record, sample));
      return page.Item(sample);
    }
  }
}

Result<values::HistoricalValue> DecodeSample(std::string_view record) {
  values::HistoricalValue out;
  VEYRA_TRY(DecodeSample(record, out));
  return out;
}

}  // namespace veyra::module::history::store
