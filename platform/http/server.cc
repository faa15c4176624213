#include "platform/http/server.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <cerrno>
#include <iterator>
#include <thread>

#include "platform/base/log.h"
#include "platform/http/peer_activity.h"
#include "platform/http/session.h"

namespace veyra::http {

namespace {

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// How long a connection accepted at the cap waits for the one closed to make room for it, and how
// many wait at once before accepting waits for one of them.
constexpr Duration kRoomWait = std::chrono::seconds(1);
constexpr size_t kMaxWaiting = 16;
// How long what the kernel said of an adopted connection's peer is taken as still true. At the cap
// every new connection looks for room; asking about every WebSocket each time would take most of
// the accepting thread's time.
constexpr Duration kPeerInfoAge = std::chrono::milliseconds(20);
// How often, at the cap, every connection handed over is looked at for whether the other server
// let it go (one system call each), beside the sweeper's look.
constexpr Duration kForgetAllEvery = std::chrono::milliseconds(5);
// How many connections that already wait on the listening socket are taken one after the other
// before accepting lets other work of its loop run.
constexpr size_t kAcceptBatch = 32;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listener

Result<Listener> Listener::Open(std::string_view address, uint16_t port) {
  net::io_context io;
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  std::string shown = std::string(address) + ":" + std::to_string(port);
  auto fail = [&](std::string_view op) {
    return Fail("listen tcp " + shown + ": " + std::string(op) + ": " + LowerFirst(ec.message()));
  };
  auto open = [&](const tcp::endpoint& ep, bool dual) -> bool {
    acceptor.open(ep.protocol(), ec);
    if (ec) return false;
    // Asio opens sockets without close-on-exec: no child process may inherit the listener.
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (dual) acceptor.set_option(net::ip::v6_only(false), ec);
    ec.clear();
    acceptor.bind(ep, ec);
    if (ec) return false;
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    return !ec;
  };
  bool ok = false;
  if (address.empty()) {
    ok = open(tcp::endpoint(tcp::v6(), port), true);
    if (!ok && acceptor.is_open() == false) {
      // No IPv6 on this host: every IPv4 interface.
      ok = open(tcp::endpoint(tcp::v4(), port), false);
    }
  } else {
    auto addr = net::ip::make_address(std::string(address), ec);
    if (ec) return Fail("listen tcp " + shown + ": invalid address");
    ok = open(tcp::endpoint(addr, port), false);
  }
  if (!ok) return fail("bind");
  Listener out;
  out.port_ = acceptor.local_endpoint(ec).port();
  out.v6_ = acceptor.local_endpoint(ec).address().is_v6();
  out.fd_ = acceptor.release(ec);
  if (ec) return fail("release");
  return out;
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), v6_(other.v6_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
    v6_ = other.v6_;
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Listener::Release() { return std::exchange(fd_, -1); }

// ---------------------------------------------------------------------------------------------
// Connections adopted

namespace {

// Whether `given` names the same open file as `own`: a number closed and given to another file
// never passes for it. Where the kernel does not compare files, the socket's device and inode.
bool SameFile(int own, int given) {
  const pid_t self = ::getpid();
  const long same = ::syscall(SYS_kcmp, self, self, KCMP_FILE, own, given);
  if (same >= 0) return same == 0;
  if (errno == EBADF) return false;
  struct stat a {
  }, b{};
  return ::fstat(own, &a) == 0 && ::fstat(given, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

Adopted::~Adopted() {
  for (const auto& [id, watch] : watches) {
    if (watch.own >= 0) ::close(watch.own);
  }
}

void Adopted::Remove(uint64_t id) {
  counts.Remove(id);
  auto it = watches.find(id);
  if (it == watches.end()) return;
  if (it->second.own >= 0) ::close(it->second.own);
  watches.erase(it);
}

void Adopted::ForgetReleased(bool closing_only) {
  std::vector<uint64_t> gone;
  for (const auto& [id, watch] : watches) {
    if (watch.given < 0 || (closing_only && !counts.Closing(id))) continue;
    if (!SameFile(watch.own, watch.given)) gone.push_back(id);
  }
  for (uint64_t id : gone) Remove(id);
}

void Adopted::Ask(uint64_t id, Watch& watch, Clock::time_point now) {
  watch.asked = now;
  auto ws = watch.ws.lock();
  if (!ws) return;
  watch.asking = true;
  net::post(ws->get_executor(), [self = shared_from_this(), id, ws] {
    // On the stream's strand, where its owner uses it: the socket is not closed meanwhile. An
    // owner that took the TCP stream out took the count with it, out of sight.
    auto& stream = beast::get_lowest_layer(*ws);
    const bool held = stream.rate_policy().Holds();
    const bool open = stream.socket().is_open();
    auto activity = held && open ? ReadPeerActivity(stream.socket().native_handle()) : std::nullopt;
    const auto now = Clock::now();
    std::lock_guard lock(self->mu);
    auto it = self->watches.find(id);
    if (it == self->watches.end()) return;
    // Closed by its owner, who still holds the stream: it holds no descriptor.
    if (held && !open) return self->Remove(id);
    it->second.asking = false;
    it->second.heard.reset();
    if (activity) it->second.heard = now - activity->since_data;
  });
}

bool Adopted::HandshakesSince(const std::vector<uint64_t>& ids) {
  bool since = false;
  for (uint64_t id : ids) {
    auto it = watches.find(id);
    if (it == watches.end() || it->second.given < 0 || it->second.finished) continue;
    auto activity = ReadPeerActivity(it->second.own);
    if (activity && activity->bytes_received >= it->second.handshake_bytes) {
      it->second.finished = true;
      since = true;
    }
  }
  return since;
}

void Adopted::AskWebSockets() {
  const auto now = Clock::now();
  for (auto& [id, watch] : watches) {
    if (watch.given < 0 && !counts.Closing(id) && now - watch.asked >= kPeerInfoAge) {
      Ask(id, watch, now);
    }
  }
}

std::vector<ConnectionRecord> Adopted::Records(bool* unsure) {
  const auto now = Clock::now();
  auto records = counts.Records([this, now, unsure](uint64_t id) -> std::optional<Duration> {
    auto it = watches.find(id);
    if (it == watches.end()) return std::nullopt;
    Watch& watch = it->second;
    if (now - watch.asked >= kPeerInfoAge) {
      if (watch.given < 0) {
        Ask(id, watch, now);
      } else {
        watch.asked = now;
        auto activity = ReadPeerActivity(watch.own);
        watch.heard.reset();
        if (activity) {
          watch.heard = now - activity->since_data;
          watch.finished = watch.finished || activity->bytes_received >= watch.handshake_bytes;
        }
      }
    }
    if (!watch.heard) {
      if (unsure != nullptr && watch.asking) *unsure = true;
      return std::nullopt;
    }
    return std::chrono::duration_cast<Duration>(now - *watch.heard);
  });
  for (auto& r : records) {
    auto it = watches.find(r.id);
    if (it != watches.end() && it->second.given >= 0 && !it->second.finished) {
      r.unfinished = it->second.handed;
    }
  }
  return records;
}

std::shared_ptr<WebSocketStream> Adopted::Evict(uint64_t id) {
  if (!counts.MarkClosing(id)) return nullptr;
  auto it = watches.find(id);
  if (it == watches.end()) return nullptr;
  // The owner (or the other server) sees its connection end and lets it go.
  if (it->second.own >= 0) ::shutdown(it->second.own, SHUT_RDWR);
  return it->second.ws.lock();
}

// ---------------------------------------------------------------------------------------------
// Server internals

Server::Impl::Impl(Handler h, ServerOptions o)
    : handler(std::move(h)),
      options(o),
      ctx(Context::Background()),
      adopted(std::make_shared<Adopted>(Adoptions::Limits{.per_address = o.websockets_per_address,
                                                          .per_user = o.websockets_per_user})),
      budget(o.body_budget) {
  auto [c, cancel] = WithCancel(Context::Background());
  ctx = c;
  cancel_ctx = cancel;
  if (options.max_connections == 0) {
    options.max_connections = DefaultMaxConnections(options.max_loops);
  }
}

size_t Server::Impl::DefaultMaxConnections(size_t loops) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  // The rest is left to the event loops (three descriptors each), files, database connections
  // and the other listeners.
  const size_t quarter = static_cast<size_t>(limit.rlim_cur) / 4;
  return std::max<size_t>(3 * quarter - std::min(3 * quarter / 2, 3 * loops), 16);
}

void Server::Impl::StartIo() {
  runners.emplace(RunnerPoolOptions{.max_loops = options.max_loops,
                                    .max_handlers = options.max_handlers,
                                    .max_wait = options.handler_wait,
                                    .spare_timeout = options.spare_timeout});
  // Limits are looked at a few times within the shortest of them, at least every quarter second.
  Duration every = std::chrono::milliseconds(250);
  for (Duration limit : {options.read_timeout, options.idle_timeout}) {
    if (limit.count() > 0) every = std::min<Duration>(every, limit / 4);
  }
  sweep_every = std::max<Duration>(every, std::chrono::milliseconds(5));
  sweeper.emplace(runners->FirstLoop());
  Sweep();
}

void Server::Impl::Sweep() {
  sweeper->expires_after(sweep_every);
  sweeper->async_wait([this](beast::error_code ec) {
    if (ec) return;
    auto now = Clock::now().time_since_epoch().count();
    for (auto& s : LiveSessions()) {
      if (s->PastDeadline(now)) s->CloseIfPastDeadline();
    }
    SweepAdopted();
    Sweep();
  });
}

void Server::Impl::StopIo() { runners->Stop(); }

std::vector<std::shared_ptr<Session>> Server::Impl::LiveSessions() {
  std::vector<std::shared_ptr<Session>> live;
  std::lock_guard lock(mu);
  live.reserve(sessions.size());
  for (auto& [id, weak] : sessions) {
    if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  return live;
}

std::vector<ConnectionRecord> Server::Impl::SessionRecords(
    std::vector<std::shared_ptr<Session>>& seen) {
  std::vector<ConnectionRecord> records;
  records.reserve(sessions.size());
  seen.reserve(sessions.size());
  for (auto& [id, weak] : sessions) {
    auto s = weak.lock();
    if (!s) continue;
    // Kept until `mu` is released: a session's end takes it.
    seen.push_back(s);
    if (s->LetGo()) continue;
    ConnectionRecord& r = records.emplace_back();
    r.id = id;
    r.address = s->Address();
    r.heard = Clock::time_point(Clock::duration(s->LastHeard()));
    if (const auto since = s->UnfinishedSince(); since != Session::kNever) {
      r.unfinished = Clock::time_point(Clock::duration(since));
    }
    r.evictable = s->Evictable();
    r.closing = s->Closing();
    r.held = s->HeldBytes();
  }
  return records;
}

void Server::Impl::Evict(uint64_t victim, bool force) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu);
    auto it = sessions.find(victim);
    if (it != sessions.end()) session = it->second.lock();
  }
  if (session) return force ? session->CloseNow() : session->Evict();
  std::shared_ptr<WebSocketStream> ws;
  {
    std::lock_guard lock(adopted->mu);
    ws = adopted->Evict(victim);
  }
  if (!ws) return;
  net::post(ws->get_executor(), [ws, adopted = adopted, victim] {
    // Out of sight when its owner took the TCP stream out: it counts until that goes.
    if (!beast::get_lowest_layer(*ws).rate_policy().Holds()) return;
    auto& socket = beast::get_lowest_layer(*ws).socket();
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    // Its descriptor is closed: it counts no more, whoever still holds the stream.
    std::lock_guard lock(adopted->mu);
    adopted->Remove(victim);
  });
}

std::vector<ConnectionRecord> Server::Impl::AllRecords(std::vector<std::shared_ptr<Session>>& seen,
                                                       bool* unsure) {
  auto records = SessionRecords(seen);
  auto more = adopted->Records(unsure);
  records.insert(records.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  return records;
}

size_t Server::Impl::Counted() const {
  std::lock_guard lock(adopted->mu);
  return sessions.size() - sessions_let_go + adopted->counts.Descriptors() + reserved;
}

Server::Impl::Victim Server::Impl::VictimState(const std::vector<uint64_t>& victims) {
  Victim state = Victim::kGone;
  bool forgotten = false;
  for (uint64_t victim : victims) {
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(mu);
      auto it = sessions.find(victim);
      if (it != sessions.end()) session = it->second.lock();
      if (session && session->LetGo()) continue;
    }
    if (session) {
      if (!session->Closing()) return Victim::kDeclined;
      state = Victim::kClosing;
      continue;
    }
    std::lock_guard lock(adopted->mu);
    if (!std::exchange(forgotten, true)) adopted->ForgetReleased(true);
    if (adopted->counts.Closing(victim)) state = Victim::kClosing;
  }
  return state;
}

void Server::Impl::GiveBackRoom(Newcomer& newcomer) {
  newcomer.victims.clear();
  if (newcomer.kept == 0) return;
  std::lock_guard lock(mu);
  reserved -= std::exchange(newcomer.kept, 0);
}

void Server::Impl::Forgo(Newcomer& newcomer) {
  GiveBackRoom(newcomer);
  beast::error_code ignored;
  newcomer.socket.close(ignored);
}

void Server::Impl::Place(std::shared_ptr<Serving> serving, std::unique_ptr<Newcomer> newcomer) {
  // Served or closed: accepting goes on, when this one held it up.
  auto end = [&](bool serve) {
    if (serve) {
      Serve(serving, std::move(*newcomer));
    } else {
      Forgo(*newcomer);
    }
    if (!newcomer->timer) return AcceptNext(serving);
    // A waiting one ended: accepting goes on, when it was held up by the waiting ones.
    bool resume = false;
    {
      std::lock_guard lock(serving->wait_mu);
      --serving->waiting;
      resume = std::exchange(serving->paused, false);
    }
    if (resume) net::post(serving->acceptor.get_executor(), [this, serving] { Accept(serving); });
  };
  if (shutting_down) {
    if (newcomer->timer) return end(false);
    Forgo(*newcomer);
    return FinishServing(serving, Fail(kErrServerClosed));
  }
  const auto now = Clock::now();
  // Looks again in a moment, on its own strand.
  auto wait = [&] {
    if (!newcomer->timer) {
      // Accepting goes on beside it, while few wait.
      newcomer->timer.emplace(newcomer->socket.get_executor());
      bool more = false;
      {
        std::lock_guard lock(serving->wait_mu);
        more = ++serving->waiting < kMaxWaiting;
        serving->paused = !more;
      }
      if (more) AcceptNext(serving);
    }
    newcomer->step = std::clamp<Duration>(newcomer->step * 2, std::chrono::microseconds(500),
                                          std::chrono::milliseconds(20));
    auto& timer = *newcomer->timer;
    timer.expires_after(newcomer->step);
    timer.async_wait([this, serving, newcomer = std::move(newcomer)](beast::error_code) mutable {
      Place(serving, std::move(newcomer));
    });
  };
  // Waiting for the connections closed for this one: served as soon as they are gone, since their
  // room is kept for this one; when one began to be served instead, room is looked for again.
  if (!newcomer->victims.empty()) {
    switch (VictimState(newcomer->victims)) {
      case Victim::kGone:
        return end(true);
      case Victim::kDeclined:
        GiveBackRoom(*newcomer);
        break;
      case Victim::kClosing:
        if (now >= newcomer->until) return end(false);
        return wait();
    }
  }
  Room room;
  // Some WebSocket might make room once the kernel's answer about it comes.
  bool unsure = false;
  std::vector<std::shared_ptr<Session>> seen;
  {
    std::lock_guard lock(mu);
    if (closed) {
      room.kind = Room::Kind::kNone;
    } else {
      // The records are made only at the cap: below it, a count is enough. The room kept for
      // connections that wait for those closed for them counts as taken.
      const size_t cap = options.max_connections;
      if (Counted() + newcomer->need > cap) {
        std::lock_guard adopted_lock(adopted->mu);
        // Those closed for room, which newcomers wait for; now and then all, so that a storm of
        // connections that come and go finds the room of those the other server let go.
        const bool all = now - adopted->all_forgotten >= kForgetAllEvery;
        if (all) adopted->all_forgotten = now;
        adopted->ForgetReleased(!all);
      }
      if (Counted() + newcomer->need <= cap) {
        // Counted at once, so that the next one sees it: it becomes a session's or an adopted
        // connection's when it is served.
        reserved += newcomer->need;
        newcomer->kept = newcomer->need;
        room.kind = Room::Kind::kFree;
      } else {
        std::lock_guard adopted_lock(adopted->mu);
        // A connection handed over that is chosen for what it had not sent when last asked is
        // asked again: a new client's first frame comes right after its connection.
        for (int look = 0; look < 4; ++look) {
          room = FindRoom(AllRecords(seen, &unsure), newcomer->address,
                          cap > reserved ? cap - reserved : 0, newcomer->need);
          if (room.kind != Room::Kind::kEvict || !adopted->HandshakesSince(room.victims)) break;
        }
        if (room.kind == Room::Kind::kEvict && now < newcomer->until) {
          reserved += newcomer->need;
          newcomer->kept = newcomer->need;
          newcomer->victims = room.victims;
        }
      }
    }
  }
  seen.clear();
  switch (room.kind) {
    case Room::Kind::kFree:
      return end(true);
    case Room::Kind::kNone:
      if (unsure && now < newcomer->until) return wait();
      // Closed at once, so that descriptors remain for those served.
      return end(false);
    case Room::Kind::kEvict:
      if (newcomer->victims.empty()) return end(false);
      for (uint64_t victim : room.victims) Evict(victim, room.force);
      newcomer->step = Duration(0);
      return Place(serving, std::move(newcomer));
  }
}

void Server::Impl::Serve(const std::shared_ptr<Serving>& serving, Newcomer newcomer) {
  if (serving->hand_over.take) return HandOverConnection(serving, std::move(newcomer));
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu);
    // The room kept for it becomes its own.
    reserved -= std::exchange(newcomer.kept, 0);
    if (!closed) {
      const uint64_t id = next_session++;
      session = std::make_shared<Session>(this, std::move(newcomer.socket), id,
                                          std::move(newcomer.lease));
      sessions[id] = session;
    }
  }
  if (session) return session->Start();
  beast::error_code ignored;
  newcomer.socket.close(ignored);
}

bool Server::Impl::TakeBudget(const std::string& address, uint64_t more) {
  BodyBudget::Take take;
  {
    std::lock_guard lock(budget_mu);
    take = budget.TryTake(address, more);
    if (take.taken) return true;
    if (take.from.empty()) return false;
  }
  // That address's quiet holders, the quietest first, until they free enough.
  std::vector<std::shared_ptr<Session>> seen;
  std::vector<ConnectionRecord> records;
  {
    std::lock_guard lock(mu);
    records = SessionRecords(seen);
  }
  seen.clear();
  auto victims = BudgetRoom(records, take.from, more);
  if (victims.empty()) return false;
  for (uint64_t victim : victims) Evict(victim, false);
  // Taken now, given back as those connections close.
  std::lock_guard lock(budget_mu);
  budget.Force(address, more);
  return true;
}

void Server::Impl::ReturnBudget(const std::string& address, uint64_t bytes) {
  std::lock_guard lock(budget_mu);
  budget.Return(address, bytes);
}

std::shared_ptr<void> Server::Impl::AdoptWebSocket(const std::string& address,
                                                   const std::string& user, bool& let_go,
                                                   const RunnerPool::Lease& lease, uint64_t& id) {
  {
    // In one step the session's descriptor becomes the WebSocket's: the count does not change.
    std::scoped_lock lock(mu, adopted->mu);
    id = adopted->counts.AddWebSocket(address, user);
    if (id == 0) return nullptr;
    if (!std::exchange(let_go, true)) ++sessions_let_go;
  }
  // Lets the WebSocket go when the stream's state that holds it is destroyed; keeps its loop.
  struct Hold {
    Hold(std::shared_ptr<Adopted> a, uint64_t i, RunnerPool::Lease l)
        : adopted(std::move(a)), id(i), lease(std::move(l)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      std::lock_guard lock(adopted->mu);
      adopted->Remove(id);
    }
    const std::shared_ptr<Adopted> adopted;
    const uint64_t id;
    const RunnerPool::Lease lease;
  };
  return std::make_shared<Hold>(adopted, id, lease.Share());
}

void Server::Impl::WatchWebSocket(uint64_t id, const std::shared_ptr<WebSocketStream>& ws) {
  std::lock_guard lock(adopted->mu);
  // Not when its socket was found closed already.
  if (!adopted->counts.Counted(id)) return;
  adopted->watches[id].ws = ws;
}

void Server::Impl::HandOverConnection(const std::shared_ptr<Serving>& serving, Newcomer newcomer) {
  beast::error_code ec;
  newcomer.socket.set_option(tcp::no_delay(true), ec);
  newcomer.socket.non_blocking(true, ec);
  int own = newcomer.socket.release(ec);
  if (ec) own = -1;
  int given = own < 0 ? -1 : ::fcntl(own, F_DUPFD_CLOEXEC, 3);
  const HandOver& hand_over = serving->hand_over;
  {
    // Counted in the room kept for it, if any, as that room is given back.
    std::scoped_lock lock(mu, adopted->mu);
    reserved -= std::exchange(newcomer.kept, 0);
    if (given >= 0) {
      const uint64_t id = adopted->counts.AddHandedOver(newcomer.address);
      auto& watch = adopted->watches[id];
      watch.own = own;
      watch.given = given;
      watch.handed = Clock::now();
      watch.handshake_bytes = hand_over.handshake_bytes;
      watch.finished = watch.handshake_bytes == 0;
      if (hand_over.handshake_timeout.count() > 0) {
        watch.handshake_end = watch.handed + hand_over.handshake_timeout;
      }
      ++serving->handing;
    }
  }
  if (given < 0) {
    if (own >= 0) ::close(own);
    return;
  }
  // The other server's descriptor on its way: closed when its loop ends before it is taken, and
  // counted in `Serving::handing` until then (`Serve` returns only once none is left).
  struct Giving {
    Giving(Impl* i, Serving* s, int f) : impl(i), serving(s), fd(f) {}
    Giving(Giving&& other) noexcept
        : impl(other.impl),
          serving(std::exchange(other.serving, nullptr)),
          fd(std::exchange(other.fd, -1)) {}
    Giving(const Giving&) = delete;
    Giving& operator=(const Giving&) = delete;
    Giving& operator=(Giving&&) = delete;
    ~Giving() {
      if (serving == nullptr) return;
      if (fd >= 0) ::close(fd);
      std::lock_guard lock(impl->mu);
      if (--serving->handing == 0) impl->cv.notify_all();
    }
    Impl* impl;
    Serving* serving;
    int fd;
  };
  net::io_context& loop = newcomer.lease.Loop();
  net::post(loop, [giving = Giving(this, serving.get(), given),
                   lease = std::move(newcomer.lease)]() mutable {
    giving.serving->hand_over.take(std::exchange(giving.fd, -1));
  });
}

void Server::Impl::SweepAdopted() {
  const auto now = Clock::now();
  // Near the cap what the kernel knows of the WebSockets' peers is kept fresh, so that the first
  // connection at the cap finds the quiet ones; a socket that its owner closed is found so.
  bool near = false;
  {
    std::lock_guard lock(mu);
    near = 2 * Counted() >= options.max_connections;
  }
  std::lock_guard lock(adopted->mu);
  if (near) adopted->AskWebSockets();
  adopted->ForgetReleased(false);
  for (auto& [id, watch] : adopted->watches) {
    if (watch.given < 0 || now < watch.handshake_end || adopted->counts.Closing(id)) continue;
    auto activity = ReadPeerActivity(watch.own);
    if (activity && activity->bytes_received < watch.handshake_bytes) {
      adopted->counts.MarkClosing(id);
      ::shutdown(watch.own, SHUT_RDWR);
    } else {
      watch.handshake_end = Clock::time_point::max();
      watch.finished = true;
    }
  }
}

namespace {

// accept(2): errors of the connection being accepted, which the next accept does not meet.
bool PassingAcceptError(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Whether the peer of the connection `fd`, just accepted, closed it without sending anything.
bool PeerLeftSilent(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Whether a connection waits to be accepted on the listening socket `fd`.
bool ConnectionWaiting(int fd) {
  pollfd listening{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&listening, 1, 0) > 0 && (listening.revents & POLLIN) != 0;
}

}  // namespace

void Server::Impl::Accept(std::shared_ptr<Serving> serving) {
  RunnerPool::Lease lease = runners->LeaseLoop();
  net::io_context& loop = lease.Loop();
  serving->acceptor.async_accept(
      net::make_strand(loop),
      [this, serving, lease = std::move(lease)](beast::error_code ec, tcp::socket socket) mutable {
        if (!ec) {
          // Accepted without close-on-exec by Asio: no child process may inherit a connection.
          ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
          serving->backoff = Duration(0);
          // Those that came meanwhile are taken without waiting, a few at a time.
          serving->batch = kAcceptBatch;
          return Take(serving, std::move(socket), std::move(lease));
        }
        if (shutting_down || ec == net::error::operation_aborted) {
          return FinishServing(serving, Fail(kErrServerClosed));
        }
        if (PassingAcceptError(ec)) return Accept(serving);
        // Running out of descriptors or buffers passes; wait a little and accept again. Out of
        // descriptors, room is made first, for a connection that waits: accept(2) takes a
        // descriptor before it looks for one, so it fails alike with none waiting, and then
        // accepting goes on once one comes.
        const bool descriptors = ec == net::error::no_descriptors || ec.value() == ENFILE;
        if (descriptors && !ConnectionWaiting(serving->acceptor.native_handle())) {
          serving->acceptor.async_wait(
              tcp::acceptor::wait_read,
              net::bind_executor(serving->acceptor.get_executor(),
                                 [this, serving](beast::error_code wait_ec) {
                                   if (shutting_down || wait_ec == net::error::operation_aborted) {
                                     return FinishServing(serving, Fail(kErrServerClosed));
                                   }
                                   Accept(serving);
                                 }));
          return;
        }
        if (descriptors) RoomForAccept(*serving, ec);
        if (descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory) {
          serving->backoff =
              serving->backoff.count() == 0
                  ? Duration(std::chrono::milliseconds(5))
                  : std::min<Duration>(serving->backoff * 2, std::chrono::seconds(1));
          serving->retry.expires_after(serving->backoff);
          serving->retry.async_wait(net::bind_executor(
              serving->acceptor.get_executor(), [this, serving](beast::error_code) {
                if (shutting_down) return FinishServing(serving, Fail(kErrServerClosed));
                Accept(serving);
              }));
          return;
        }
        FinishServing(serving, Fail("accept tcp: " + LowerFirst(ec.message())));
      });
}

void Server::Impl::Take(std::shared_ptr<Serving> serving, tcp::socket socket,
                        RunnerPool::Lease lease) {
  beast::error_code peer_ec;
  const auto peer = socket.remote_endpoint(peer_ec);
  // A client that reset the connection, or closed it without sending anything, before it was
  // accepted sends no request: it takes no room and no work (a storm of connections that come
  // and go is let go here, at once).
  if (peer_ec == net::error::not_connected || PeerLeftSilent(socket.native_handle())) {
    beast::error_code ignored;
    socket.close(ignored);
    return AcceptNext(serving);
  }
  std::string address = peer_ec ? std::string() : ClientAddress(peer).to_string();
  // A connection handed over holds two descriptors: the other server's and the server's own.
  const size_t need = serving->hand_over.take ? 2 : 1;
  // At the cap the connection that sent last the longest ago makes room, and the new one
  // waits for it to go (at most `kRoomWait`); without one it is closed at once.
  Place(serving, std::make_unique<Newcomer>(Newcomer{.socket = std::move(socket),
                                                     .address = std::move(address),
                                                     .lease = std::move(lease),
                                                     .need = need,
                                                     .until = Clock::now() + kRoomWait,
                                                     .step = Duration(0)}));
}

void Server::Impl::AcceptNext(const std::shared_ptr<Serving>& serving) {
  // Asked again while the loop below places a connection: the loop goes on when that returns.
  if (serving->taking) {
    serving->next = true;
    return;
  }
  serving->taking = true;
  bool wait = false;
  do {
    serving->next = false;
    if (serving->batch == 0) {
      wait = true;
      break;
    }
    --serving->batch;
    // The listening socket does not block: none waiting (or a failure, which the wait below meets
    // again and handles) ends the turn.
    const int fd = ::accept4(serving->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      wait = true;
      break;
    }
    RunnerPool::Lease lease = runners->LeaseLoop();
    tcp::socket socket(net::make_strand(lease.Loop()));
    beast::error_code ec;
    socket.assign(serving->protocol, fd, ec);
    if (ec) {
      ::close(fd);
      serving->next = true;
      continue;
    }
    // Placing it asks for the next one (`next`), unless it waits while accepting is paused.
    Take(serving, std::move(socket), std::move(lease));
  } while (serving->next);
  serving->taking = false;
  if (wait) Accept(serving);
}

void Server::Impl::RoomForAccept(const Serving& serving, const boost::system::error_code& ec) {
  Room room;
  size_t connections = 0, websockets = 0, handed = 0;
  {
    std::vector<std::shared_ptr<Session>> seen;
    std::lock_guard lock(mu);
    std::lock_guard adopted_lock(adopted->mu);
    auto records = AllRecords(seen, nullptr);
    size_t held = 0;
    for (const auto& r : records) {
      // One closed for room still going frees a descriptor soon: nothing more is closed.
      if (r.closing) return;
      held += r.descriptors;
    }
    connections = sessions.size() - sessions_let_go;
    websockets = adopted->counts.WebSockets();
    handed = adopted->counts.HandedOver();
    // As for a connection from an address that holds none, at a cap of what is held now.
    room = FindRoom(records, "", held);
  }
  for (uint64_t victim : room.victims) Evict(victim, room.force);
  static LogGate gate;
  beast::error_code port_ec;
  Log(gate, LogLevel::kError, "http",
      "accepting on port " + std::to_string(serving.acceptor.local_endpoint(port_ec).port()) +
          ": " + LowerFirst(ec.message()) + " with " + std::to_string(connections) +
          " connections, " + std::to_string(websockets) + " WebSockets and " +
          std::to_string(handed) + " connections handed over open; " +
          (room.victims.empty()
               ? std::string("none may make room")
               : "closing " + std::to_string(room.victims.size()) + " to make room"));
}

void Server::Impl::FinishServing(const std::shared_ptr<Serving>& serving, Status result) {
  beast::error_code ec;
  if (!result && !result.error().Is(kErrServerClosed)) {
    Log(LogLevel::kError, "http",
        "accepting on port " + std::to_string(serving->acceptor.local_endpoint(ec).port()) +
            " ended: " + result.error().Text());
  }
  serving->acceptor.close(ec);
  std::lock_guard lock(mu);
  serving->done = true;
  serving->result = std::move(result);
  cv.notify_all();
}

void Server::Impl::BeginShutdown() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu);
    shutting_down = true;
    for (auto& serving : servings) {
      net::post(serving->acceptor.get_executor(), [serving] {
        beast::error_code ec;
        serving->acceptor.close(ec);
        serving->retry.cancel();
      });
    }
    for (auto& [id, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->CloseIfIdle();
}

void Server::Impl::CloseAll() {
  BeginShutdown();
  std::vector<std::shared_ptr<Session>> live;
  std::vector<std::shared_ptr<WebSocketStream>> sockets;
  {
    std::lock_guard lock(mu);
    closed = true;
    hard_closed = true;
    for (auto& [id, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    std::lock_guard adopted_lock(adopted->mu);
    for (auto& [id, watch] : adopted->watches) {
      if (auto ws = watch.ws.lock()) sockets.push_back(std::move(ws));
      if (watch.own >= 0) ::shutdown(watch.own, SHUT_RDWR);
    }
  }
  // Closes are queued on the connections before the contexts end, so that a handler woken by
  // its context finds its connection already closed.
  for (auto& s : live) s->CloseNow();
  cancel_ctx();
  for (auto& ws : sockets) {
    net::post(ws->get_executor(), [ws] { beast::get_lowest_layer(*ws).close(); });
  }
}

// ---------------------------------------------------------------------------------------------
// Server

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {
  impl_->StartIo();
}

Server::~Server() {
  impl_->CloseAll();
  {
    // Let running `Serve` calls see their acceptors close.
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->active_serves == 0; });
  }
  impl_->StopIo();
  {
    std::lock_guard lock(impl_->mu);
    impl_->servings.clear();
  }
  impl_->sweeper.reset();
  impl_->runners.reset();
}

Status Server::Serve(Listener listener) { return Serve(std::move(listener), HandOver{}); }

Status Server::Serve(Listener listener, HandOver hand_over) {
  // Kept alive until this call is done, even when the server is being destroyed meanwhile.
  std::shared_ptr<Impl> keep = impl_;
  Impl& impl = *keep;
  if (!listener.IsOpen()) return Fail("http: serve without a listening socket");
  auto serving = std::make_shared<Impl::Serving>(impl.runners->FirstLoop());
  serving->hand_over = std::move(hand_over);
  {
    std::lock_guard lock(impl.mu);
    if (impl.shutting_down) return Fail(kErrServerClosed);
    beast::error_code ec;
    serving->protocol = listener.IsV6() ? tcp::v6() : tcp::v4();
    const int fd = listener.Release();
    serving->acceptor.assign(serving->protocol, fd, ec);
    // Connections that already wait are taken without blocking (`AcceptNext`).
    if (!ec) serving->acceptor.non_blocking(true, ec);
    if (ec) {
      ::close(fd);
      return Fail("http: serve: " + LowerFirst(ec.message()));
    }
    impl.servings.push_back(serving);
    ++impl.active_serves;
  }
  net::post(serving->acceptor.get_executor(), [&impl, serving] { impl.Accept(serving); });
  const Context until = serving->hand_over.until;
  const uint64_t stop_accepting = until.OnDone([serving] {
    net::post(serving->acceptor.get_executor(), [serving] {
      beast::error_code ec;
      serving->acceptor.close(ec);
      serving->retry.cancel();
    });
  });
  Status result;
  {
    std::unique_lock lock(impl.mu);
    // Once it returns, no connection is handed over any more.
    impl.cv.wait(lock, [&] { return serving->done && serving->handing == 0; });
    impl.servings.remove(serving);
    result = serving->result;
  }
  until.RemoveOnDone(stop_accepting);
  serving.reset();
  std::lock_guard lock(impl.mu);
  --impl.active_serves;
  impl.cv.notify_all();
  return result;
}

Status Server::Shutdown(Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  impl_->BeginShutdown();
  {
    std::unique_lock lock(impl_->mu);
    if (impl_->cv.wait_until(lock, deadline, [&] { return impl_->sessions.empty(); })) {
      return Ok();
    }
  }
  impl_->CloseAll();
  return Fail(kErrDeadlineExceeded);
}

void Server::Close() { impl_->CloseAll(); }

size_t Server::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

size_t Server::WebSockets() const {
  std::lock_guard lock(impl_->adopted->mu);
  return impl_->adopted->counts.WebSockets();
}

size_t Server::HandedOver() const {
  std::lock_guard lock(impl_->adopted->mu);
  return impl_->adopted->counts.HandedOver();
}

uint64_t Server::BodyBytes() const {
  std::lock_guard lock(impl_->budget_mu);
  return impl_->budget.Held();
}

}  // namespace veyra::http
