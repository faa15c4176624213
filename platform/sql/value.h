// Values that go into and come out of SQL statements.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace veyra::sql {

// One bound parameter or one column of a result row. Back-ends report column types loosely
// (MySQL booleans as integers, SQLite everything as integer or text), so the accessors convert
// between the kinds instead of insisting on the stored one.
class Value {
 public:
  enum class Kind { kNull, kInt, kUint, kDouble, kBool, kText, kBlob };

  Value() = default;
  Value(std::nullptr_t) {}
  template <typename T>
  requires std::is_integral_v<T> Value(T v) {
    if constexpr (std::is_same_v<T, bool>) {
      data_ = v;
    } else if constexpr (std::is_signed_v<T>) {
      data_ = static_cast<int64_t>(v);
    } else {
      data_ = static_cast<uint64_t>(v);
    }
  }
  Value(double v) : data_(v) {}
  Value(const char* v) : data_(std::string(v)) {}
  Value(std::string v) : data_(std::move(v)) {}
  Value(std::string_view v) : data_(std::string(v)) {}
  template <typename T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }
  static Value Blob(std::string bytes) {
    Value v;
    v.data_ = BlobData{std::move(bytes)};
    return v;
  }

  // Makes this text (or blob) content, in the room this value's text already has: a row read
  // again and again keeps its texts' memory instead of allocating it per row.
  void SetText(std::string_view text);
  void SetBlob(std::string_view bytes);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }

  int64_t Int() const;
  uint64_t Uint() const;
  double Double() const;
  bool Bool() const;
  // Text and blob contents as they are; numbers in decimal; null as the empty text.
  std::string Text() const;

  std::optional<int64_t> OptInt() const {
    return IsNull() ? std::nullopt : std::optional<int64_t>(Int());
  }
  std::optional<uint64_t> OptUint() const {
    return IsNull() ? std::nullopt : std::optional<uint64_t>(Uint());
  }
  std::optional<std::string> OptText() const {
    return IsNull() ? std::nullopt : std::optional<std::string>(Text());
  }

  bool operator==(const Value& other) const = default;

 private:
  struct BlobData {
    std::string bytes;
    bool operator==(const BlobData&) const = default;
  };
  std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string, BlobData> data_;
};

using Params = std::vector<Value>;

// One result row; columns are found by position or by name. The rows of one result share
// their column names.
class Row {
 public:
  using Names = std::shared_ptr<const std::vector<std::string>>;

  Row() = default;
  Row(std::vector<std::string> names, std::vector<Value> values)
      : Row(std::make_shared<const std::vector<std::string>>(std::move(names)), std::move(values)) {
  }
  Row(Names names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const Value& at(size_t i) const { return values_.at(i); }
  // The column of that name (exact, then ignoring case); a null value when there is none.
  const Value& operator[](std::string_view name) const;
  // The same, or null when there is none; `hint` is the position to look at first.
  const Value* Find(std::string_view name, size_t hint = 0) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  const std::vector<std::string>& names() const;
  // For back-ends that hand out one row after another in the same object.
  void Reset(Names names, size_t n) {
    names_ = std::move(names);
    values_.resize(n);
  }
  Value& at(size_t i) { return values_.at(i); }

 private:
  Names names_;
  std::vector<Value> values_;
};

}  // namespace veyra::sql
