// The agency.AgentControl service on the external gRPC port. Controllers identify themselves by
// the metadata of their command stream (registering on first contact with a one-time token),
// upload agents' logs and report agents' states. The protocol has no controller secret: state
// reports and log uploads are taken only for agents whose controller is connected, from the
// address of that controller's stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "agency/agency.grpc.pb.h"
#include "common/boot/logger/logger.h"
#include "module/agency/internal/agency/repository.h"
#include "module/agency/internal/controller/connected.h"
#include "module/agency/internal/events/publisher.h"
#include "platform/base/worker_pool.h"
#include "platform/grpc/decoded.h"

namespace veyra::module::agency::control {

// The host part of a gRPC peer text ("ipv4:127.0.0.1:5000" gives "127.0.0.1").
std::string PeerHost(const std::string& peer);

class Server final : public grpc::DecodingService<::agency::AgentControl::CallbackService> {
 public:
  struct Deps {
    boot::Logger logger;
    std::shared_ptr<agency::Repository> repository;
    std::shared_ptr<events::Publisher> publisher;
    controller::Settings settings;
    controller::MetadataFunc metadata;
    // The largest log a controller may announce.
    int64_t log_limit = 64 << 20;
  };
  explicit Server(Deps deps);
  ~Server() override { Close(); }

  // The ReceiveControlCommand stream and the SendAgentLogs upload.
  ::grpc::ServerBidiReactor<grpc::Decoded<::agency::ControlResponse>, ::agency::ControlCommand>*
  CommandStream(::grpc::CallbackServerContext* ctx);
  ::grpc::ServerReadReactor<grpc::Decoded<::agency::Logs>>* LogsUpload(
      ::grpc::CallbackServerContext* ctx, api::Ack* response);
  ::grpc::ServerUnaryReactor* SendAgentState(::grpc::CallbackServerContext* ctx,
                                             const ::agency::ControlResponse* request,
                                             api::Ack* response) override;

  // Waits for the catch-up work of reconnected controllers.
  void Close();

  // The connected controller whose stream comes from `peer`; kErrControllerNotFound otherwise.
  Result<std::shared_ptr<controller::Controller>> Connected(const std::string& id,
                                                            const std::string& peer) const;
  const Deps& deps() const { return deps_; }

  // Log uploads together hold at most this many times the largest log.
  static constexpr int64_t kLogUploadsTogether = 4;
  // Counts an upload's announced length against that bound; false when it would pass it.
  bool ReserveLogMemory(int64_t bytes);
  void ReleaseLogMemory(int64_t bytes);

 private:
  // The controller's description, or the status that refuses it.
  std::variant<controller::Metadata, ::grpc::Status> ExtractMetadata(
      const ::grpc::CallbackServerContext& ctx);
  // Installs again the agents of the controller that count as installed and starts again those
  // that count as running.
  void CheckReconnection(const controller::Metadata& md,
                         const std::shared_ptr<controller::Controller>& ctl);
  void RunTask(std::function<void()> fn);

  Deps deps_;
  std::atomic<int64_t> log_memory_{0};
  // Catching-up work of reconnecting controllers, off the gRPC threads.
  WorkerPool tasks_{{.min_threads = 0, .max_threads = 64}};
};

}  // namespace veyra::module::agency::control
