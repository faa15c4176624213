// The stored form of one sample and the key it is stored under.
//
// Key: thing id (8 bytes big-endian), length of the property name (2 bytes big-endian), the
// name's bytes, the sample's time in milliseconds (8 bytes big-endian, two's complement), then
// the sample's sequence within that millisecond: nothing for the first (0), 4 bytes big-endian
// from the second on. Keys of one property lie together, in time order from 1970 on, and the
// samples of one millisecond in the order they were stored. Files of older releases hold keys
// without a sequence: they read back as the first sample of their millisecond.
//
// Record, readable by itself: a version byte (1), the time (8 bytes big-endian), then the value
// as a tree of kinds, each led by its tag: absent (the sample has no value; top level only),
// without kind, null, number (8 bytes, IEEE 754 big-endian), string (length, bytes), false,
// true, struct (count, then name length, name, value per member), list (count, values). Lengths
// and counts are unsigned LEB128.
#pragma once

#include <cstdint>
#include <optional>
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
// The key of the sample at `ts` with sequence `seq` within that millisecond below a property's
// prefix.
std::string SampleKey(std::string_view property_prefix, int64_t ts, uint32_t seq = 0);
// The last key a sample at `ts` can have below the prefix: walks up to it take every sample of
// that millisecond.
std::string LastSampleKey(std::string_view property_prefix, int64_t ts);
// Bytes of a key's sequence when it is not 0.
inline constexpr size_t kSequenceSize = 4;
// The sequence of `key`, a key of a sample below `property_prefix`; nullopt when it is none.
std::optional<uint32_t> SampleSequence(std::string_view property_prefix, std::string_view key);
// kErrBadPropertyName when a sample key with a sequence cannot hold the name (the store refuses
// to write such samples; the prefix alone still reads what older releases wrote).
Status CheckWritableName(std::string_view name);

std::string EncodeSample(const values::HistoricalValue& sample);
Result<values::HistoricalValue> DecodeSample(std::string_view record);
// The same into `out`, which holds no value before.
Status DecodeSample(std::string_view record, values::HistoricalValue& out);
// Writes the record's sample as the next item of `page`: kErrBadRecord when the record cannot
// be read, the encoder's failure when the value has no JSON form. A sample of a plain value is
// written straight from the record.
Status WriteSample(std::string_view record, values::PageEncoder& page);

}  // namespace veyra::module::history::store
