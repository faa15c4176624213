// A listener: one TCP port that serves an HTTP router or a gRPC server, restarts after
// unexpected ends with growing waits (gives up after 11 failures in a row, a failure after a long
// run counting as the first again), and shuts down when told to or when its context ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/boot/logger/logger.h"
#include "common/utils/retry.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/context/context.h"

namespace veyra::boot {

inline const Error kErrAlreadyRunning = Error::New("server already serving");
inline const Error kErrNoServicePresent = Error::New("nothing to serve");

// What a listener serves.
class Served {
 public:
  virtual ~Served() = default;
  // Names the kind of served thing in the logs.
  virtual std::string Type() const = 0;
  // Binds host:port and serves until `Stop`; an error for any other end. `listening` runs once the
  // port is bound, so connections from then on are taken.
  virtual Status Serve(const std::string& host, uint16_t port,
                       const std::function<void()>& listening) = 0;
  // Ends serving: gracefully within the served thing's own limit for HTTP, at once for gRPC.
  // May run twice at the same time.
  virtual void Stop() = 0;
};

// Where a listener listens.
enum class Interface {
  kAll,       // every address (IPv6 and IPv4 where the machine has both)
  kLoopback,  // 127.0.0.1 only
};

// The ports of the listeners of this process that exist now (made and not yet destroyed), in
// ascending order; what must never be reached from inside, such as by a web hook.
std::vector<uint16_t> ListeningPorts();

class Server {
 public:
  // Makes the listener and opens its socket, so a busy port shows here; port 0 lets the system
  // choose, and that port is kept across restarts.
  static Result<std::unique_ptr<Server>> NewServerOnPort(Interface where, uint16_t port,
                                                         const Logger& logger);
  ~Server();

  uint16_t Port() const { return port_; }
  const std::string& Host() const { return host_; }

  // Fails with "server already serving" while running.
  Status SetServed(std::shared_ptr<Served> served);
  // Starts the restart loop and returns once serving, or with the context's error when it ended
  // first.
  Status StartUntil(const Context& ctx);
  // Stops what is served and, when called from outside the listener, waits until its restart
  // loop has ended, so nothing of the listener runs or logs after the call.
  void Shutdown();

  // Replaces the waits between attempts; for tests.
  void SetRetryWaitForTesting(utils::RetryHandler::WaitFunc wait);

 private:
  Server(std::string host, const Logger& logger);
  Status Listen();
  void CloseSocket();
  void RestartLoop(Context ctx);
  void StopServed();
  Status Attempt(const Context& ctx, bool first);

  Logger logger_;
  std::string host_;
  uint16_t port_ = 0;
  // Whether `port_` is among the ListeningPorts.
  bool listed_ = false;
  int socket_ = -1;
  std::shared_ptr<Served> served_;
  utils::RetryHandler retry_;
  // Set while an attempt serves: the listener is open and taking connections.
  std::atomic<bool> running_ = false;
  // Set while a serving task runs, so two attempts never serve at once.
  std::atomic<bool> serving_task_ = false;

  std::mutex mu_;
  std::condition_variable loop_done_cv_;
  bool loop_started_ = false;
  bool loop_done_ = false;
  std::thread loop_;
  std::vector<std::thread> serving_;
};

}  // namespace veyra::boot
