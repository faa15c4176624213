// The live WebSocket of one thing, on the route that reads the thing.
//
// A GET of a thing that asks for a WebSocket (behind the READ guard of the route) becomes a
// connection that receives the thing's new property values ("propertyStatus"), the changes of
// its action items ("actionStatus") and the events it raises ("event"), and may send
// "setProperty" and "requestAction" messages when its holder has WRITE or ACTIONS on the thing,
// asked once when it connects. The projection's repository calls `Handle` after each applied
// event; client messages become commands, sent one at a time by the command task.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/authorization/authorize.h"
#include "common/boot/logger/logger.h"
#include "common/cmdclient/commando.h"
#include "common/event/event.h"
#include "common/model/wot/thing.h"
#include "module/things/internal/websocket/hub.h"
#include "module/things/internal/websocket/read_cycles.h"
#include "platform/base/duration.h"
#include "platform/context/context.h"
#include "platform/http/handler.h"

namespace veyra::module::things::websocket {

class Websocket : public std::enable_shared_from_this<Websocket> {
 public:
  struct Deps {
    boot::Logger logger;
    cmdclient::SendCommandFunc send;
    // Bound to the scope THINGS.
    authorization::Authorize auth;
    Duration handshake_timeout = std::chrono::seconds(5);
    // Bounds the wait for the commander's answer to each command of a client.
    Duration command_timeout = std::chrono::minutes(1);
    ReadCycles::Options cycles{};
  };

  // Starts the command task and the sweeper of read cycles; both end with `ctx` or `Stop`.
  static std::shared_ptr<Websocket> New(const Context& ctx, Deps deps);
  ~Websocket();

  // Takes a WebSocket upgrade over; any other request goes on to `next`.
  http::Middleware Middleware();

  // The projection's hook: the messages that an applied event makes for the thing's clients.
  void Handle(const event::Event& e, const model::wot::Thing& thing);

  // Ends every client and joins the tasks; later connections are closed as they come.
  void Stop();

  Hub& Clients() { return *hub_; }
  ReadCycles& Cycles() { return cycles_; }

 private:
  Websocket(std::pair<Context, CancelFunc> scope, Deps deps);
  // Stops taking client messages and ends every client; the tasks then end.
  void Shutdown();
  void Upgrade(http::Request& req, http::Response& res);
  bool Forward(WoTMessage message, std::function<void()> taken);
  void SendCommands();
  void SweepCycles();
  void PropertyStatus(uint64_t thing, const Values& values);
  // The data object of a message, made only when the thing has clients.
  using DataFunc = std::function<Result<nlohmann::json>()>;
  void Send(uint64_t thing, std::string_view type, const DataFunc& make_data);

  const Deps deps_;
  std::shared_ptr<Hub> hub_;
  ReadCycles cycles_;
  Context ctx_;
  CancelFunc cancel_;

  struct Pending {
    WoTMessage message;
    std::function<void()> taken;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<Pending> pending_;

  std::thread commands_;
  std::thread sweeper_;
};

}  // namespace veyra::module::things::websocket
