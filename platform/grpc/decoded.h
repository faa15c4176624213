// The one way the server's gRPC services read what their callers send.
//
// grpc++ parses requests with the protobuf runtime (its own recursion limit, wire-type
// mismatches taken) and answers a request it cannot parse UNIMPLEMENTED without a text. Every
// service of this server instead derives from `DecodingService`, which hands each method its
// requests and stream messages as `Decoded<M>`: read by protobuf::Decode (the nesting limit of
// MaxNesting(), strict wire types, the decoder's texts). A request that does not decode never
// reaches the method: the call ends INTERNAL with the decoder's text after gRPC's usual prefix.
// A message read from a client or bidirectional stream carries its failure to the method's
// reactor, which ends the stream as its protocol says.
//
// A service may also require a secret in every call's metadata (`kSecretKey`): a call without
// it, or with another, ends UNAUTHENTICATED before its request is looked at.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/support/server_callback.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/base/error.h"

namespace veyra::grpc {

// A message as the decoder read it: `failure` is set when the bytes did not decode (the
// message then holds what was read before the fault).
template <typename M>
struct Decoded {
  M message;
  std::optional<Error> failure;
};

// Reads the buffer's bytes into `message` with protobuf::Decode; the failure, if any.
std::optional<Error> DecodeBuffer(::grpc::ByteBuffer& buffer, google::protobuf::Message& message);

// INTERNAL with "grpc: error unmarshalling request: " and the decoder's text: a unary request.
::grpc::Status UndecodableRequest(const Error& failure);
// INTERNAL with "grpc: failed to unmarshal the received message " and the decoder's text: the
// request of a server stream, or a message read from a stream.
::grpc::Status UndecodableMessage(const Error& failure);

// The metadata key that carries the secret of the server's own calls.
inline constexpr char kSecretKey[] = "x-internal-secret";
// Whether the call's metadata carries `secret` (compared in constant time).
bool CarriesSecret(const ::grpc::CallbackServerContext& ctx, std::string_view secret);
// How a call without the secret ends.
::grpc::Status Unauthenticated();

// The index of `method` in the service named `service` ("cmd.Commander"), in the order grpc++
// numbers the methods; aborts when there is no such method or it takes another request type
// (or, unless `response` is null, answers another one): a programming error.
int MethodIndex(std::string_view service, std::string_view method,
                const google::protobuf::Descriptor* request,
                const google::protobuf::Descriptor* response);

// Calls answered with `status` at once: refused before anything was read or written.
template <typename R>
class EndedWriter final : public ::grpc::ServerWriteReactor<R> {
 public:
  explicit EndedWriter(const ::grpc::Status& status) { this->Finish(status); }
  void OnDone() override { delete this; }
};

template <typename Q>
class EndedReader final : public ::grpc::ServerReadReactor<Q> {
 public:
  explicit EndedReader(const ::grpc::Status& status) { this->Finish(status); }
  void OnDone() override { delete this; }
};

template <typename Q, typename R>
class EndedBidi final : public ::grpc::ServerBidiReactor<Q, R> {
 public:
  explicit EndedBidi(const ::grpc::Status& status) { this->Finish(status); }
  void OnDone() override { delete this; }
};

namespace detail {

template <typename R>
const google::protobuf::Descriptor* DescriptorOf() {
  if constexpr (std::is_base_of_v<google::protobuf::Message, R>) {
    return R::descriptor();
  } else {
    return nullptr;  // raw bytes
  }
}

}  // namespace detail

// `Base` is a generated service (`X::CallbackService`, or `X::Service`). The derived service
// hands each of its methods to one of the registrations below in its constructor; a method it
// does not hand over keeps grpc++'s own reading, so every method must be handed over.
template <typename Base>
class DecodingService : public Base {
 protected:
  // `service` is the full name of the service; `secret`, when not empty, must come with every
  // call.
  explicit DecodingService(std::string service, std::string secret = {})
      : service_(std::move(service)), secret_(std::move(secret)) {}

  // A unary method `fn(ctx, const Req*, Resp*)` of the derived class `Self`.
  template <typename Self, typename Req, typename Resp>
  void Unary(std::string_view method,
             ::grpc::ServerUnaryReactor* (Self::*fn)(::grpc::CallbackServerContext*, const Req*,
                                                     Resp*)) {
    auto* self = static_cast<Self*>(this);
    this->MarkMethodCallback(
        Index<Req, Resp>(method),
        new ::grpc::internal::CallbackUnaryHandler<Decoded<Req>, Resp>(
            [this, self, fn](::grpc::CallbackServerContext* ctx, const Decoded<Req>* request,
                             Resp* response) -> ::grpc::ServerUnaryReactor* {
              ::grpc::Status refused;
              if (!Admitted(*ctx)) {
                refused = Unauthenticated();
              } else if (request->failure) {
                refused = UndecodableRequest(*request->failure);
              } else {
                return (self->*fn)(ctx, &request->message, response);
              }
              auto* reactor = ctx->DefaultReactor();
              reactor->Finish(refused);
              return reactor;
            }));
  }

