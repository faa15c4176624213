// The WebSocket clients of every thing.
//
// Every connection is served asynchronously on the HTTP server's event loops (a strand per
// client), so open connections cost no threads. A message for a thing is encoded once, only when
// the thing has clients, and the same frame is queued for each of them without waiting: a client
// that falls `kQueueRoom` frames behind, or whose write takes longer than `kWriteDeadline`, is
// disconnected, and the others lose nothing. The frame goes to each event loop that serves
// clients of the thing in one hand-over, and each client writes all the frames it has waiting in
// one write.
#pragma once

#include <boost/beast/websocket/rfc6455.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/duration.h"
#include "platform/http/websocket.h"

namespace veyra::module::things::websocket {

inline constexpr size_t kQueueRoom = 64;
inline constexpr Duration kWriteDeadline = std::chrono::seconds(10);

// A text frame encoded once and shared by every client that receives it.
using Prepared = std::shared_ptr<const std::string>;

// The envelope of one kind of message the server sends, cut around its "data" object.
struct Template {
  std::string prefix;
  std::string suffix;
};

inline constexpr std::string_view kPropertyStatus = "propertyStatus";
inline constexpr std::string_view kActionStatus = "actionStatus";
inline constexpr std::string_view kEvent = "event";

// "propertyStatus", "actionStatus" and "event", made once.
using Templates = std::map<std::string, Template, std::less<>>;
Templates MakeTemplates();

// One message of a client: its type, the thing of its connection and its members.
struct WoTMessage {
  std::string message_type;
  uint64_t thing_id = 0;
  nlohmann::json data = nlohmann::json::object();
};

// The message of a frame, or nothing when it is not JSON or not shaped like a message.
std::optional<WoTMessage> DecodeMessage(std::string_view text);

// What the holder of a connection may do on its thing.
struct Rights {
  bool can_write = false;
  bool can_act = false;
};

// The holder of one connection: the token it presented and what it may do on its thing now.
// The rights are asked when it connects and again whenever they may have changed; messages and
// the commands they become are checked against them as they are taken.
class Holder {
 public:
  // `generation`: the permission generation read before the rights were asked.
  Holder(std::string token, uint64_t generation, Rights rights)
      : token_(std::move(token)), generation_(generation), rights_(rights) {}

  const std::string& Token() const { return token_; }
  // The permission generation read before the rights held now were asked.
  uint64_t Generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }
  Rights Get() const {
    std::lock_guard lock(mu_);
    return rights_;
  }
  // Takes rights asked after `generation` was read, unless rights asked later are held already
  // (the re-check of all connections and a command worker may ask at the same time).
  void Set(Rights rights, uint64_t generation) {
    std::lock_guard lock(mu_);
    if (ended_ || generation < generation_) return;
    rights_ = rights;
    generation_ = generation;
  }
  // Takes every right for good: the connection ends.
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    rights_ = {};
  }

 private:
  const std::string token_;
  mutable std::mutex mu_;
  uint64_t generation_;
  Rights rights_;
  bool ended_ = false;
};

// Hands a client's message to the command workers; `taken` runs once they have taken it. False
// when they have stopped.
using Forward = std::function<bool(const std::shared_ptr<Holder>& from, WoTMessage message,
                                   std::function<void()> taken)>;

// Why the server ends a connection: the close frame's code and reason.
struct Closing {
  boost::beast::websocket::close_code code;
  std::string reason;
};

class Client;

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // The prepared frame for the templates; nothing when it could not be made.
  using PrepareFunc = std::function<std::optional<Prepared>(const Templates&)>;

  static std::shared_ptr<Hub> New(Forward forward);
  ~Hub();

  // One open connection, as the re-check of rights sees it.
  struct Open {
    std::shared_ptr<Client> client;
    uint64_t thing = 0;
    std::shared_ptr<Holder> holder;
  };

  // Calls `prepare` once when the thing has clients and queues its frame for each of them.
  void Distribute(uint64_t thing, const PrepareFunc& prepare);
  // Serves the connection until it ends; returns at once with the connection (without a client
  // once the hub is closed: the connection is closed then).
  Open Takeover(uint64_t thing, std::shared_ptr<http::WebSocketStream> ws,
                std::shared_ptr<Holder> holder);
  // Ends every client; later connections are closed as they come.
  void Close();
  // The connections open now.
  std::vector<Open> Connections() const;
  // Ends the client with a close frame of that code and reason; its holder keeps no right, so
  // that nothing it sent before is sent on.
  static void End(const Open& open, const Closing& why);
  // Ends every client of the thing so.
  void EndThing(uint64_t thing, const Closing& why);

  // The clients of the thing (of all things with 0).
  size_t Clients(uint64_t thing = 0) const;

 private:
  friend class Client;
  class Loop;
  using Group = std::vector<std::shared_ptr<Client>>;
  // The clients of one thing, each with its event loop, and the same clients by loop. A loop's
  // group is replaced whole when a client comes or goes (deliveries under way keep the one they
  // took), so that a change costs the clients of one loop, not those of the thing.
  struct Subscribers {
    std::unordered_map<std::shared_ptr<Client>, std::shared_ptr<Loop>> all;
    std::unordered_map<const Loop*, std::pair<std::shared_ptr<Loop>, std::shared_ptr<const Group>>>
        by_loop;
  };

  explicit Hub(Forward forward);
  void Remove(uint64_t thing, const std::shared_ptr<Client>& client);
  // Under the write lock.
  std::shared_ptr<Loop> LoopOf(const Client& client);
  // Under the write lock: `client`'s loop gets a new group, with it or without it.
  static void Regroup(Subscribers& subs, const std::shared_ptr<Client>& client,
                      const std::shared_ptr<Loop>& loop, bool member);

  const Templates templates_;
  const Forward forward_;
  mutable std::shared_mutex mu_;
  bool closed_ = false;
  std::unordered_map<uint64_t, Subscribers> subs_;
  // The event loops of the clients, by their I/O context. Held by the clients' groups only: the
  // server gives a loop back once no connection uses it, and another may then take its address.
  std::unordered_map<const void*, std::weak_ptr<Loop>> loops_;
};

}  // namespace veyra::module::things::websocket
