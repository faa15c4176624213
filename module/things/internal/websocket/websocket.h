// The live WebSocket of one thing, on the route that reads the thing.
//
// A GET of a thing that asks for a WebSocket (behind the READ guard of the route) becomes a
// connection that receives the thing's new property values ("propertyStatus"), the changes of
// its action items ("actionStatus") and the events it raises ("event"), and may send
// "setProperty" and "requestAction" messages while its holder has WRITE or ACTIONS on the thing.
// The projection's repository calls `Handle` after each applied event; client messages become
// commands, one member at a time, sent by a few command workers that take the connections in
// turn, so that one connection's long message does not hold up another's.
//
// The rights are asked when a connection opens and again, for every connection, whenever the
// permission generation moves (a change of this process that may decide them) and at least
// every `recheck_interval` (changes of other processes). A client message is sent on only with
// rights asked after the last move of the generation before it is taken: one that comes right
// after the answer to a change of rights is judged by the rights that change left. A connection
// whose holder lost READ, or whose token is refused, is closed with 1008 (policy violation) and a
// reason; one that lost WRITE or ACTIONS stays, and its messages that need them are dropped as they
// are for a holder who never had them. The connections of a deleted thing are closed with 1001
// (going away).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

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
    // The permission generation (common/database/models/identity_writes.h); when it moves, the
    // rights of every connection are asked again. Null: only the interval below.
    std::function<uint64_t()> generation;
    // The rights of every connection are asked again at least this often.
    Duration recheck_interval = std::chrono::minutes(1);
    // Whether the projection holds the thing; a connection that opens as its thing is deleted
    // is closed. Null: every thing counts as held.
    std::function<bool(uint64_t)> exists;
  };

  // The reasons of the close frames that end a connection for its holder's rights or its thing.
  static constexpr std::string_view kReadRevoked = "read access revoked";
  static constexpr std::string_view kTokenRefused = "token refused";
  static constexpr std::string_view kThingDeleted = "thing deleted";
  // How many command workers send the commands of the connections.
  static constexpr size_t kCommandWorkers = 4;

  // Starts the command workers, the sweeper of read cycles and the re-check of rights; they end
  // with `ctx` or `Stop`.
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
  // The permission generation that the last completed re-check of every connection's rights
  // read before it asked (for tests: a change of rights has been applied once this reaches the
  // generation the change left behind).
  uint64_t Rechecked() const { return rechecked_.load(); }

 private:
  Websocket(std::pair<Context, CancelFunc> scope, Deps deps);
  // Stops taking client messages and ends every client; the tasks then end.
  void Shutdown();
  void Upgrade(http::Request& req, http::Response& res);
  // Serves an upgraded connection on the hub, unless its thing went meanwhile.
  void Takeover(uint64_t thing, std::shared_ptr<http::WebSocketStream> ws,
                std::shared_ptr<Holder> holder);
  bool Forward(const std::shared_ptr<Holder>& from, WoTMessage message,
               std::function<void()> taken);
  void SendCommands();
  void SweepCycles();
  // The task that asks the rights of every connection again when they may have changed.
  void Recheck();
  // Asks them once, after `generation` was read; false when the authority failed for some (they
  // are asked again soon).
  bool RecheckAll(uint64_t generation);
  // The holder's rights on its thing, asked again first when they were asked before the
  // permission generation last moved.
  Rights CurrentRights(Holder& holder, uint64_t thing);
  // What the token's holder may do on each of `things` on which it has READ; the others are
  // missing.
  Result<std::unordered_map<uint64_t, Rights>> RightsOn(const std::string& token,
                                                        const std::vector<uint64_t>& things);
  // The permission generation now; 0 without one.
  uint64_t Generation() const { return deps_.generation ? deps_.generation() : 0; }
  // The things among `things` on which the token's holder has the privilege.
  Result<std::unordered_set<uint64_t>> Allowed(const std::string& token,
                                               ::authorization::Privilege privilege,
                                               const std::vector<uint64_t>& things);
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
  // The messages of one connection that the workers have taken: the one whose members are sent
  // now, one member at a time, and the next one, taken once the current one is done. A lane is
  // in `ready_` at most once, so that its members go out in order.
  struct Lane {
    std::shared_ptr<Holder> holder;
    WoTMessage current;
    ::cmd::CommandType type = ::cmd::UnknownType;
    nlohmann::json::iterator next;
    std::optional<Pending> waiting;
  };
  static void Begin(Lane& lane, WoTMessage message);
  // Sends one member of a lane's message as a command, when the holder may still do so.
  void SendMember(const Lane& lane, const std::string& name, const nlohmann::json& value);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::unordered_map<const Holder*, std::shared_ptr<Lane>> lanes_;
  std::deque<std::shared_ptr<Lane>> ready_;
  // A connection opened with rights asked before the generation last moved.
  bool stale_ = false;
  std::condition_variable recheck_cv_;
  std::atomic<uint64_t> rechecked_{0};

  std::vector<std::thread> commands_;
  std::thread sweeper_;
  std::thread rechecker_;
};

}  // namespace veyra::module::things::websocket