  // A server-streaming method `fn(ctx, const Req*)`.
  template <typename Self, typename Req, typename Resp>
  void ServerStream(std::string_view method,
                    ::grpc::ServerWriteReactor<Resp>* (Self::*fn)(::grpc::CallbackServerContext*,
                                                                  const Req*)) {
    auto* self = static_cast<Self*>(this);
    this->MarkMethodCallback(
        Index<Req, Resp>(method),
        new ::grpc::internal::CallbackServerStreamingHandler<Decoded<Req>, Resp>(
            [this, self, fn](::grpc::CallbackServerContext* ctx,
                             const Decoded<Req>* request) -> ::grpc::ServerWriteReactor<Resp>* {
              if (!Admitted(*ctx)) return new EndedWriter<Resp>(Unauthenticated());
              if (request->failure) {
                return new EndedWriter<Resp>(UndecodableMessage(*request->failure));
              }
              return (self->*fn)(ctx, &request->message);
            }));
  }

  // A client-streaming method `fn(ctx, Resp*)` whose reactor reads `Decoded<Req>`.
  template <typename Self, typename Req, typename Resp>
  void ClientStream(std::string_view method, ::grpc::ServerReadReactor<Decoded<Req>>* (Self::*fn)(
                                                 ::grpc::CallbackServerContext*, Resp*)) {
    auto* self = static_cast<Self*>(this);
    this->MarkMethodCallback(
        Index<Req, Resp>(method),
        new ::grpc::internal::CallbackClientStreamingHandler<Decoded<Req>, Resp>(
            [this, self, fn](::grpc::CallbackServerContext* ctx,
                             Resp* response) -> ::grpc::ServerReadReactor<Decoded<Req>>* {
              if (!Admitted(*ctx)) return new EndedReader<Decoded<Req>>(Unauthenticated());
              return (self->*fn)(ctx, response);
            }));
  }

  // A bidirectional method `fn(ctx)` whose reactor reads `Decoded<Req>`.
  template <typename Self, typename Req, typename Resp>
  void Bidi(std::string_view method, ::grpc::ServerBidiReactor<Decoded<Req>, Resp>* (Self::*fn)(
                                         ::grpc::CallbackServerContext*)) {
    auto* self = static_cast<Self*>(this);
    this->MarkMethodCallback(Index<Req, Resp>(method),
                             new ::grpc::internal::CallbackBidiHandler<Decoded<Req>, Resp>(
                                 [this, self, fn](::grpc::CallbackServerContext* ctx)
                                     -> ::grpc::ServerBidiReactor<Decoded<Req>, Resp>* {
                                   if (!Admitted(*ctx)) {
                                     return new EndedBidi<Decoded<Req>, Resp>(Unauthenticated());
                                   }
                                   return (self->*fn)(ctx);
                                 }));
  }

 private:
  template <typename Req, typename Resp>
  int Index(std::string_view method) const {
    return MethodIndex(service_, method, Req::descriptor(), detail::DescriptorOf<Resp>());
  }
  bool Admitted(const ::grpc::CallbackServerContext& ctx) const {
    return secret_.empty() || CarriesSecret(ctx, secret_);
  }

  std::string service_;
  std::string secret_;
};

}  // namespace veyra::grpc

namespace grpc {

// Requests and stream messages of the server's services are read by the server's decoder; a
// failure travels in the message, so that grpc++ does not answer it itself.
template <typename M>
class SerializationTraits<veyra::grpc::Decoded<M>, void> {
 public:
  static Status Serialize(const veyra::grpc::Decoded<M>& msg, ByteBuffer* buffer,
                          bool* own_buffer) {
    return SerializationTraits<M>::Serialize(msg.message, buffer, own_buffer);
  }
  static Status Deserialize(ByteBuffer* buffer, veyra::grpc::Decoded<M>* out) {
    out->failure = veyra::grpc::DecodeBuffer(*buffer, out->message);
    buffer->Clear();
    return Status::OK;
  }
};

}  // namespace grpc
