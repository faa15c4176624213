// The server's shared state, for server.cc and the connections of session.cc.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http/connection_policy.h"
#include "platform/http/runner_pool.h"
#include "platform/http/server.h"
#include "platform/http/websocket.h"

namespace veyra::http {

class Session;
using Clock = std::chrono::steady_clock;

// The client's address, an IPv4 address in IPv6 written as IPv4.
boost::asio::ip::address ClientAddress(const boost::asio::ip::tcp::endpoint& ep);

// The connections the server counts but no longer reads itself. A WebSocket taken over holds one
// descriptor, its stream's socket: it is counted from its upgrade until its stream's state is
// destroyed (which closes the socket), or until the server finds the socket closed by its owner,
// whichever comes first; what the kernel knows of its peer is asked on the stream's strand, and it
// is closed there to make room. A connection handed over holds two: the other server's, and one
// the server keeps to see when the other server lets its own go, to ask the kernel about it and
// to shut it down. Shared with the WebSockets' sockets, which may outlive the server.
struct Adopted : std::enable_shared_from_this<Adopted> {
  struct Watch {
    // A connection handed over: the server's own descriptor of it, and the other server's, by its
    // number, which is taken for it only while it names the same open file as `own`.
    int own = -1;
    int given = -1;
    // A WebSocket.
    std::weak_ptr<WebSocketStream> ws;
    Clock::time_point handshake_end = Clock::time_point::max();
    // A connection handed over holds an unfinished request from when it was handed over until
    // its peer sent `handshake_bytes` (its first whole frame).
    uint64_t handshake_bytes = 0;
    Clock::time_point handed{};
    bool finished = false;
    // When the kernel was last asked about the peer, and when the peer had then last sent.
    Clock::time_point asked{};
    std::optional<Clock::time_point> heard;
    // A WebSocket's strand is being asked.
    bool asking = false;
  };

  explicit Adopted(Adoptions::Limits limits) : counts(limits, [] { return Clock::now(); }) {}
  ~Adopted();

  // Under `mu`: forgets the connection, and closes the server's descriptor of it, if any.
  void Remove(uint64_t id);
  // Under `mu`: forgets the connections handed over that the other server let go of; with
  // `closing_only` only those closed to make room, which new connections wait for.
  void ForgetReleased(bool closing_only);
  // Under `mu`: the records of the connections, with what the kernel said of their peers. Once
  // that is `kPeerInfoAge` old it is asked again: at once for a connection handed over, on its
  // strand for a WebSocket (the answer comes for the next records; `unsure` is set when some
  // WebSocket is unknown while its answer is awaited).
  std::vector<ConnectionRecord> Records(bool* unsure);
  // Under `mu`: asks the kernel again about the connections handed over among `ids` that had not
  // sent their first frame when last asked; true when one has sent it since (what the kernel said
  // is kept for `kPeerInfoAge`, and a new connection's first frame comes within it).
  bool HandshakesSince(const std::vector<uint64_t>& ids);
  // Under `mu`: asks the kernel again about the WebSockets whose answer is `kPeerInfoAge` old.
  void AskWebSockets();
  // Under `mu`: closes the connection to make room (its owner sees it end and lets it go); the
  // stream of a WebSocket, to be closed on its strand once `mu` is released.
  std::shared_ptr<WebSocketStream> Evict(uint64_t id);

  std::mutex mu;
  Adoptions counts;
  std::unordered_map<uint64_t, Watch> watches;
  // When every connection handed over was last looked at outside the sweeper.
  Clock::time_point all_forgotten{};

 private:
  // Under `mu`: asks on the WebSocket's strand whether its socket is open and when its peer last
  // sent; a socket found closed counts no more.
  void Ask(uint64_t id, Watch& watch, Clock::time_point now);
};

struct Server::Impl {
  Impl(Handler h, ServerOptions o);

  // One call of `Serve`: its acceptor, where its connections go and how it ended.
  struct Serving {
    explicit Serving(boost::asio::io_context& io)
        : acceptor(boost::asio::make_strand(io)), retry(io) {}
    boost::asio::ip::tcp::acceptor acceptor;
    // The listening socket's, which the connections taken from it share.
    boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v4();
    // Waits before accepting again.
    boost::asio::steady_timer retry;
    HandOver hand_over;
    Duration backoff{0};
    // The connections accepted at the cap that wait for room (each on its own strand), and
    // whether accepting waits for one of them to end (at `kMaxWaiting`).
    std::mutex wait_mu;
    size_t waiting = 0;
    bool paused = false;
    bool done = false;
    Status result;
    // On the acceptor's strand: the connections that may still be taken from the listening socket
    // without waiting in this turn, and whether `AcceptNext` runs (`next`: it was asked again
    // meanwhile, and takes the next one once the one in hand is placed).
    size_t batch = 0;
    bool taking = false;
    bool next = false;
    // Under `Impl::mu`: connections handed over whose descriptor the other server has not taken
    // yet (it is taken on the connection's loop).
    size_t handing = 0;
  };
  // A connection accepted at the cap that waits for room.
  struct Newcomer {
    boost::asio::ip::tcp::socket socket;
    std::string address;
    RunnerPool::Lease lease;
    // The descriptors it needs (two for a connection handed over), the connections it waits for
    // to go, and the room kept for it meanwhile in `reserved`; and until when it waits.
    size_t need = 1;
    std::vector<uint64_t> victims;
    size_t kept = 0;
    Clock::time_point until;
    Duration step;
    // Set while it waits, on the connection's own strand, so that the acceptor's is free to
    // accept (it is then counted in `Serving::waiting`).
    std::optional<boost::asio::steady_timer> timer;
  };

