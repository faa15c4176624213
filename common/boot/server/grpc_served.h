// A gRPC server as what a listener serves.
#pragma once

#include <memory>
#include <string>

#include "common/boot/server/server.h"
#include "platform/grpc/server.h"

namespace veyra::boot {

class GrpcServed : public Served {
 public:
  explicit GrpcServed(std::shared_ptr<grpc::GrpcServer> server) : server_(std::move(server)) {}
  std::string Type() const override { return "grpc"; }
  Status Serve(const std::string& host, uint16_t port,
               const std::function<void()>& listening) override {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return server_->Serve(h + ":" + std::to_string(port), listening);
  }
  void Stop() override { server_->Stop(); }

 private:
  std::shared_ptr<grpc::GrpcServer> server_;
};

}  // namespace veyra::boot
