/*
 * Tests StreamSender through a real server and client on loopback. The service opens each call on
 * the sender and publishes the resulting OutStream, so the test body plays the producer on one end
 * and reads as the client on the other. One test checks that End lets queued messages out before
 * the status, the other that a full queue ends the call with nobody calling Watch.
 */
#include "platform/grpc/stream_sender.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/testing/wait.h"
#include "scripting/scripting.grpc.pb.h"

namespace veyra::grpc {
namespace {

using google::protobuf::Value;
using testing::WaitUntil;

// Hands every SubscribeProperty stream to the test, opened on `sender`.
class Service : public ::scripting::Scripting::WithRawCallbackMethod_SubscribeProperty<
                    ::scripting::Scripting::Service> {
 public:
  explicit Service(StreamSender& sender) : sender_(sender) {}

  ::grpc::ServerWriteReactor<::grpc::ByteBuffer>* SubscribeProperty(
      ::grpc::CallbackServerContext* ctx, const ::grpc::ByteBuffer*) override {
    auto opened = sender_.Open(ctx, ::grpc::Status(::grpc::StatusCode::CANCELLED, "too slow"),
                               [this] { done = true; });
    // The handler runs on a gRPC thread while the test polls `stream` from its own, so both sides
    // go through the atomic shared_ptr functions.
    std::atomic_store(&stream, opened.stream);
    return opened.reactor;
  }

  std::shared_ptr<OutStream> Stream() {
    EXPECT_TRUE(WaitUntil([&] { return std::atomic_load(&stream) != nullptr; }));
    return std::atomic_load(&stream);
  }

  std::shared_ptr<OutStream> stream;
  std::atomic<bool> done{false};

 private:
  StreamSender& sender_;
};

struct Fixture {
  explicit Fixture(SenderOptions options) : sender(options), service(sender) {
    ::grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    ::grpc::ChannelArguments args;
    // The receive window stays at its start: a client that does not read holds up the writes.
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    stub = ::scripting::Scripting::NewStub(::grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials(), args));
  }
  // Shutdown comes first because it waits for the open calls to finish, and those may still need
  // the sender threads to start their writes.
  ~Fixture() {
    server->Shutdown();
    sender.Stop();
  }

  // Stands before `service`, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  StreamSender sender;
  Service service;
  std::unique_ptr<::grpc::Server> server;
  std::unique_ptr<::scripting::Scripting::Stub> stub;
};

Message Number(double n) {
  Value v;
  v.set_number_value(n);
  return Encode(v);
}

TEST(StreamSender, EndFinishesOnceTheQueueIsWritten) {
  Fixture f({.threads = 2});
  ::grpc::ClientContext ctx;
  auto reader = f.stub->SubscribeProperty(&ctx, ::scripting::ID());
  auto stream = f.service.Stream();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.sender.Send(stream, Number(i), 10));
  // Some of the three messages may still be queued here; the reads below show that they arrive
  // before the status.
  stream->End(::grpc::Status(::grpc::StatusCode::CANCELLED, "bye"));
  EXPECT_FALSE(f.sender.Send(stream, Number(3), 10)) << "an ending stream takes no more";

  Value v;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(reader->Read(&v));
    EXPECT_EQ(v.number_value(), i);
  }
  EXPECT_FALSE(reader->Read(&v));
  auto status = reader->Finish();
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::CANCELLED);
  EXPECT_EQ(status.error_message(), "bye");
  // The client can see the status before gRPC has finished with the call on the server, so the
  // callback is waited for rather than checked at once.
  EXPECT_TRUE(WaitUntil([&] { return f.service.done.load(); }));
  EXPECT_TRUE(stream->done());
}

TEST(StreamSender, AFullQueueEndsTheStreamWithoutWatch) {
  Fixture f({.end_when_full = true});
  ::grpc::ClientContext ctx;
  auto reader = f.stub->SubscribeProperty(&ctx, ::scripting::ID());
  auto stream = f.service.Stream();
  Value big;
  big.set_string_value(std::string(100 * 1024, 'x'));
  const Message message = Encode(big);
  // The client reads nothing: the queue fills behind the window once the transport holds its
  // share.
  int sent = 0;
  while (f.sender.Send(stream, message, 4)) ASSERT_LT(++sent, 1000);
  // Watch is never called in this test, so only `end_when_full` can bring the call to its end.
  EXPECT_TRUE(WaitUntil([&] { return f.service.done.load(); }));

  // Messages that already reached the client can still be read after the cancel, but those left in
  // the queue are dropped, so fewer arrive than Send accepted.
  int received = 0;
  while (reader->Read(&big)) ++received;
  EXPECT_LT(received, sent);
  EXPECT_EQ(reader->Finish().error_code(), ::grpc::StatusCode::CANCELLED);
}

}  // namespace
}  // namespace veyra::grpc
