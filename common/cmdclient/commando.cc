/*
 * Sends commands either straight to a commander held in a process-wide slot or over one cached
 * gRPC stub. On the gRPC route, QueryUrl stores the address found and Connect then reads it, dials
 * and swaps in the new channel and stub. Callers take a shared copy of the stub under the lock and
 * make the call without it, so a swap or a close does not pull the connection from under a running
 * call.
 */
#include "common/cmdclient/commando.h"

#include <grpcpp/grpcpp.h>

#include <mutex>
#include <shared_mutex>
#include <string>

#include "cmd/command.grpc.pb.h"
#include "common/boot/registry/secret.h"
#include "common/utils/single_flight.h"
#include "platform/base/in_process_slot.h"
#include "platform/base/input_limits.h"
#include "platform/grpc/decoded.h"
#include "platform/grpc/server.h"

namespace veyra::cmdclient {
namespace {

using boot::F;
using Stub = ::cmd::Commander::Stub;

InProcessSlot<Commando>& Slot() {
  static InProcessSlot<Commando> slot;
  return slot;
}

class CommandoImpl final : public Commando, public std::enable_shared_from_this<CommandoImpl> {
 public:
  CommandoImpl(boot::ServiceQuery query, const Context& ctx, boot::Logger root, Duration limit)
      : query_(std::move(query)), ctx_(ctx), logger_(std::move(root)), limit_(limit) {}

  ~CommandoImpl() override { ctx_.RemoveOnDone(on_done_); }

  Result<::cmd::Response> SendCommand(const Context& ctx, const ::cmd::Command& command) override {
    // Checked before the route is chosen, so both routes refuse the same sizes; exactly
    // kMaxMessageSize still passes.
    if (command.ByteSizeLong() > kMaxMessageSize) return Fail(kErrTooLarge);
    if (std::shared_ptr<Commando> local = Slot().Get()) {
      return local->SendCommand(ctx, command);
    }
    std::shared_ptr<Stub> stub = Current();
    if (!stub) {
      // A look-up that finds nothing new may still find the connection that a concurrent first
      // call has just made.
      (void)Init(true);  // Current() tells
      stub = Current();
      if (!stub) return Fail(kErrInitialisingFailed);
      ArmClose();
    }
    auto first = Call(*stub, ctx, command);
    // Only Unavailable leads to a second attempt. An unchanged address makes Init(false) return
    // false, and the caller then gets the first error.
    if (first || !first.error().SameAs(kErrUnavailable)) return first;
    if (!Init(false)) return first;
    stub = Current();
    // The stub can be gone again here if the client's context ended after the dial.
    if (!stub) return first;
    return Call(*stub, ctx, command);
  }

 private:
  std::shared_ptr<Stub> Current() {
    std::shared_lock lock(mu_);
    return client_;
  }

  // Look-up, then dial. Without a stub an unchanged address is dialled again, so that a client
  // whose connection was closed or never came up can recover.
  bool Init(bool without_stub) {
    bool found = single_.Do("query", [&] { return QueryUrl(without_stub); });
    if (!found) return false;
    return single_.Do("dial", [&] { return Connect(); });
  }

  bool QueryUrl(bool accept_same) {
    logger_.Debug("query command client url");
    auto url = query_.RunFor(limit_);
    if (!url) {
      logger_.Debug("no command client url found", {F("error", url.error())});
      return false;
    }
    std::unique_lock lock(mu_);
    // A different address is always accepted. The same one is accepted only when asked for and no
    // stub exists: after a close, Init(true) dials the known address again, while Init(false)
    // after Unavailable stops here.
    if (*url == url_ && !(accept_same && !client_)) {
      logger_.Debug("couldn't find new command client url", {F("url", *url)});
      return false;
    }
    url_ = *url;
    logger_.Debug("new command client url found", {F("url", *url)});
    return true;
  }

  bool Connect() {
    std::string url;
    {
      // The address is copied so that the dial runs without the lock and Current() is not held up
      // by it.
      std::shared_lock lock(mu_);
      url = url_;
    }
    auto channel = grpc::Dial(url);
    if (!channel) {
      logger_.Debug("grpc connection to commander failed", {F("error", std::string("no channel"))});
      return false;
    }
    auto stub = std::make_shared<Stub>(channel);
    // The replaced channel closes when the last call on it ends.
    std::unique_lock lock(mu_);
    con_ = std::move(channel);
    client_ = std::move(stub);
    return true;
  }

  void ArmClose() {
    std::call_once(close_once_, [this] {
      // A weak pointer keeps the hook from prolonging the client's life; if the client is gone,
      // the hook does nothing.
      std::weak_ptr<CommandoImpl> self = weak_from_this();
      on_done_ = ctx_.OnDone([self] {
        if (auto me = self.lock()) {
          std::unique_lock lock(me->mu_);
          me->client_.reset();
          me->con_.reset();
        }
      });
    });
  }

  Result<::cmd::Response> Call(Stub& stub, const Context& ctx, const ::cmd::Command& command) {
    ::grpc::ClientContext call;
    call.AddMetadata(grpc::kSecretKey, boot::InternalSecret());
    if (auto deadline = ctx.Deadline()) {
      // The context's deadline is on another clock, so the time left is carried over: with 3 s
      // left, gRPC gets the system time plus 3 s.
      call.set_deadline(std::chrono::system_clock::now() + (*deadline - Context::Clock::now()));
    }
    uint64_t cancel = ctx.OnDone([&call] { call.TryCancel(); });
    ::cmd::Response response;
    ::grpc::Status status = stub.SendCommandRequest(&call, command, &response);
    // The hook refers to the local `call`, so it must not stay registered past this function.
    ctx.RemoveOnDone(cancel);
    if (status.ok()) return response;
    // Kept apart because SendCommand decides on a repeat by this error; a cancelled or expired
    // call falls through to kErrCallFailed and is not repeated.
    if (status.error_code() == ::grpc::StatusCode::UNAVAILABLE) {
      return Fail(Error::WithText(kErrUnavailable, status.error_message()));
    }
    return Fail(Error::WithText(kErrCallFailed, status.error_message()));
  }

  boot::ServiceQuery query_;
  Context ctx_;
  boot::Logger logger_;
  // Bounds each address look-up, not the call itself.
  Duration limit_;
  utils::SingleFlight<bool> single_;
  // Guards con_, client_ and url_.
  std::shared_mutex mu_;
  std::shared_ptr<::grpc::Channel> con_;
  std::shared_ptr<Stub> client_;
  std::string url_;
  std::once_flag close_once_;
  uint64_t on_done_ = 0;
};

}  // namespace

void SetInProcessCommander(std::shared_ptr<Commando> commander) {
  Slot().Set(std::move(commander));
}

void ClearInProcessCommander(const Commando* commander) { Slot().Clear(commander); }

SendCommandFunc SendCommandOf(std::shared_ptr<Commando> commando) {
  // The function shares ownership, so the client lives as long as any copy of it.
  return [commando](const Context& ctx, const ::cmd::Command& command) {
    return commando->SendCommand(ctx, command);
  };
}

std::shared_ptr<Commando> NewCommando(boot::ServiceQuery query, const Context& ctx,
                                      boot::Logger root, Duration lookup_limit) {
  // Must be owned by a shared_ptr, or weak_from_this() in ArmClose would yield an empty pointer.
  return std::make_shared<CommandoImpl>(std::move(query), ctx, std::move(root), lookup_limit);
}

}  // namespace veyra::cmdclient
