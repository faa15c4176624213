#include "common/model/wot/definition.h"

#include <cstdint>

#include "common/utils/value.h"

namespace veyra::model::wot::internal {

namespace {

// Decodes the code point at `i` and its length; an invalid byte is one unit of U+FFFD.
char32_t CodePoint(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  size_t n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  if (n == 0 || i + n >= s.size()) return 0xFFFD;
  char32_t cp = b & (0x3F >> n);
  for (size_t k = 1; k <= n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (c & 0x3F);
  }
  len = n + 1;
  return cp;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string TrimSpace(std::string_view text) {
  size_t begin = text.size();
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len;
    bool space = IsSpace(CodePoint(text, i, len));
    if (!space) {
      if (begin == text.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  if (begin >= end) return std::string();
  return std::string(text.substr(begin, end - begin));
}

const std::string& StringOr(const google::protobuf::Value& v) {
  static const std::string* const kEmpty = new std::string();
  return v.kind_case() == google::protobuf::Value::kStringValue ? v.string_value() : *kEmpty;
}

void ApplyAttribute(Attributes& attributes, const std::string& key,
                    const google::protobuf::Value& v) {
  switch (v.kind_case()) {
    case google::protobuf::Value::KIND_NOT_SET:
      return;
    case google::protobuf::Value::kNullValue:
      attributes.erase(key);
      return;
    default:
      break;
  }
  auto it = attributes.find(key);
  if (it != attributes.end()) {
    utils::RecursiveValueUpdate(it->second, v);
  } else {
    attributes.emplace(key, v);
  }
}

bool ValueEquals(const google::protobuf::Value* a, const google::protobuf::Value* b) {
  using google::protobuf::Value;
  if (a == nullptr || b == nullptr) return a == b;
  if (a->kind_case() != b->kind_case()) return false;
  switch (a->kind_case()) {
    case Value::KIND_NOT_SET:
    case Value::kNullValue:
      return true;
    case Value::kNumberValue:
      return a->number_value() == b->number_value();
    case Value::kStringValue:
      return a->string_value() == b->string_value();
    case Value::kBoolValue:
      return a->bool_value() == b->bool_value();
    case Value::kListValue: {
      const auto& x = a->list_value().values();
      const auto& y = b->list_value().values();
      if (x.size() != y.size()) return false;
      for (int i = 0; i < x.size(); ++i) {
        if (!ValueEquals(&x[i], &y[i])) return false;
      }
      return true;
    }
    case Value::kStructValue: {
      const auto& x = a->struct_value().fields();
      const auto& y = b->struct_value().fields();
      if (x.size() != y.size()) return false;
      for (const auto& [key, value] : x) {
        auto it = y.find(key);
        if (it == y.end() || !ValueEquals(&value, &it->second)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace veyra::model::wot::internal
