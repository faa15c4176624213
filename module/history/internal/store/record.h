// The stored form of one sample and the key it is stored under.
//
// Key: thing id (8 bytes big-endian), length of the property name (2 bytes big-endian), the
// name's bytes, the sample's time in milliseconds (8 bytes big-endian, two's complement). Keys
// of one property lie together, in time order from 1970 on; one key per millisecond.
//
// Record, readable by itself: a version byte (1), the time (8 bytes big-endian), then the value
// as a tree of kinds, each led by its tag: absent (the sample has no value; top level only),
// without kind, null, number (8 bytes, IEEE 754 big-endian), string (length, bytes), false,
// true, struct (count, then name length, name, value per member), list (count, values). Lengths
// and counts are unsigned LEB128.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "module/history/internal/values/page.h"
#include "platform/base/error.h"

namespace veyra::module::history::store {

inline const Error kErrBadRecord = Error::New("history record cannot be read");
// The property name is empty or too long for a key.
inline const Error kErrBadPropertyName = Error::New("property name cannot be stored");

// The keys of all samples of a thing, and of one property.
std::string ThingPrefix(uint64_t thing);
// kErrBadPropertyName when the name cannot be part of a key.
Result<std::string> PropertyPrefix(uint64_t thing, std::string_view name);
// The key of the sample at `ts` below a property's prefix.
std::string SampleKey(std::string_view property_prefix, int64_t ts);

std::string EncodeSample(const values::HistoricalValue& sample);
Result<values::HistoricalValue> DecodeSample(std::string_view record);
// The same into `out`, which holds no value before.
Status DecodeSample(std::string_view record, values::HistoricalValue& out);
// Writes the record's sample as the next item of `page`: kErrBadRecord when the record cannot
// be read, the encoder's failure when the value has no JSON form. A sample of a plain value is
// written straight from the record.
Status WriteSample(std::string_view record, values::PageEncoder& page);

}  // namespace veyra::module::history::store
