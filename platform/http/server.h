// The HTTP/1.1 server.
//
// Connections are spread over event loops (runner_pool.h); a request is read, handled and
// answered on the thread of its loop that read it, with no hand-over to another thread. Handlers
// may block for a minute waiting for another service: a loop whose threads are all held by
// handlers gets another thread, so hundreds of such requests still leave room for a plain GET.
// Beyond `max_handlers` running at once, requests wait for a handler to return without holding a
// thread, and are answered 503 only when none returned within `handler_wait`. Connections are
// kept alive as the client asks. README.md describes a connection's states.
//
// Limits: the request head (`header_limit`, 431 when exceeded) and the body (`body_limit`, 413);
// time limits for reading a request and for an idle kept-alive connection. A body larger than
// `kSmallBody` (or of unknown length) is read only once `admit` has let its head in; a large form
// goes to a temporary file, and every body in memory counts against `body_budget` (503 with
// "Retry-After" beyond it, unless the address that holds the most gives room). A request that
// `admit` let in without a login (`Request::Authenticated`) takes `kSmallBody` at most.
// Connections of every kind (HTTP, WebSockets taken over, connections handed over to another
// server) hold at most `max_connections` descriptors. Room at the cap is shared by client address
// in fair shares and comes from the addresses that hold more than theirs: first the connection
// that has held an unfinished request the longest (a request's head or body not all read, a
// connection handed over that has not sent its first frame), then the quietest of those that
// completed their requests and wait for the next or are no longer read here; the new connection
// is served once the ones closed for it are gone (connection_policy.h).
//
// `Shutdown` stops accepting, closes idle connections, lets requests in progress finish and then
// closes their connections; when its time limit is reached it closes everything at once (`Close`)
// and ends the contexts of the requests still running. Both may be called more than once and
// from several threads at the same time. The destructor closes and joins every thread; handlers
// still running are waited for (their contexts have ended).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/input_limits.h"
#include "platform/context/context.h"
#include "platform/http/handler.h"

namespace veyra::http {

// What `Serve` returns after `Shutdown` or `Close`.
inline const veyra::Error kErrServerClosed = veyra::Error::New("http: Server closed");

// A body up to this size is read before its request is let in (`ServerOptions::admit`).
inline constexpr uint64_t kSmallBody = uint64_t{64} << 10;

struct ServerOptions {
  // Event loops, each with a thread of its own; a connection gets a loop of its own while there
  // are fewer (see runner_pool.h).
  size_t max_loops = 64;
  // Handlers running at once, each on a thread (they may block).
  size_t max_handlers = 1024;
  // How long a request waits for a running handler to return when `max_handlers` run.
  Duration handler_wait = std::chrono::seconds(10);
  // How long a thread added for blocking handlers stays once its loop does not need it.
  Duration spare_timeout = std::chrono::seconds(5);
  // The request line and headers together.
  uint32_t header_limit = 1 << 20;
  // A body is carried on as one gRPC message at most that large.
  uint64_t body_limit = kMaxMessageSize;
  // A body limit per request, chosen from its method and target once the head is read (uploads
  // may need more than the rest); unset: `body_limit` for all.
  std::function<uint64_t(std::string_view method, std::string_view target)> body_limit_for;
  // Writes the answer to a request whose body passes its limit, from its method and target,
  // into `res` and returns true; unset or false: a plain "413 Request Entity Too Large". The
  // connection closes after either. Runs on the connection's thread: it must not wait.
  std::function<bool(std::string_view method, std::string_view target, Response& res)> too_large;
  // Lets a request's head in before its body is read, when the body may be larger than
  // `kSmallBody`: true to read the body, else `res` holds the answer (the connection then closes
  // without reading the body). Runs as a handler does. Unset: every body is read.
  std::function<bool(Request& head, Response& res)> admit;
  // The bytes of request bodies held in memory at once, over all connections; a body that would
  // exceed it is answered 503 with "Retry-After".
  uint64_t body_budget = uint64_t{128} << 20;
  // A form ("multipart/form-data") larger than this, or chunked where its route allows more, goes
  // to a file without a name in `temp_dir` (empty: the system's temporary directory) instead of
  // memory; its handler reads it with `Request::ReadBody`.
  uint64_t file_forms_above = uint64_t{1} << 20;
  std::string temp_dir;
  // From the first byte of a request to its last; zero for no limit.
  Duration read_timeout{0};
  // How long a kept-alive connection may wait for its next request; zero for no limit.
  Duration idle_timeout{0};
  // A WebSocket taken over that sends nothing for half of this is pinged, and closed when it
  // still sent nothing at the end of it; zero for no limit. Owners that read the socket
  // themselves find it in the stream's timeout option (`idle_timeout`).
  Duration websocket_idle{0};
  // The descriptors of open connections, WebSockets taken over (one each) and connections handed
  // over (two each: theirs and one the server keeps) included; zero: three quarters of the
  // process's descriptor limit, less room for the event loops.
  size_t max_connections = 0;
  // WebSockets open at once from one client address and of one user (`WebSocketOptions::user`);
  // a handshake beyond either is answered 429. Zero: no limit.
  size_t websockets_per_address = 0;
  size_t websockets_per_user = 0;
};

// Where `Server::Serve` sends the connections of a listener that another server serves (gRPC):
// they count against the cap as any other and make room in the same way.
struct HandOver {
  // Takes a descriptor of an accepted connection as its own (the server keeps another to watch
  // the connection: it sees the other closed, and shuts the connection down to make room).
  std::function<void(int fd)> take;
  // A connection that has not sent `handshake_bytes` within this is shut down; zero: no limit.
  // Until it has sent them, it holds an unfinished request (connection_policy.h).
  Duration handshake_timeout{0};
  uint64_t handshake_bytes = 0;
  // Accepting ends when this ends (and when the server shuts down).
  Context until = Context::Background();
};

// A listening TCP socket, opened before anything is served so that its port is known.
class Listener {
 public:
  // `address` empty: every interface (IPv6 and IPv4 where possible). Port 0: the system chooses.
  static Result<Listener> Open(std::string_view address, uint16_t port);

  Listener() = default;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  uint16_t Port() const { return port_; }
  bool IsOpen() const { return fd_ >= 0; }
  void Close();
  // Hands the socket over; the listener no longer owns it.
  int Release();
  bool IsV6() const { return v6_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  bool v6_ = false;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on `listener` until the server is shut down (then kErrServerClosed) or accepting
  // fails for good (that failure). After a failure it may be called again with a new listener.
  Status Serve(Listener listener);
  // Accepts on `listener` and hands each connection over, counted against the cap.
  Status Serve(Listener listener, HandOver hand_over);

  // Graceful stop within `limit`, then `Close`. Returns kErrDeadlineExceeded when connections
  // had to be cut.
  Status Shutdown(Duration limit);
  // Closes the listeners and every connection at once.
  void Close();

  // Connections currently open (not counting WebSockets taken over).
  size_t Connections() const;
  // WebSockets taken over whose owners still hold them.
  size_t WebSockets() const;
  // Connections handed over whose other server still holds them.
  size_t HandedOver() const;
  // The bytes of request bodies counted against `body_budget` now.
  uint64_t BodyBytes() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace veyra::http
