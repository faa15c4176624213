// The scripting service (scripting.Scripting): how running scripts create, find, read, write and
// follow the things of their tenant. Every call carries the script's "id" and "secret" as
// metadata. Creations, writes and action requests are commands to the commander (sender
// "workflow"); reads come from the module's thing repository, discoveries from the database.
//
// A Produce answers once the module's event delivery has applied the last event of each of its
// commands to the repository (`Applied`), so the answer holds the whole thing.
//
// Calls use the callback API: the blocking part of a call (the engine's check, the database, the
// commander) runs on the service's worker pool and an open stream holds no thread. A new value of
// a property is encoded once and queued on each of the property's streams, which one sender
// thread writes (platform/grpc/stream_sender.h), so the module's event delivery never waits for a
// script nor writes to a socket; a stream whose client has not taken a value for `send_limit` is
// ended (CANCELLED) and removed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/boot/logger/logger.h"
#include "common/cmdclient/commando.h"
#include "common/model/repository.h"
#include "event/event.pb.h"
#include "module/workflow/internal/store/store.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/grpc/decoded.h"
#include "scripting/scripting.grpc.pb.h"

namespace veyra::module::workflow::tunnel {

inline const Error kErrNoMetadata = Error::New("no authorization information provided");
inline const Error kErrParseId = Error::New("cannot parse id");
inline const Error kErrParseSecret = Error::New("cannot parse secret");
inline const Error kErrParseProperties = Error::New("cannot parse properties");
inline const Error kErrParsePropertyDescription = Error::New("cannot parse property description");
// A request without a value that its operation needs (an action request without its id, a
// written property without a value).
inline const Error kErrIncompleteRequest = Error::New("request lacks a required value");
inline const Error kErrSendTimeout = Error::New("subscriber did not take a value in time");

// Success when `secret` is the current secret of the script `id`.
using WorkflowAuthorizer = std::function<Status(uint64_t id, const std::string& secret)>;

struct ServiceDeps {
  boot::Logger logger;
  cmdclient::SendCommandFunc send_command;
  std::shared_ptr<model::Repository> repo;
  WorkflowAuthorizer authorizer;
  std::shared_ptr<store::ScriptingDatabase> db;
  // How long a subscription stream may leave a value untaken before it is ended.
  Duration send_limit = std::chrono::seconds(5);
  // Values a subscription stream holds at most; a stream that falls further behind is ended.
  size_t queue_limit = 100000;
  // The longest a call waits for the commander, and a Produce for the events of its commands.
  Duration call_limit = std::chrono::minutes(1);
};

// Parses a decimal number of at most `bits` bits, as the metadata id (32) and thing ids (64) are
// given: "strconv.ParseUint: parsing "<text>": invalid syntax" or "... value out of range".
Result<uint64_t> ParseUint(std::string_view text, int bits);

class ScriptingServer : public grpc::DecodingService<::scripting::Scripting::CallbackService> {
 public:
  explicit ScriptingServer(ServiceDeps deps);
  ~ScriptingServer() override;

  ::grpc::ServerUnaryReactor* Produce(::grpc::CallbackServerContext* ctx,
                                      const ::google::protobuf::Struct* request,
                                      ::google::protobuf::Struct* response) override;
  ::grpc::ServerWriteReactor<::google::protobuf::Struct>* Discover(
      ::grpc::CallbackServerContext* ctx, const ::google::protobuf::Struct* request) override;
  // The SubscribeProperty stream: its messages are google.protobuf.Value, written as bytes so
  // that a value is encoded once for all its streams.
  ::grpc::ServerWriteReactor<::grpc::ByteBuffer>* PropertyStream(::grpc::CallbackServerContext* ctx,
                                                                 const ::scripting::ID* request);
  ::grpc::ServerUnaryReactor* Read(::grpc::CallbackServerContext* ctx,
                                   const ::scripting::ReadRequest* request,
                                   ::google::protobuf::Struct* response) override;
  ::grpc::ServerUnaryReactor* Write(::grpc::CallbackServerContext* ctx,
                                    const ::scripting::WriteRequest* request,
                                    ::scripting::Void* response) override;
  ::grpc::ServerUnaryReactor* InvokeAction(::grpc::CallbackServerContext* ctx,
                                           const ::scripting::ActionRequest* request,
                                           ::google::protobuf::Value* response) override;

  // Sends the new value of a PropertyUpdated event to every subscription of its property; never
  // waits for a stream. Called on the module's event delivery thread.
  void PropertyUpdate(const ::event::Event& e);
  // Completes the Produce calls that wait for this event: to be called for every thing event once
  // the repository has applied it, on the module's event delivery thread.
  void Applied(const ::event::Event& e);
  // Ends the waits of running calls, the worker pool and the watch over the streams; open streams
  // end with the gRPC server.
  void Stop();

  // Open subscription streams (for tests).
  size_t Subscriptions() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace veyra::module::workflow::tunnel
