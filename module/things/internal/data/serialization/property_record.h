// Things and their properties as rows of a CSV file: one row per property, with the thing's name
// and types, the property's definition and up to ten attributes as "key=value" cells.
//
// Rows compare with stored properties in the text form the export writes, so that importing an
// unchanged export finds nothing to change: a number attribute 0.5 exports as "0.5" and reads
// back as a text, a boolean exports as nothing after the "=", and neither is a change.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/model/wot/property.h"
#include "common/model/wot/thing.h"
#include "platform/base/error.h"

namespace veyra::module::things::serialization {

using google::protobuf::Struct;
using google::protobuf::Value;

inline const Error kErrPropertyMismatch = Error::New("properties don't match");
// A cell that cannot be read as its column's kind; the text quotes it.
inline const Error kErrBadCell = Error::New("cannot read cell");

inline constexpr size_t kAttributeColumns = 10;

// The 19 column names in the order of the file.
const std::array<std::string_view, 9 + kAttributeColumns>& Columns();

// An optional text cell: an empty cell is absent, the cell "null" is present and empty.
using CSVString = std::optional<std::string>;

// One attribute of a row: its value as the row gives it, and its text as the export writes it.
struct RowAttribute {
  std::string text;
  Value value;
};

struct PropertyRecord {
  std::string Thing;
  // The thing's types joined with ",".
  std::string ThingType;
  std::string Property;
  std::string PropertyType;
  std::optional<Value> Minimum;
  std::optional<Value> Maximum;
  CSVString Unit;
  std::optional<bool> ReadOnly;
  CSVString Title;
  std::array<CSVString, kAttributeColumns> Attributes;

  // The cells in column order.
  std::vector<std::string> Cells() const;
  // A row from its cells in column order. A bound that is neither "null" nor a number, and a
  // read-only cell that is not a boolean, fail (kErrBadCell) quoting the cell.
  static Result<PropertyRecord> FromCells(const std::vector<std::string>& cells);

  // The body that creates the row's thing.
  Struct ThingData() const;
  // The body that creates the row's property.
  Struct PropertyData() const;
  // The body that changes `property` to the row; none when nothing differs. kErrPropertyMismatch
  // for a property of another name.
  Result<std::optional<Struct>> PropertyDifference(const model::wot::Property& property) const;
  // Whether the row's types are `types`, in any order.
  bool EqualThingTypes(const std::vector<std::string>& types) const;
  // The attribute cells by key; a later cell of the same key replaces an earlier one. A value
  // that is a whole decimal number of 64 bits becomes a number, except under "identifier" and
  // "address"; a cell without "=" is its key with an empty text.
  std::map<std::string, RowAttribute> ParseAttributes() const;
};

// The rows of a thing, one per property.
std::vector<PropertyRecord> PropertyRecords(const model::wot::Thing& thing);
// A property's attributes as "key=value" texts in ascending byte order.
std::vector<std::string> PropertyAttributes(const model::wot::Property& property);

// A bound as the export writes it: the plain decimal form of a number (never an exponent), "0"
// for anything else.
std::string BoundText(const Value& value);
// An attribute value as the export writes it after "=": a number in its shortest general form
// (an exponent from 1e+06 up and below 1e-04), a text unchanged, nothing for any other kind.
std::string AttributeText(const Value& value);

}  // namespace veyra::module::things::serialization
