/*
 * Converts the properties of a thing to rows of text cells for CSV and back. On export,
 * PropertyRecords makes one record for each property and Cells renders it. On import, FromCells
 * checks and parses a row, after which ThingData and PropertyData give the bodies for new objects,
 * and PropertyDifference gives the changes to an existing property. That comparison uses the same
 * text functions as the export, so a value counts as changed when its written form differs. Cells,
 * FromCells and Columns rely on one shared column order.
 */
#include "module/things/internal/data/serialization/property_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "common/model/wot/data_type.h"

namespace veyra::module::things::serialization {
namespace {

namespace wot = model::wot;

// The attribute cells start at this index. It has to agree with the number of cells that Cells
// writes before the attributes and with the indexes used in FromCells.
constexpr size_t kFixedColumns = 9;

Value Text(std::string s) {
  Value v;
  v.set_string_value(std::move(s));
  return v;
}

Value Number(double d) {
  Value v;
  v.set_number_value(d);
  return v;
}

// Not-a-number and the infinities, as both writing and reading spell them.
std::optional<std::string> SpecialText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return std::nullopt;
}

// Without a precision, to_chars writes the shortest digits that read back as the same double. The
// buffer has room for the extremes in fixed notation: the largest double has 309 digits, and the
// tiniest ones need a little over 320 places after the point.
std::string ToChars(double d, std::chars_format format) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, format);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

// The sign is taken off by hand because from_chars does not accept a leading plus; "+5" gives 5.
// The whole text must be used up, so "5 " is refused, as is "1e999", which is out of range. "NaN"
// and "+Inf" are read too, since from_chars knows both words in any case.
std::optional<double> ParseFloat(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A second sign is not a number.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return negative ? -d : d;
}

