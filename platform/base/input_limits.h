// Limits on what the server takes from outside, shared by the layers that enforce them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veyra {

// The largest message on the server's gRPC channels, and so the largest request body the REST
// API takes: a body is carried on to another service as one message.
inline constexpr size_t kMaxMessageSize = size_t{4} << 20;

// How deep arrays and objects (in a protobuf Value: Structs and ListValues) may nest in a value
// that comes from outside: request bodies, gRPC payloads, stored values. Every walk over such a
// value recurses once per level, so the value is checked against this limit before it is walked.
inline constexpr int kDefaultMaxNesting = 128;
// Past this a walk could exhaust a thread's stack.
inline constexpr int kHighestMaxNesting = 1000;

int MaxNesting();
// Set at start from the configuration. A value outside 1 to kHighestMaxNesting sets the default
// and returns false.
bool SetMaxNesting(int64_t levels);

}  // namespace veyra
