/*
 * Converts the one variant a Value holds into whichever type the caller asks for, and finds the
 * columns of a Row by name. Int handles every kind itself; Uint, Double and Bool treat only the
 * kinds that Int would distort and pass the rest to it. The kind is the variant's index cast to
 * the enum, so the enum and the variant's alternatives must stay in the same order.
 */
#include "platform/sql/value.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace veyra::sql {
namespace {

template <typename T>
T ParseNumber(const std::string& s) {
  // Skips leading space by hand because from_chars does not, and ignores what follows the digits:
  // " 42abc" gives 42.
  T out{};
  const char* b = s.data();
  const char* e = s.data() + s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(*b))) ++b;
  auto [p, ec] = std::from_chars(b, e, out);
  // "+5" lands here too, as from_chars takes no plus sign while strtod reads 5; text without a
  // number ends as 0.
  if (ec != std::errc() || p == b) {
    // Decimal text of a number column ("1.0", "1e3") still reads as its integral part.
    return static_cast<T>(std::strtod(s.c_str(), nullptr));
  }
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative char values, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

void Value::SetText(std::string_view text) {
  if (auto* held = std::get_if<std::string>(&data_)) {
    held->assign(text);
  } else {
    data_.emplace<std::string>(text);
  }
}

void Value::SetBlob(std::string_view bytes) {
  if (auto* held = std::get_if<BlobData>(&data_)) {
    held->bytes.assign(bytes);
  } else {
    data_.emplace<BlobData>(BlobData{std::string(bytes)});
  }
}

int64_t Value::Int() const {
  switch (kind()) {
    case Kind::kNull:
      return 0;
    case Kind::kInt:
      return std::get<int64_t>(data_);
    case Kind::kUint:
      // Values above the int64_t maximum wrap: 18446744073709551615 becomes -1.
      return static_cast<int64_t>(std::get<uint64_t>(data_));
    case Kind::kDouble:
      return static_cast<int64_t>(std::get<double>(data_));
    case Kind::kBool:
      return std::get<bool>(data_) ? 1 : 0;
    case Kind::kText:
      return ParseNumber<int64_t>(std::get<std::string>(data_));
    case Kind::kBlob:
      return ParseNumber<int64_t>(std::get<BlobData>(data_).bytes);
  }
  return 0;
}

uint64_t Value::Uint() const {
  switch (kind()) {
    case Kind::kUint:
      return std::get<uint64_t>(data_);
    case Kind::kText:
      return ParseNumber<uint64_t>(std::get<std::string>(data_));
    default:
      return static_cast<uint64_t>(Int());
  }
}

double Value::Double() const {
  switch (kind()) {
    case Kind::kDouble:
      return std::get<double>(data_);
    // Going through Int would turn large unsigned values negative.
    case Kind::kUint:
      return static_cast<double>(std::get<uint64_t>(data_));
    case Kind::kText:
      return std::strtod(std::get<std::string>(data_).c_str(), nullptr);
    default:
      return static_cast<double>(Int());
  }
}

bool Value::Bool() const {
  switch (kind()) {
    case Kind::kBool:
      return std::get<bool>(data_);
    // Compared directly, since Int would cut 0.5 down to 0 and make it false.
    case Kind::kDouble:
      return std::get<double>(data_) != 0;
    case Kind::kText: {
      const auto& s = std::get<std::string>(data_);
      // "T" and "2" are true; "yes" has no digits, so Int gives 0 and the result is false.
      return EqualsIgnoringCase(s, "true") || EqualsIgnoringCase(s, "t") || Int() != 0;
    }
    default:
      return Int() != 0;
  }
}

std::string Value::Text() const {
  switch (kind()) {
    case Kind::kNull:
      return "";
    case Kind::kInt:
      return std::to_string(std::get<int64_t>(data_));
    case Kind::kUint:
      return std::to_string(std::get<uint64_t>(data_));
    case Kind::kDouble: {
      char buf[64];
      // Without a precision, to_chars writes the shortest text that reads back as the same double,
      // so 0.1 gives "0.1".
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, std::get<double>(data_));
      return ec == std::errc() ? std::string(buf, p) : std::string();
    }
    case Kind::kBool:
      return std::get<bool>(data_) ? "1" : "0";
    case Kind::kText:
      return std::get<std::string>(data_);
    case Kind::kBlob:
      return std::get<BlobData>(data_).bytes;
  }
  return "";
}

const std::vector<std::string>& Row::names() const {
  static const std::vector<std::string> kNone;
  return names_ ? *names_ : kNone;
}

// The pointer leads into this row's values, so a Reset that resizes them can invalidate it.
const Value* Row::Find(std::string_view name, size_t hint) const {
  const std::vector<std::string>& all = names();
  if (hint < all.size() && all[hint] == name) return &values_[hint];
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == name) return &values_[i];
  }
  // Runs only after the exact pass has failed for all columns: with "ID" and "id" present, "id"
  // finds the second.
  for (size_t i = 0; i < all.size(); ++i) {
    if (EqualsIgnoringCase(all[i], name)) return &values_[i];
  }
  return nullptr;
}

const Value& Row::operator[](std::string_view name) const {
  // Static, so the returned reference stays valid; callers who must tell a missing column from a
  // null one need Find.
  static const Value kNull;
  const Value* found = Find(name);
  return found != nullptr ? *found : kNull;
}

}  // namespace veyra::sql
