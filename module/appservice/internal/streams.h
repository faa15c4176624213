// The gRPC services of the app service: property.PropertyUpdates (subscription streams and
// single writes) and token.Authorization (token renewal). Streams use the callback API: an open
// stream holds no thread; blocking work (the database, the authority, the commander) runs on a
// worker pool.
#pragma once

#include <cstddef>
#include <memory>

#include "common/boot/logger/logger.h"
#include "common/cmdclient/commando.h"
#include "module/appservice/internal/tokens.h"
#include "module/appservice/internal/values.h"
#include "platform/base/worker_pool.h"
#include "platform/grpc/decoded.h"
#include "platform/grpc/stream_sender.h"
#include "property/property.grpc.pb.h"
#include "token/authorization.grpc.pb.h"

namespace veyra::module::appservice {

// Messages a stream holds for its client at most; a stream that falls further behind is ended.
inline constexpr size_t kStreamQueueLimit = 1000;

struct ServerDeps {
  boot::Logger logger;
  std::shared_ptr<TokenStore> store;
  std::shared_ptr<PropertyDatabase> db;
  std::shared_ptr<Cache> cache;
  std::shared_ptr<EventHandler> handler;
  std::shared_ptr<Commissioner> comm;
  cmdclient::SendCommandFunc send_command;
  std::shared_ptr<WorkerPool> pool;
  size_t queue_limit = kStreamQueueLimit;
};

// The groups of streams whose writes start side by side, each on a sender thread of its own.
inline constexpr size_t kWriteGroups = 4;

// Streams write the wire form of their messages: an update is encoded once for all its streams.
// The stream sender starts their writes away from the thread that hands the messages over.
class PropertyServer : public grpc::DecodingService<::property::PropertyUpdates::CallbackService> {
 public:
  explicit PropertyServer(ServerDeps deps);
  ~PropertyServer() override;

  // The ReceiveUpdates stream.
  ::grpc::ServerWriteReactor<::grpc::ByteBuffer>* UpdateStream(
      ::grpc::CallbackServerContext* ctx, const ::property::SubscribeRequest* request);
  ::grpc::ServerUnaryReactor* SendUpdate(::grpc::CallbackServerContext* ctx,
                                         const ::property::Update* request,
                                         ::property::StatusMessage* response) override;

 private:
  ServerDeps deps_;
  grpc::StreamSender sender_;
};

class TokenService : public grpc::DecodingService<::token::Authorization::CallbackService> {
 public:
  TokenService(std::shared_ptr<TokenStore> store, boot::Logger logger)
      : DecodingService("token.Authorization"),
        store_(std::move(store)),
        logger_(std::move(logger)) {
    Unary("SendToken", &TokenService::SendToken);
  }
  ::grpc::ServerUnaryReactor* SendToken(::grpc::CallbackServerContext* ctx,
                                        const ::token::Token* request,
                                        ::api::Ack* response) override;

 private:
  std::shared_ptr<TokenStore> store_;
  boot::Logger logger_;
};

}  // namespace veyra::module::appservice
