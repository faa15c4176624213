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
// The default lets clients built on a standard protobuf library read every value the server
// sends: they stop at 100 nested messages, a JSON object is three of them in a
// google.protobuf.Value (Value, Struct, map entry), and the deepest message that carries a value
// (a write in an agent's command) puts it three messages deep: 3 + 1 + 3 * 32 = 100.
inline constexpr int kDefaultMaxNesting = 32;
// Past this a walk could exhaust a thread's stack.
inline constexpr int kHighestMaxNesting = 1000;

int MaxNesting();
// Set at start from the configuration. A value outside 1 to kHighestMaxNesting sets the default
// and returns false.
bool SetMaxNesting(int64_t levels);

}  // namespace veyra
