// The secret of the server's own calls. The internal listeners (gRPC and HTTP, on loopback) take
// only calls that carry it: their ports are reachable by every local process, scripts included.
// It is drawn from the cryptographic source once per process start and never written anywhere.
#pragma once

#include <string>

namespace veyra::boot {

// The HTTP header that carries the secret; the gRPC metadata key is grpc::kSecretKey.
inline constexpr char kInternalSecretHeader[] = "X-Internal-Secret";

// 32 random bytes as 64 hexadecimal digits, the same for the whole run of the process. The
// process ends when the random source fails: the internal listeners cannot be opened without it.
const std::string& InternalSecret();

// When the environment variable VEYRA_SECRET_FD names an open descriptor (a pipe the process
// that started the server holds the other end of), writes the secret and a line feed to it and
// closes it: how a supervising process (the end-to-end tests) learns the secret without it
// being stored or logged. Nothing happens otherwise.
void HandOverInternalSecret();

}  // namespace veyra::boot