// Accepts decimal whole numbers within 64 bits. from_chars handles a minus but not a plus, so a
// plus is removed first and "+-5" is refused. "1.5" fails because text is left over after the 1.
std::optional<int64_t> ParseWhole(std::string_view text) {
  bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// Keeps apart a cell that says nothing and one that asks for an empty text: "" reads as absent,
// while "null" reads as a present empty string.
CSVString ReadString(const std::string& cell) {
  if (cell.empty()) return std::nullopt;
  if (cell == "null") return std::string();
  return cell;
}

// The result has three levels: a failure for unreadable text, an empty optional for an empty cell,
// and otherwise a value, which is an explicit null for the word "null".
Result<std::optional<Value>> ReadBound(std::string_view column, const std::string& cell) {
  if (cell.empty()) return std::optional<Value>();
  if (cell == "null") {
    Value v;
    v.set_null_value(google::protobuf::NULL_VALUE);
    return std::optional<Value>(v);
  }
  auto d = ParseFloat(cell);
  if (!d) {
    return Fail(
        Error::WithText(kErrBadCell, fmt::format("{}: \"{}\" is not a number", column, cell)));
  }
  return std::optional<Value>(Number(*d));
}

// "a,b" gives two entries, and an empty text gives one empty entry, not an empty list.
std::vector<std::string> SplitTypes(const std::string& joined) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = joined.find(',', start);
    // At the last entry comma is npos, so the length is far too large and substr cuts it at the
    // end of the text.
    out.push_back(joined.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// The export's text of a bound the property may lack.
std::optional<std::string> StoredBound(const wot::OptionalValue& v) {
  if (!v) return std::nullopt;
  return BoundText(*v);
}

}  // namespace

// The position of a name is the index of its cell, so a change of order here must be made in Cells
// and FromCells as well.
const std::array<std::string_view, kFixedColumns + kAttributeColumns>& Columns() {
  static const std::array<std::string_view, kFixedColumns + kAttributeColumns> columns = {
      "thing",      "thing-type", "property",   "type",       "minimum",
      "maximum",    "unit",       "read-only",  "title",      "attribute0",
      "attribute1", "attribute2", "attribute3", "attribute4", "attribute5",
      "attribute6", "attribute7", "attribute8", "attribute9"};
  return columns;
}

// Finite numbers are written without an exponent, however large: 1e21 becomes a 1 followed by 21
// zeros. A value that is not a number is written as "0".
std::string BoundText(const Value& value) {
  if (value.kind_case() != Value::kNumberValue) return "0";
  double d = value.number_value();
  if (auto special = SpecialText(d)) return *special;
  return ToChars(d, std::chars_format::fixed);
}

// Strings are written as they are, and kinds other than string and number as an empty text.
// Numbers use fixed notation for decimal exponents from -4 to 5: 100000 stays "100000", but
// 1000000 becomes "1e+06" and 0.00001 becomes "1e-05".
std::string AttributeText(const Value& value) {
  if (value.kind_case() == Value::kStringValue) return value.string_value();
  if (value.kind_case() != Value::kNumberValue) return "";
  double d = value.number_value();
  if (auto special = SpecialText(d)) return *special;
  std::string scientific = ToChars(d, std::chars_format::scientific);
  // The scientific text is made first just to learn the exponent: atoi reads the signed digits
  // after the 'e', so "1e+06" gives 6. NaN and the infinities have no such part and have already
  // returned above.
  int exponent = std::atoi(scientific.c_str() + scientific.find('e') + 1);
  if (exponent < -4 || exponent >= 6) return scientific;
  return ToChars(d, std::chars_format::fixed);
}

std::vector<std::string> PropertyAttributes(const wot::Property& property) {
  std::vector<std::string> out;
  out.reserve(property.Attributes().size());
  for (const auto& [key, value] : property.Attributes())
    out.push_back(key + "=" + AttributeText(value));
  // Sorting makes the attribute columns, and the choice of those that fit, independent of the
  // order in which the container yields them.
  std::sort(out.begin(), out.end());
  return out;
}

// A thing without properties gives no rows. The types are joined with commas, which SplitTypes
// undoes on reading, and are repeated in each row.
std::vector<PropertyRecord> PropertyRecords(const wot::Thing& thing) {
  std::string types;
  for (size_t i = 0; i < thing.Type.size(); ++i) types += (i > 0 ? "," : "") + thing.Type[i];
  std::vector<PropertyRecord> out;
  out.reserve(thing.Properties.size());
  for (const auto& [key, property] : thing.Properties) {
    PropertyRecord r;
    r.Thing = thing.Name;
    r.ThingType = types;
    r.Property = property.Name();
    r.PropertyType = std::string(wot::DataTypeName(property.Type()));
    if (property.Minimum()) r.Minimum = *property.Minimum();
    if (property.Maximum()) r.Maximum = *property.Maximum();
    r.Unit = property.Unit();
    r.ReadOnly = property.ReadOnly();
    r.Title = property.Title();
    // The format holds ten attributes; further ones are left out of the file.
    auto attributes = PropertyAttributes(property);
    for (size_t i = 0; i < attributes.size() && i < kAttributeColumns; ++i) {
      r.Attributes[i] = std::move(attributes[i]);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// An absent value becomes an empty cell, which FromCells reads as absent again.
std::vector<std::string> PropertyRecord::Cells() const {
  std::vector<std::string> cells = {Thing,
                                    ThingType,
                                    Property,
                                    PropertyType,
                                    Minimum ? BoundText(*Minimum) : "",
                                    Maximum ? BoundText(*Maximum) : "",
                                    Unit.value_or(""),
                                    ReadOnly ? (*ReadOnly ? "true" : "false") : "",
                                    Title.value_or("")};
  for (const auto& a : Attributes) cells.push_back(a.value_or(""));
  return cells;
}

Result<PropertyRecord> PropertyRecord::FromCells(const std::vector<std::string>& cells) {
  // Checked before anything else, because the fixed indexes below are valid only for a row of full
  // width.
  if (cells.size() != Columns().size())
    return Fail("csv: row of " + std::to_string(cells.size()) + " cells");
  PropertyRecord r;
  r.Thing = cells[0];
  r.ThingType = cells[1];
  r.Property = cells[2];
  r.PropertyType = cells[3];
  auto minimum = ReadBound(Columns()[4], cells[4]);
  if (!minimum) return Fail(minimum.error());
  r.Minimum = std::move(*minimum);
  auto maximum = ReadBound(Columns()[5], cells[5]);
  if (!maximum) return Fail(maximum.error());
  r.Maximum = std::move(*maximum);
  r.Unit = ReadString(cells[6]);
  // An empty cell leaves ReadOnly unset. The test inside is therefore reached only with text,
  // where an unset result means that the text could not be read.
  if (!cells[7].empty()) {
    r.ReadOnly = ParseBool(cells[7]);
    if (!r.ReadOnly) {
      return Fail(Error::WithText(
          kErrBadCell, fmt::format("{}: \"{}\" is not a boolean", Columns()[7], cells[7])));
    }
  }
  r.Title = ReadString(cells[8]);
  for (size_t i = 0; i < kAttributeColumns; ++i)
    r.Attributes[i] = ReadString(cells[kFixedColumns + i]);
  return r;
}

// Splits each cell at its first '=', so "a=b=c" gives the key "a" with the text "b=c"; a cell
// without '=' is a key with empty text. When a key occurs twice, the later cell wins. The raw text
// is kept beside the value because PropertyDifference compares texts.
std::map<std::string, RowAttribute> PropertyRecord::ParseAttributes() const {
  std::map<std::string, RowAttribute> out;
  for (const auto& cell : Attributes) {
    if (!cell) continue;
    size_t eq = cell->find('=');
    if (eq == std::string::npos) {
      out[*cell] = RowAttribute{"", Text("")};
      continue;
    }
    std::string key = cell->substr(0, eq);
    std::string text = cell->substr(eq + 1);
    Value value = Text(text);
    // Whole numbers become numbers, but these two keys stay text: an identifier "0012" would
    // otherwise turn into 12. Decimals such as "1.5" stay text for every key.
    if (key != "identifier" && key != "address") {
      if (auto n = ParseWhole(text)) value = Number(static_cast<double>(*n));
    }
    out[key] = RowAttribute{std::move(text), std::move(value)};
  }
  return out;
}

Struct PropertyRecord::ThingData() const {
  Struct body;
  auto& fields = *body.mutable_fields();
  fields["name"].set_string_value(Thing);
  // Every type of the row, so that a thing of several types reads back as it was written.
  auto* types = fields["@type"].mutable_list_value();
  for (auto& type : SplitTypes(ThingType)) types->add_values()->set_string_value(std::move(type));
  return body;
}

// Holds the name, the type and whatever else the row states; absent cells add no member.
// Attributes are set last, so one named like a fixed member replaces it.
Struct PropertyRecord::PropertyData() const {
  Struct body;
  auto& fields = *body.mutable_fields();
  fields["name"].set_string_value(Property);
  fields["type"].set_string_value(PropertyType);
  if (Minimum) fields["minimum"] = *Minimum;
  if (Maximum) fields["maximum"] = *Maximum;
  if (ReadOnly) fields["readOnly"].set_bool_value(*ReadOnly);
  if (Unit) fields["unit"].set_string_value(*Unit);
  if (Title) fields["title"].set_string_value(*Title);
  for (auto& [key, attribute] : ParseAttributes()) fields[key] = std::move(attribute.value);
  return body;
}

// Gives only the members that the row would change, and an empty optional when there are none. An
// empty cell asks for no change. A row for another property is a failure.
Result<std::optional<Struct>> PropertyRecord::PropertyDifference(
    const wot::Property& property) const {
  if (property.Name() != Property) return Fail(kErrPropertyMismatch);
  Struct body;
  auto& fields = *body.mutable_fields();
  if (!PropertyType.empty() && PropertyType != wot::DataTypeName(property.Type())) {
    fields["type"].set_string_value(PropertyType);
  }
  // Compares the written forms, so a cell "5.0" equals a stored 5: both are written as "5". A
  // property without the bound has no text at all, which differs from any text, so the row's bound
  // is taken over.
  if (Minimum && StoredBound(property.Minimum()) != BoundText(*Minimum))
    fields["minimum"] = *Minimum;
  if (Maximum && StoredBound(property.Maximum()) != BoundText(*Maximum))
    fields["maximum"] = *Maximum;
  if (Unit && *Unit != property.Unit()) fields["unit"].set_string_value(*Unit);
  if (Title && *Title != property.Title()) fields["title"].set_string_value(*Title);
  if (ReadOnly && *ReadOnly != property.ReadOnly()) fields["readOnly"].set_bool_value(*ReadOnly);
  for (auto& [key, attribute] : ParseAttributes()) {
    auto stored = property.Attributes().find(key);
    // Attributes that the property lacks are left to a new property.
    if (stored == property.Attributes().end()) continue;
    // A stored number 5 and a stored string "5" are both written as "5", so a cell with that text
    // changes neither of them.
    if (AttributeText(stored->second) != attribute.text) fields[key] = std::move(attribute.value);
  }
  if (fields.empty()) return std::optional<Struct>();
  return std::optional<Struct>(std::move(body));
}

// Compares sorted copies, so order does not matter but repetition does: "b,a" matches the types a
// and b, while "a,a" does not.
bool PropertyRecord::EqualThingTypes(const std::vector<std::string>& types) const {
  auto row = SplitTypes(ThingType);
  if (row.size() != types.size()) return false;
  auto sorted = types;
  std::sort(row.begin(), row.end());
  std::sort(sorted.begin(), sorted.end());
  return row == sorted;
}

}  // namespace veyra::module::things::serialization
