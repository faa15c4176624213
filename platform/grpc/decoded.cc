/*
 * Turns the raw bytes of a request into a protobuf message, words the statuses for requests that
 * cannot be read or admitted, checks the caller's secret, and looks up a method's number for
 * registration. A failed decode comes back as an error value, from which the status functions
 * build the reply. Nothing here keeps state between calls.
 */
#include "platform/grpc/decoded.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <vector>

#include "platform/protobuf/decode.h"

namespace veyra::grpc {

std::optional<Error> DecodeBuffer(::grpc::ByteBuffer& buffer, google::protobuf::Message& message) {
  std::vector<::grpc::Slice> slices;
  std::string joined;
  std::string_view bytes;
  // A buffer that is not valid leaves `bytes` empty and is decoded as an empty message. A single
  // slice is viewed in place without a copy and several are joined first, so `slices` and `joined`
  // must both outlive the decode.
  if (buffer.Valid()) {
    if (!buffer.Dump(&slices).ok()) return Error::New("grpc: cannot read the message");
    if (slices.size() == 1) {
      bytes = std::string_view(reinterpret_cast<const char*>(slices[0].begin()), slices[0].size());
    } else {
      for (const auto& s : slices)
        joined.append(reinterpret_cast<const char*>(s.begin()), s.size());
      bytes = joined;
    }
  }
  if (Status decoded = protobuf::Decode(bytes, message); !decoded) return decoded.error();
  return std::nullopt;
}

::grpc::Status UndecodableRequest(const Error& failure) {
  return ::grpc::Status(::grpc::StatusCode::INTERNAL,
                        "grpc: error unmarshalling request: " + failure.Text());
}

::grpc::Status UndecodableMessage(const Error& failure) {
  return ::grpc::Status(::grpc::StatusCode::INTERNAL,
                        "grpc: failed to unmarshal the received message " + failure.Text());
}

bool CarriesSecret(const ::grpc::CallbackServerContext& ctx, std::string_view secret) {
  const auto& metadata = ctx.client_metadata();
  auto it = metadata.find(kSecretKey);
  if (it == metadata.end()) return false;
  const ::grpc::string_ref& given = it->second;
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match first.
  return given.size() == secret.size() &&
         CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

::grpc::Status Unauthenticated() {
  return ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "unauthenticated");
}

int MethodIndex(std::string_view service, std::string_view method,
                const google::protobuf::Descriptor* request,
                const google::protobuf::Descriptor* response) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* s = pool->FindServiceByName(std::string(service));
  const auto* m = s == nullptr ? nullptr : s->FindMethodByName(std::string(method));
  // The generated pool holds one descriptor per type, so comparing pointers compares types.
  if (m == nullptr || m->input_type() != request ||
      (response != nullptr && m->output_type() != response)) {
    // The registration does not match the service: the server must not start this way.
    std::abort();
  }
  return m->index();
}

}  // namespace veyra::grpc
