/*
 * Runs a real server on loopback with a service built on DecodingService and sends it hand-made
 * request bytes, to pin down the exact status code and text a client sees. The table covers one
 * good request, two with a missing or different secret and three that cannot be decoded. Echo
 * returns the decoded id, so the good case also proves that the field arrived.
 */
#include "platform/grpc/decoded.h"

#include <grpcpp/impl/client_unary_call.h>
#include <gtest/gtest.h>

#include <string>

#include "cmd/command.grpc.pb.h"

namespace veyra::grpc {
namespace {

// Echoes the command id; requires the secret "s3cret".
class Echo final : public DecodingService<::cmd::Commander::CallbackService> {
 public:
  Echo() : DecodingService("cmd.Commander", "s3cret") {
    Unary("SendCommandRequest", &Echo::SendCommandRequest);
  }
  ::grpc::ServerUnaryReactor* SendCommandRequest(::grpc::CallbackServerContext* ctx,
                                                 const ::cmd::Command* request,
                                                 ::cmd::Response* response) override {
    response->set_command_id(request->command_id());
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(::grpc::Status::OK);
    return reactor;
  }
};

TEST(DecodingService, AdmitsAndDecodesEveryRequestItself) {
  Echo service;
  ::grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose; `port` is filled in by BuildAndStart, so the channel can only
  // be created after it.
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       ::grpc::InsecureChannelCredentials());
  const ::grpc::internal::RpcMethod method("/cmd.Commander/SendCommandRequest",
                                           ::grpc::internal::RpcMethod::NORMAL_RPC, channel);

  struct Case {
    const char* name;
    std::string secret;
    std::string bytes;
    ::grpc::StatusCode code;
    std::string text;
  };
  // Where a length is passed to std::string it counts the bytes exactly; "field number 0" needs
  // it, since its first byte is zero and would end a C string at once. In "truncated" the length
  // byte announces 5 bytes but only 2 follow.
  const Case cases[] = {
      {"decodes", "s3cret", std::string("\x2a\x02id", 4), ::grpc::StatusCode::OK, ""},
      {"no secret", "", std::string("\x2a\x02id", 4), ::grpc::StatusCode::UNAUTHENTICATED,
       "unauthenticated"},
      {"another secret", "s3creT", std::string("\x2a\x02id", 4),
       ::grpc::StatusCode::UNAUTHENTICATED, "unauthenticated"},
      {"field number 0", "s3cret", std::string("\x00\x01", 2), ::grpc::StatusCode::INTERNAL,
       "grpc: error unmarshalling request: proto: Command: illegal tag 0 (wire type 0)"},
      {"wrong wire type", "s3cret", "\x28\x01", ::grpc::StatusCode::INTERNAL,
       "grpc: error unmarshalling request: proto: wrong wireType = 0 for field CommandId"},
      {"truncated", "s3cret", "\x2a\x05id", ::grpc::StatusCode::INTERNAL,
       "grpc: error unmarshalling request: unexpected EOF"},
  };
  for (const auto& c : cases) {
    ::grpc::ClientContext ctx;
    // An empty secret sends no metadata entry at all, so that case tests an absent key rather than
    // an empty value.
    if (!c.secret.empty()) ctx.AddMetadata(kSecretKey, c.secret);
    ::grpc::Slice slice(c.bytes);
    ::grpc::ByteBuffer request(&slice, 1);
    ::cmd::Response response;
    // With a ByteBuffer as the request type the client sends the bytes as they are; a generated
    // stub would encode a Command and could not produce the malformed ones.
    auto status = ::grpc::internal::BlockingUnaryCall<::grpc::ByteBuffer, ::cmd::Response>(
        channel.get(), method, &ctx, request, &response);
    EXPECT_EQ(status.error_code(), c.code) << c.name;
    EXPECT_EQ(status.error_message(), c.text) << c.name;
    if (c.code == ::grpc::StatusCode::OK) {
      EXPECT_EQ(response.command_id(), "id") << c.name;
    }
  }
  server->Shutdown();
}

}  // namespace
}  // namespace veyra::grpc
