#include "common/boot/server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <set>

namespace veyra::boot {
namespace {

using namespace std::chrono_literals;

// A listener that served this long before it failed starts its count of failures anew. Longer
// than all the waits of its restarts together (362 s), so a listener that fails again soon after
// each restart still runs out of retries, while failures weeks apart never add up to stopping it.
constexpr Duration kFreshAfter = 10min;

Error SocketError(const std::string& host, uint16_t port, const char* op) {
  std::string where = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return Error::New("listen tcp " + where + ":" + std::to_string(port) + ": " + op + ": " +
                    std::strerror(errno));
}

std::mutex listening_mu;
std::multiset<uint16_t>& Listening() {
  static std::multiset<uint16_t> ports;
  return ports;
}

}  // namespace

std::vector<uint16_t> ListeningPorts() {
  std::lock_guard lock(listening_mu);
  std::set<uint16_t> distinct(Listening().begin(), Listening().end());
  return {distinct.begin(), distinct.end()};
}

Server::Server(std::string host, const Logger& logger)
    : logger_(logger), host_(std::move(host)), retry_(utils::NewRetryHandler(10, 60s, 1s)) {}

Server::~Server() {
  if (loop_.joinable()) loop_.join();
  for (auto& t : serving_) {
    if (t.joinable()) t.join();
  }
  CloseSocket();
  if (listed_) {
    std::lock_guard lock(listening_mu);
    auto it = Listening().find(port_);
    if (it != Listening().end()) Listening().erase(it);
  }
}

Result<std::unique_ptr<Server>> Server::NewServerOnPort(Interface where, uint16_t port,
                                                        const Logger& logger) {
  std::string host = "127.0.0.1";
  if (where == Interface::kAll) {
    // Dual-stack where the machine has IPv6, IPv4 everywhere else.
    int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    host = probe >= 0 ? "::" : "0.0.0.0";
    if (probe >= 0) close(probe);
  }
  std::unique_ptr<Server> server(new Server(host, logger));
  server->port_ = port;
  if (auto status = server->Listen(); !status) return Fail(status.error());
  {
    std::lock_guard lock(listening_mu);
    Listening().insert(server->port_);
    server->listed_ = true;
  }
  return server;
}

void Server::CloseSocket() {
  std::lock_guard lock(mu_);
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
}

Status Server::Listen() {
  CloseSocket();
  bool v6 = host_ == "::";
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SocketError(host_, port_, "socket"));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t len;
  if (v6) {
    int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(port_);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, host_.c_str(), &a->sin_addr);
    a->sin_port = htons(port_);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    auto err = SocketError(host_, port_, "bind");
    close(fd);
    return Fail(err);
  }
  if (listen(fd, 128) != 0) {
    auto err = SocketError(host_, port_, "listen");
    close(fd);
    return Fail(err);
  }
  if (port_ == 0) {
    len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }
  std::lock_guard lock(mu_);
  socket_ = fd;
  return Ok();
}

Status Server::SetServed(std::shared_ptr<Served> served) {
  if (running_) return Fail(kErrAlreadyRunning);
  served_ = std::move(served);
  return Ok();
}

void Server::SetRetryWaitForTesting(utils::RetryHandler::WaitFunc wait) {
  retry_.SetWaitForTesting(std::move(wait));
}

Status Server::StartUntil(const Context& ctx) {
  if (!served_) return Fail(kErrNoServicePresent);
  if (running_) return Fail(kErrAlreadyRunning);
  {
    std::lock_guard lock(mu_);
    if (loop_started_) return Fail(kErrAlreadyRunning);
    loop_started_ = true;
    loop_ = std::thread([this, ctx] { RestartLoop(ctx); });
  }
  while (!running_) {
    if (ctx.WaitFor(50ms)) break;
  }
  if (auto err = ctx.Err()) return Fail(*err);
  return Ok();
}

void Server::RestartLoop(Context ctx) {
  logger_.Debug("starting server",
                {F("port", static_cast<unsigned>(port_)), F("type", served_->Type())});
  bool first = true;
  utils::Retry retry;
  retry.Context = ctx;
  retry.FreshAfter = kFreshAfter;
  retry.Execute = [&](const Context& c) {
    auto status = Attempt(c, first);
    first = false;
    return status;
  };
  retry.PreWait = [&](uint32_t, const Error& err) {
    logger_.Error("server stopped unexpected", {F("error", err)});
  };
  retry.PreFail = [&](const Error&) {
    logger_.Error("server running out of retries. shutting down.");
  };
  // A failure is logged by the hooks above; the listener then stays closed.
  (void)retry_.Until(retry);  // its ends are logged by the retry
  logger_.Debug("server running context is done. shutting down.");
  StopServed();
  running_ = false;
  std::lock_guard lock(mu_);
  loop_done_ = true;
  loop_done_cv_.notify_all();
}

Status Server::Attempt(const Context& ctx, bool first) {
  if (!first) running_ = false;
  auto done = std::make_shared<std::promise<Status>>();
  auto ended = done->get_future();
  {
    std::lock_guard lock(mu_);
    serving_.emplace_back([this, done] {
      bool expected = false;
      if (running_ || !serving_task_.compare_exchange_strong(expected, true)) {
        done->set_value(Fail(kErrAlreadyRunning));
        return;
      }
      // The served thing binds the port itself: hand the socket over by closing it right before.
      // The listener counts as running once the served thing listens.
      Status status = Ok();
      if (socket_ < 0) status = Listen();
      if (status) {
        CloseSocket();
        status = served_->Serve(host_, port_, [this] { running_ = true; });
      }
      serving_task_ = false;
      done->set_value(std::move(status));
    });
  }
  // Wait for the first of: serving ended, or the context ended.
  for (;;) {
    if (ended.wait_for(50ms) == std::future_status::ready) break;
    if (ctx.Done()) return Ok();
  }
  Status status = ended.get();
  if (status) {
    logger_.Debug("server running routine ended without error.");
    return Ok();
  }
  return status;
}

void Server::Shutdown() {
  StopServed();
  std::unique_lock lock(mu_);
  if (!loop_started_ || std::this_thread::get_id() == loop_.get_id()) return;
  // The loop ends once its context has ended; the stop above ends an attempt in progress.
  loop_done_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return loop_done_; });
}

void Server::StopServed() {
  if (!served_) return;
  logger_.Debug("server requested to shut down", {F("type", served_->Type())});
  served_->Stop();
  logger_.Debug("server shut down", {F("type", served_->Type())});
}

}  // namespace veyra::boot