  static size_t DefaultMaxConnections(size_t loops);
  void StartIo();
  void StopIo();
  void Accept(std::shared_ptr<Serving> serving);
  // Places a connection just accepted.
  void Take(std::shared_ptr<Serving> serving, boost::asio::ip::tcp::socket socket,
            RunnerPool::Lease lease);
  // Accepting goes on once a connection is placed or waits for room: the next connection that
  // already waits on the listening socket is taken at once, up to `kAcceptBatch` in a turn; then
  // (or when none waits) `Accept` waits for the next.
  void AcceptNext(const std::shared_ptr<Serving>& serving);
  // Serves the newcomer once there is room for it, or closes it when none can be made.
  void Place(std::shared_ptr<Serving> serving, std::unique_ptr<Newcomer> newcomer);
  void Serve(const std::shared_ptr<Serving>& serving, Newcomer newcomer);
  void FinishServing(const std::shared_ptr<Serving>& serving, Status result);
  void BeginShutdown();
  void CloseAll();
  std::vector<std::shared_ptr<Session>> LiveSessions();
  void Sweep();
  // Forgets the adopted connections that their holders let go, and shuts down those handed over
  // that did not complete their handshake in time.
  void SweepAdopted();
  // Under `mu`: the records of the connections the server reads itself, and those sessions, to
  // be let go once `mu` is released (a session's end takes it).
  std::vector<ConnectionRecord> SessionRecords(std::vector<std::shared_ptr<Session>>& seen);
  // Under `mu` and `adopted->mu`: the records of every connection counted against the cap.
  // `unsure`: as for `Adopted::Records`.
  std::vector<ConnectionRecord> AllRecords(std::vector<std::shared_ptr<Session>>& seen,
                                           bool* unsure);
  // Under `mu`: the descriptors counted against the cap, the room kept for newcomers included.
  size_t Counted() const;
  // Closes `victim` (a session or an adopted connection) to make room; with `force` whatever it
  // does.
  void Evict(uint64_t victim, bool force);
  // What became of the connections closed to make room for a newcomer.
  enum class Victim {
    kClosing,   // some still hold their room
    kGone,      // all are gone: their room is the newcomer's
    kDeclined,  // one began to be served instead and keeps its room
  };
  Victim VictimState(const std::vector<uint64_t>& victims);
  // Accepting found no descriptor free: closes the connection the policy gives up first, and
  // says so (at most once a second); nothing while one closed for room is still going.
  void RoomForAccept(const Serving& serving, const boost::system::error_code& ec);
  // Gives back the room kept for a newcomer, if any.
  void GiveBackRoom(Newcomer& newcomer);
  // Closes a newcomer that is not served, and gives back the room kept for it.
  void Forgo(Newcomer& newcomer);
  // Counts `more` bytes of a body from `address` against the budget. When it is spent, the
  // address that holds the most makes room, if it holds more than `address` would: its
  // connections that sent last the longest ago of those that hold some of it while they wait for
  // the rest of their body are closed until they free `more`, so that a client that announces
  // bodies and goes quiet keeps neither the budget nor a fair share of it from the others; the
  // request that made room is served. False when no room can be made.
  bool TakeBudget(const std::string& address, uint64_t more);
  void ReturnBudget(const std::string& address, uint64_t bytes);
  // Counts a WebSocket about to be taken over in place of its session (whose `let_go` it sets):
  // what its stream's state holds, with a lease of its loop, until it is destroyed. Null when its
  // address or user has its limit of open ones.
  std::shared_ptr<void> AdoptWebSocket(const std::string& address, const std::string& user,
                                       bool& let_go, const RunnerPool::Lease& lease, uint64_t& id);
  // The stream of the WebSocket `id`.
  void WatchWebSocket(uint64_t id, const std::shared_ptr<WebSocketStream>& ws);
  // Counts the connection and hands it to the other server on its own loop, so that the other
  // server's setting up of its connections never holds accepting up.
  void HandOverConnection(const std::shared_ptr<Serving>& serving, Newcomer newcomer);

  const Handler handler;
  ServerOptions options;
  Context ctx;
  CancelFunc cancel_ctx;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> shutting_down{false};
  // Set by `CloseAll` before it closes the connections: requests still dispatched end at once.
  std::atomic<bool> hard_closed{false};
  bool closed = false;
  uint64_t next_session = 1;
  size_t active_serves = 0;
  std::unordered_map<uint64_t, std::weak_ptr<Session>> sessions;
  // Of those, the ones whose socket is closed or taken over: they no longer count against the cap.
  size_t sessions_let_go = 0;
  // Room kept for newcomers that wait for a connection closed for them: it counts as taken.
  size_t reserved = 0;
  std::list<std::shared_ptr<Serving>> servings;
  std::shared_ptr<Adopted> adopted;
  // The bytes of request bodies held now (`options.body_budget`).
  mutable std::mutex budget_mu;
  BodyBudget budget;

  // Destroyed explicitly after the threads are joined, before the members above.
  std::optional<RunnerPool> runners;
  // Looks for connections past their time limit; runs on the first loop.
  std::optional<boost::asio::steady_timer> sweeper;
  Duration sweep_every{0};
};

}  // namespace veyra::http
