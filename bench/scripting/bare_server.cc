// The baseline of bench/scripting/scripting_bench.py: a bare grpc++ server of scripting.Scripting
// that answers every Read at once with a fixed Struct (each requested name with the number 42),
// with no check, no database and no repository.
//
//   bench_scripting_bare <port>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "scripting/scripting.grpc.pb.h"

namespace {

class Bare : public ::scripting::Scripting::CallbackService {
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
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_scripting_bare <port>\n");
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
  server->Wait();
}
