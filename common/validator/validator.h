// The field validator: checks a record against the rules its fields carry in the tag
// "validators" ("required;url", "required;http_method", "min=5", ...) and answers the first
// failure as a RestError: 400 when the data breaks a rule, 500 when a tag or a field is unusable.
//
// C++ has no field reflection, so a record describes itself: it derives from `Record` and lists
// its fields in declaration order with their names, tags and values (`Field`). Optional members
// and polymorphic slots are references (`Ref`); lists and maps are never validated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/rest/rest_error.h"

namespace veyra::validator {

inline const char* const kErrInvalidTarget = "target type not valid";
inline const char* const kErrInvalidEmail = "email not valid";
inline const char* const kErrInvalidTitle = "title not valid";
inline const char* const kErrInvalidUrl = "url not valid";
inline const char* const kErrInvalidHttpMethod = "http method not valid";

class Record;

// The value of one field.
struct Value {
  enum class Kind { kAbsent, kText, kInt, kUint, kFloat, kBool, kRecord, kList, kMap };
  Kind kind = Kind::kAbsent;
  // Reached through an optional member or a polymorphic slot; such a value may be absent.
  bool reference = false;
  std::string text;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  const Record* record = nullptr;
  // The kind's name in wrong-usage texts ("string", "int64", "float64", ...).
  std::string kind_name;

  static Value Text(std::string_view text);
  static Value Int(int64_t v, std::string kind_name = "int64");
  static Value Uint(uint64_t v, std::string kind_name = "uint64");
  static Value Float(double v, std::string kind_name = "float64");
  static Value Bool(bool v);
  static Value Nested(const Record& record);
  static Value List();
  static Value Map();
  // An absent optional member or an empty polymorphic slot.
  static Value Absent();
  // `inner` reached through a reference.
  static Value Ref(Value inner);
  // An optional text: absent, or the text behind a reference.
  static Value OptText(const std::optional<std::string>& text);
};

struct Field {
  std::string name;  // as declared
  std::string tag;   // the "validators" tag; empty or "-" for none
  Value value;
  bool exported = true;
  bool embedded = false;
};

class Record {
 public:
  virtual ~Record() = default;
  virtual std::vector<Field> Fields() const = 0;
};

// The parsed checks of one field.
struct Checks;

class Validator {
 public:
  Validator(bool ignore_nil = false, bool ignore_zero = false)
      : ignore_nil_(ignore_nil), ignore_zero_(ignore_zero) {}

  // Nothing when the record is valid, else the first failure. A null target fails with 400
  // "target type not valid".
  std::optional<rest::RestError> Validate(const Record* target) const;
  // The same for any value; a value that is no record fails with "target type not valid".
  std::optional<rest::RestError> Validate(const Value& target) const;

 private:
  std::optional<rest::RestError> Struct(const Record& record) const;
  std::optional<rest::RestError> Deep(const Value& value, const std::string& name,
                                      const Checks* checks) const;
  bool ignore_nil_;
  bool ignore_zero_;
};

}  // namespace veyra::validator
