/*
 * Checks records against text tags such as "required;min=5" and returns the first error found.
 * Validate hands a record to Struct, which takes the fields in order, parses a field's tag into
 * named checks and passes them with the value to Deep. Deep settles absent values, lists and maps
 * itself, goes back to Struct for a nested record and runs the checks on what remains. A value
 * that breaks a rule gives status 400; a malformed tag or a check on an unsuitable kind gives 500.
 * The Value factories make the tagged values that records return from Fields.
 */
#include "common/validator/validator.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <variant>

#include "common/utils/patterns.h"
#include "common/utils/strings.h"

namespace veyra::validator {

using Kind = Value::Kind;

namespace {

Value Of(Kind kind, std::string kind_name) {
  Value v;
  v.kind = kind;
  v.kind_name = std::move(kind_name);
  return v;
}

}  // namespace

Value Value::Text(std::string_view text) {
  Value v = Of(Kind::kText, "string");
  v.text = std::string(text);
  return v;
}
// The kind name appears in wrong-usage messages and plays no part in the comparisons, so a caller
// can report the exact type of the field.
Value Value::Int(int64_t i, std::string kind_name) {
  Value v = Of(Kind::kInt, std::move(kind_name));
  v.i = i;
  return v;
}
Value Value::Uint(uint64_t u, std::string kind_name) {
  Value v = Of(Kind::kUint, std::move(kind_name));
  v.u = u;
  return v;
}
Value Value::Float(double f, std::string kind_name) {
  Value v = Of(Kind::kFloat, std::move(kind_name));
  v.f = f;
  return v;
}
Value Value::Bool(bool b) {
  Value v = Of(Kind::kBool, "bool");
  v.b = b;
  return v;
}
// Keeps a pointer and no copy, so the record must stay alive until validation is over.
Value Value::Nested(const Record& record) {
  Value v = Of(Kind::kRecord, "struct");
  v.record = &record;
  return v;
}
Value Value::List() { return Of(Kind::kList, "slice"); }
Value Value::Map() { return Of(Kind::kMap, "map"); }
Value Value::Absent() {
  Value v = Of(Kind::kAbsent, "ptr");
  v.reference = true;
  return v;
}
// Sets the flag and leaves the kind alone, so Deep treats a referenced text or record like a plain
// one.
Value Value::Ref(Value inner) {
  inner.reference = true;
  return inner;
}
Value Value::OptText(const std::optional<std::string>& text) {
  return text ? Ref(Text(*text)) : Absent();
}

namespace {

// Bad is for a value that breaks a rule, Internal for a mistake in the tag or in the field it is
// put on.
rest::RestError Bad(std::string text) { return {std::move(text), 400}; }
rest::RestError Internal(std::string text) { return {std::move(text), 500}; }

// What one check gets to see. The value is borrowed for the call. The limit is empty-handed
// (nullopt) for a tag without an operator, while "min=" gives an empty text; the numeric checks
// treat both as unparsable.
struct Param {
  const Value* value;
  std::string op;
  std::optional<std::string> limit;
};

using Check = std::function<std::optional<rest::RestError>(const Param&, const std::string&)>;

std::string Lower(const std::string& s) { return utils::ToLower(s); }

std::optional<rest::RestError> WrongUsage(const std::string& field, const Value& v) {
  return Internal(
      fmt::format("Wrong usage of validator with field '{}', expect type '{}', got "
                  "type '{}'",
                  field, "string", v.kind_name));
}

std::optional<rest::RestError> WrongNamedUsage(const char* check, const std::string& field,
                                               const Value& v) {
  return Internal(
      fmt::format("Wrong usage of validator '{}' with field '{}', expect type '{}', "
                  "got type '{}'",
                  check, field, "string", v.kind_name));
}

// Deep asks this after it has dealt with absent values, lists, maps and records, so the default
// branch does not affect it. Negative zero counts as zero, NaN does not.
bool IsZero(const Value& v) {
  switch (v.kind) {
    case Kind::kText:
      return v.text.empty();
    case Kind::kInt:
      return v.i == 0;
    case Kind::kUint:
      return v.u == 0;
    case Kind::kFloat:
      return v.f == 0;
    case Kind::kBool:
      return !v.b;
    default:
      return false;
  }
}

std::optional<rest::RestError> Required(const Param& p, const std::string& field) {
  const Value& v = *p.value;
  // Numbers and booleans always pass: 0 and false are values, not gaps.
  if (v.kind == Kind::kAbsent || (v.kind == Kind::kText && v.text.empty())) {
    return Bad(Lower(field) + " is required");
  }
  return std::nullopt;
}

std::optional<rest::RestError> Emails(const Param& p, const std::string& field) {
  const Value& v = *p.value;
  if (v.kind != Kind::kText) return WrongUsage(field, v);
  size_t start = 0;
  while (true) {
    size_t comma = v.text.find(',', start);
    std::string_view piece = std::string_view(v.text).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!utils::MatchString(utils::RExpMail(), piece)) return Bad(kErrInvalidEmail);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return std::nullopt;
}

// The whole text has to be the number. from_chars stops at the first character it cannot use, so
// "5x" leaves ptr short of the end and is refused, as are an empty text, a leading space or plus
// sign, a value outside the range of T, and "-1" for an unsigned T.
template <typename T>
std::optional<T> ParseNumber(const std::string& text) {
  T out{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return out;
}

std::optional<rest::RestError> MinLen(const Param& p, const std::string& field) {
  const Value& v = *p.value;
  if (v.kind != Kind::kText) return WrongUsage(field, v);
  auto n = ParseNumber<int64_t>(p.limit.value_or(""));
  if (!n) return Internal("strconv.Atoi: parsing \"" + p.limit.value_or("") + "\": invalid syntax");
  // Counts bytes, so a two-byte UTF-8 letter counts twice. The size is cast to signed because a
  // negative limit would turn into a huge number in an unsigned comparison.
  if (static_cast<int64_t>(v.text.size()) < *n) {
    return Bad(fmt::format("{} should be longer than {}", Lower(field), *n));
  }
  return std::nullopt;
}

std::optional<rest::RestError> Min(const Param& p, const std::string& field) {
  const Value& v = *p.value;
  std::string limit = p.limit.value_or("");
  auto unparsable = [&] { return Internal("parsing \"" + limit + "\": invalid syntax"); };
  // The limit is parsed in the type of the value, which keeps large integers exact and makes "1.5"
  // an error for an integer field though it is fine for a float.
  switch (v.kind) {
    case Kind::kInt: {
      auto n = ParseNumber<int64_t>(limit);
      if (!n) return unparsable();
      if (v.i < *n) return Bad(fmt::format("{} should be bigger than {}", Lower(field), *n));
      return std::nullopt;
    }
    case Kind::kUint: {
      auto n = ParseNumber<uint64_t>(limit);
      if (!n) return unparsable();
      if (v.u < *n) return Bad(fmt::format("{} should be bigger than {}", Lower(field), *n));
      return std::nullopt;
    }
    case Kind::kFloat: {
      auto n = ParseNumber<double>(limit);
      if (!n) return unparsable();
      // NaN passes any limit. The message prints six decimals, so a limit of 1.5 reads 1.500000.
      if (!std::isnan(v.f) && v.f < *n) {
        return Bad(fmt::format("{} should be bigger than {:.6f}", Lower(field), *n));
      }
      return std::nullopt;
    }
    default:
      return Internal(fmt::format(
          "Wrong usage of validator with field '{}', expect numeric type, got type '{}'", field,
          v.kind_name));
  }
}

std::optional<rest::RestError> Title(const Param& p, const std::string& field) {
  const Value& v = *p.value;
  if (v.kind != Kind::kText) return WrongNamedUsage("title", field, v);
  if (!utils::MatchString(utils::RExpName(), v.text)) return Bad(kErrInvalidTitle);
  return std::nullopt;
}

std::optional<rest::RestError> Url(const Param& p, const std::string& field) {
  const Value& v = *p.value;
  if (v.kind != Kind::kText) return WrongNamedUsage("url", field, v);
  if (!utils::MatchString(utils::RExpURL(), v.text)) return Bad(kErrInvalidUrl);
  return std::nullopt;
}

std::optional<rest::RestError> HttpMethod(const Param& p, const std::string& field) {
  const Value& v = *p.value;
  if (v.kind != Kind::kText) return WrongNamedUsage("http_method", field, v);
  // Lower-cased first, so "Get" and "GET" are the same method.
  std::string m = Lower(v.text);
  if (m != "get" && m != "put" && m != "post" && m != "patch" && m != "delete") {
    return Bad(kErrInvalidHttpMethod);
  }
  return std::nullopt;
}

// Maps tag names to checks, case-sensitively. Built on first use and never destroyed, so it stays
// usable while other static objects are being torn down at exit.
const std::map<std::string, Check, std::less<>>& Funcs() {
  static const auto* funcs = new std::map<std::string, Check, std::less<>>{
      {"emails", Emails}, {"required", Required}, {"minLen", MinLen},         {"min", Min},
      {"title", Title},   {"url", Url},           {"http_method", HttpMethod}};
  return *funcs;
}

// The operators in the order they are tried at each position.
constexpr std::string_view kOperators[] = {"!=", "=", ">=", ">", "<=", "<"};

// The operator that starts at `pos`, if any.
std::string_view OperatorAt(std::string_view s, size_t pos) {
  // Order matters where one operator begins another: were ">" tried before ">=", "min>=5" would
  // split at ">" and again at "=", giving three parts and an invalid tag. substr clips at the end
  // of the text, so a longer operator simply fails to match there.
  for (auto op : kOperators) {
    if (s.substr(pos, op.size()) == op) return op;
  }
  return {};
}

}  // namespace

// Sits outside the unnamed namespace because Validator::Deep takes it as a parameter.
struct Checks {
  struct Entry {
    Check fn;
    std::string op;
    std::optional<std::string> limit;
  };
  // Sorted by name, which also sets the order in which Deep runs the checks.
  std::map<std::string, Entry> by_name;
};

namespace {

// Splits the tag at semicolons and each piece at its operators. "min>=5;required" gives min with
// operator ">=" and limit "5", then required with neither.
std::variant<Checks, rest::RestError> Parse(const std::string& tag) {
  Checks checks;
  size_t start = 0;
  while (true) {
    size_t semi = tag.find(';', start);
    std::string_view piece = std::string_view(tag).substr(
        start, semi == std::string::npos ? std::string::npos : semi - start);
    std::vector<std::string> parts;
    std::string op;
    size_t from = 0;
    for (size_t i = 0; i < piece.size();) {
      auto found = OperatorAt(piece, i);
      if (found.empty()) {
        ++i;
        continue;
      }
      if (op.empty()) op = std::string(found);
      parts.emplace_back(piece.substr(from, i - from));
      i += found.size();
      from = i;
    }
    parts.emplace_back(piece.substr(from));
    // One part is a bare name and two are a name with its limit; "min=1=2" makes three.
    if (parts.size() > 2) return Internal("invalid validator tag");
    // Names are matched as written, without trimming. An empty piece, from an empty tag or a
    // trailing semicolon, is an unknown name.
    auto fn = Funcs().find(parts[0]);
    if (fn == Funcs().end()) return Internal("invalid validator func name");
    std::optional<std::string> limit;
    if (parts.size() == 2) limit = parts[1];
    // A repeated name overwrites the earlier entry: "min=1;min=5" checks against 5.
    checks.by_name[parts[0]] = Checks::Entry{fn->second, op, limit};
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return checks;
}

}  // namespace

std::optional<rest::RestError> Validator::Validate(const Record* target) const {
  if (target == nullptr) return Bad(kErrInvalidTarget);
  return Struct(*target);
}

std::optional<rest::RestError> Validator::Validate(const Value& target) const {
  // Looks at the kind alone, so a record wrapped by Ref is accepted as well.
  if (target.kind != Kind::kRecord || target.record == nullptr) return Bad(kErrInvalidTarget);
  return Struct(*target.record);
}

std::optional<rest::RestError> Validator::Struct(const Record& record) const {
  for (const Field& f : record.Fields()) {
    // Comes before parsing, so the tag of a skipped field is never read. An embedded record is
    // visited even when it is not exported.
    if (!f.exported && !f.embedded) continue;
    if (f.tag.empty() || f.tag == "-") {
      // Without checks a plain value passes, but a nested record is still walked by its own tags.
      if (auto e = Deep(f.value, f.name, nullptr)) return e;
      continue;
    }
    // Happens before the value is looked at, so a misspelt check gives 500 even on an absent value
    // or a list.
    auto parsed = Parse(f.tag);
    if (auto* err = std::get_if<rest::RestError>(&parsed)) return *err;
    if (auto e = Deep(f.value, f.name, &std::get<Checks>(parsed))) return e;
  }
  return std::nullopt;
}

std::optional<rest::RestError> Validator::Deep(const Value& value, const std::string& name,
                                               const Checks* checks) const {
  // Elements are not visited, and "required" passes on an empty list.
  if (value.kind == Kind::kList || value.kind == Kind::kMap) return std::nullopt;
  if (value.kind == Kind::kAbsent) {
    // An absent value can fail "required" and nothing else, so the other checks never have to
    // handle this kind.
    if (ignore_nil_) return std::nullopt;
    if (checks != nullptr && checks->by_name.count("required")) {
      return Bad(Lower(name) + " is required");
    }
    return std::nullopt;
  }
  // The checks on the outer field are not run on a nested record; being present is enough for
  // "required". This precedes the test for missing checks because an untagged field can hold a
  // record too.
  if (value.kind == Kind::kRecord) return Struct(*value.record);
  if (checks == nullptr) return std::nullopt;
  // Skips every check, "required" included: with this option a 0 passes even min=5.
  if (ignore_zero_ && IsZero(value)) return std::nullopt;
  // "required" first, so that an empty value reads as missing rather than as malformed.
  if (auto it = checks->by_name.find("required"); it != checks->by_name.end()) {
    if (auto e = it->second.fn(Param{&value, it->second.op, it->second.limit}, name)) return e;
  }
  // Runs in name order, not tag order, so a text that fails both checks of "url;title" reports the
  // title.
  for (const auto& [check, entry] : checks->by_name) {
    if (check == "required") continue;
    if (auto e = entry.fn(Param{&value, entry.op, entry.limit}, name)) return e;
  }
  return std::nullopt;
}

}  // namespace veyra::validator
