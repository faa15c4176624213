// The baselines of bench/scripting/scripting_bench.py: a bare grpc++ server of scripting.Scripting
// with no check, no database and no repository.
//
// - Read answers at once with a fixed Struct (each requested name with the number 42).
// - SubscribeProperty streams one feed of numbers, the same to every stream: once `observers`
//   streams are open, -1 every 10 ms for half a second (warm-up), then `rate` values a second for
//   `seconds` seconds, each the wall-clock time in milliseconds when it was made, then -2. The
//   streams are written as the service writes its subscriptions (platform/grpc/stream_sender.h),
//   so that what is measured beyond the server is the observing scripts.
//
//   bench_scripting_bare <port> [<observers> <rate> <seconds>]
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/grpc/stream_sender.h"
#include "scripting/scripting.grpc.pb.h"

namespace {

using google::protobuf::Value;

constexpr size_t kQueueLimit = 100000;

class Bare : public ::scripting::Scripting::WithRawCallbackMethod_SubscribeProperty<
                 ::scripting::Scripting::CallbackService> {
 public:
  ::grpc::ServerUnaryReactor* Read(::grpc::CallbackServerContext* ctx,
                                   const ::scripting::ReadRequest* request,
                                   ::google::protobuf::Struct* response) override {
    for (const auto& name : request->properties()) {
      (*response->mutable_fields())[name].set_number_value(42);
    }
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(::grpc::Status::OK);
    return reactor;
  }

  ::grpc::ServerWriteReactor<::grpc::ByteBuffer>* SubscribeProperty(
      ::grpc::CallbackServerContext* ctx, const ::grpc::ByteBuffer*) override {
    auto opened = sender_.Open(ctx, ::grpc::Status(::grpc::StatusCode::CANCELLED, "stalled"));
    std::lock_guard lock(mu_);
    streams_.push_back(opened.stream);
    cv_.notify_all();
    return opened.reactor;
  }

  // Sends the feed once `observers` streams are open; returns when every stream has ended.
  void Feed(size_t observers, double rate, double seconds) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return streams_.size() >= observers; });
    }
    using Clock = std::chrono::steady_clock;
    auto send = [&](double v) {
      Value value;
      value.set_number_value(v);
      std::lock_guard lock(mu_);
      sender_.Send(streams_, veyra::grpc::Encode(value), kQueueLimit);
    };
    auto now_ms = [] {
      return std::chrono::duration<double, std::milli>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    for (int i = 0; i < 50; ++i) {
      send(-1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto start = Clock::now();
    const auto n = static_cast<long>(rate * seconds);
    for (long i = 0; i < n; ++i) {
      std::this_thread::sleep_until(start + std::chrono::duration<double>(i / rate));
      send(now_ms());
    }
    send(-2);
    // The streams end when their scripts cancel them.
    for (bool all_gone = false; !all_gone;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::lock_guard lock(mu_);
      all_gone = true;
      for (const auto& s : streams_) all_gone = all_gone && s->done();
    }
  }

 private:
  veyra::grpc::StreamSender sender_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<veyra::grpc::OutStream>> streams_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5) {
    std::fprintf(stderr, "usage: bench_scripting_bare <port> [<observers> <rate> <seconds>]\n");
    return 2;
  }
  Bare service;
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("127.0.0.1:") + argv[1],
                           ::grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server) return 1;
  std::printf("listening\n");
  std::fflush(stdout);
  if (argc == 5) {
    service.Feed(std::strtoul(argv[2], nullptr, 10), std::strtod(argv[3], nullptr),
                 std::strtod(argv[4], nullptr));
    std::printf("fed\n");
    std::fflush(stdout);
  }
  server->Wait();
}
