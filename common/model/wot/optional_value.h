// A protobuf Value or none, owned by the record that holds it and copied deeply with it.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <memory>
#include <utility>

namespace veyra::model::wot {

using google::protobuf::Struct;
using google::protobuf::Value;

// One pointer wide, so that the many absent bounds and intents of a thing cost little. A value
// without kind is held as none.
class OptionalValue {
 public:
  OptionalValue() = default;
  explicit OptionalValue(const Value& v) { Set(v); }
  OptionalValue(const OptionalValue& other) { CopyFrom(other); }
  OptionalValue& operator=(const OptionalValue& other) {
    if (this != &other) CopyFrom(other);
    return *this;
  }
  OptionalValue(OptionalValue&&) noexcept = default;
  OptionalValue& operator=(OptionalValue&&) noexcept = default;

  explicit operator bool() const { return v_ != nullptr; }
  bool has_value() const { return v_ != nullptr; }
  const Value* get() const { return v_.get(); }
  Value* get() { return v_.get(); }
  const Value& operator*() const { return *v_; }
  const Value* operator->() const { return v_.get(); }

  void reset() { v_.reset(); }
  void Set(const Value& v) {
    if (v.kind_case() == Value::KIND_NOT_SET) {
      v_.reset();
    } else if (v_) {
      *v_ = v;
    } else {
      v_ = std::make_unique<Value>(v);
    }
  }

 private:
  void CopyFrom(const OptionalValue& other) {
    if (other.v_) {
      Set(*other.v_);
    } else {
      v_.reset();
    }
  }
  std::unique_ptr<Value> v_;
};

}  // namespace veyra::model::wot
