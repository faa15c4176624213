// Live values to many WebSocket clients of one thing next to an MQTT broker's fan-out of the same
// payloads, in one run:
//   - the server (the built binary): `clients` WebSockets on the thing "bench", the token offered
//     as the protocol; writers send `rate` value writes a second over REST (PUT of "level", the
//     value a sequence number) from four keep-alive connections; every client measures from the
//     start of the write to its receipt of the "propertyStatus" frame with that value;
//   - Mosquitto (Debian's `mosquitto`): `clients` subscribers of one topic on loopback, and a
//     publisher that sends the same frames at the same rate; latency from the publish to each
//     receipt.
// Both sides are received alike: plain sockets spread over a few reader loops, each read taking
// every complete frame the socket holds. After the last write the run waits until every frame
// has arrived, none came for a few seconds, or a minute passed, so a server that falls behind is
// measured with its delay, and frames are not lost to the end of a short window.
// Prints for each: frames received of those expected, latency p50, p99 and maximum, the
// broker's or server's threads and resident memory after the last write, how many connections
// the server closed, and how long the last frames took to arrive after the last write; for the
// server also how long its writes took to be answered (the part of the latency spent before the
// fan-out). Goal: every frame delivered, and the server's p99 below 20 ms.
//
//   bench_websocket [clients (default 1000)] [writes per second (1000)] [seconds (5)]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/fanout.h"
#include "bench/server_process.h"
#include "platform/base/free_port.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using veyra::bench::Now;
using veyra::bench::Pace;
using veyra::bench::ProcessStats;
using veyra::bench::QuantileMs;
using veyra::bench::Sent;
using veyra::bench::StatsOf;

constexpr int kWriters = 4;
// The threads that receive for all clients.
constexpr int kReaders = 4;

// The sequence number of a frame: the number after `"level":`; -1 for another frame.
int64_t SequenceOf(std::string_view frame) {
  size_t at = frame.find("\"level\":");
  if (at == std::string_view::npos) return -1;
  return std::strtoll(frame.data() + at + 8, nullptr, 10);
}

// One subscriber's connection, read by one reader loop. Both sides are read the same way: one
// read takes whatever the socket holds, and every complete frame in it is recorded with its
// latency, so a receiver costs little per frame and keeps up with either server.
class Receiver : public std::enable_shared_from_this<Receiver> {
 public:
  enum class Kind { kWebSocket, kMqtt };
  Receiver(asio::io_context& io, const Sent& sent, Kind kind)
      : socket_(io), sent_(sent), kind_(kind) {}

  tcp::socket& Socket() { return socket_; }
  // Starts reading; `input` holds what was read past the handshake.
  void Start(std::string input) {
    input_ = std::move(input);
    latencies_.reserve(sent_.Size());
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->Parse();
      self->Read();
    });
  }
  // Frames recorded so far; read from any thread.
  size_t Received() const { return received_.load(std::memory_order_relaxed); }
  // True once the server closed the connection or broke it.
  bool Ended() const { return ended_.load(std::memory_order_relaxed); }
  // Latencies in nanoseconds; only once the readers have stopped.
  const std::vector<int64_t>& Latencies() const { return latencies_; }

 private:
  void Read() {
    if (input_.capacity() - input_.size() < kChunk) input_.reserve(input_.size() + kChunk);
    size_t had = input_.size();
    input_.resize(input_.capacity());
    socket_.async_read_some(asio::buffer(input_.data() + had, input_.size() - had),
                            [self = shared_from_this(), had](beast::error_code ec, size_t n) {
                              self->input_.resize(had + n);
                              if (ec) {
                                self->ended_ = true;
                                return;
                              }
                              self->Parse();
                              if (!self->Ended()) self->Read();
                            });
  }

  void Record(std::string_view payload) {
    int64_t at = sent_.At(SequenceOf(payload));
    if (at <= 0) return;
    latencies_.push_back(Now() - at);
    received_.fetch_add(1, std::memory_order_relaxed);
  }

  void Parse() {
    size_t at = 0;
    while (at < input_.size()) {
      size_t used = kind_ == Kind::kWebSocket ? WebSocketFrame(at) : MqttPacket(at);
      if (used == 0) break;
      at += used;
    }
    input_.erase(0, at);
  }

  // A server's frame is never masked; a close frame ends the connection.
  size_t WebSocketFrame(size_t at) {
    std::string_view in = std::string_view(input_).substr(at);
    if (in.size() < 2) return 0;
    uint8_t opcode = static_cast<uint8_t>(in[0]) & 0x0f;
    uint64_t length = static_cast<uint8_t>(in[1]) & 0x7f;
    size_t head = 2;
    if (length >= 126) {
      size_t bytes = length == 126 ? 2 : 8;
      if (in.size() < 2 + bytes) return 0;
      length = 0;
      for (size_t i = 0; i < bytes; ++i) length = length << 8 | static_cast<uint8_t>(in[2 + i]);
      head += bytes;
    }
    if (in.size() - head < length) return 0;
    if (opcode == 1) Record(in.substr(head, length));
    if (opcode == 8) ended_ = true;
    return head + length;
  }

  size_t MqttPacket(size_t at) {
    size_t p = at + 1, length = 0, shift = 0;
    bool complete = false;
    while (p < input_.size() && shift < 28) {
      uint8_t byte = static_cast<uint8_t>(input_[p++]);
      length |= static_cast<size_t>(byte & 0x7f) << shift;
      shift += 7;
      if ((byte & 0x80) == 0) {
        complete = true;
        break;
      }
    }
    if (!complete || input_.size() - p < length) return 0;
    if ((static_cast<uint8_t>(input_[at]) >> 4) == 3 && length >= 2) {
      size_t topic = (static_cast<uint8_t>(input_[p]) << 8) | static_cast<uint8_t>(input_[p + 1]);
      if (topic + 2 <= length) {
        Record(std::string_view(input_).substr(p + 2 + topic, length - 2 - topic));
      }
    }
    return p + length - at;
  }

  static constexpr size_t kChunk = 16384;
  tcp::socket socket_;
  const Sent& sent_;
  const Kind kind_;
  std::string input_;
  std::vector<int64_t> latencies_;
  std::atomic<size_t> received_{0};
  std::atomic<bool> ended_{false};
};

// Opens a WebSocket on `target` with the token as the offered protocol; false when the server did
// not switch protocols.
bool ConnectWebSocket(Receiver& r, int port, const std::string& target, const std::string& token) {
  beast::error_code ec;
  tcp::socket& s = r.Socket();
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  if (ec) return false;
  std::string request = "GET " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
                        "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " +
                        token + "\r\n\r\n";
  asio::write(s, asio::buffer(request), ec);
  if (ec) return false;
  std::string answer;
  size_t n = asio::read_until(s, asio::dynamic_buffer(answer), "\r\n\r\n", ec);
  if (ec || answer.rfind("HTTP/1.1 101", 0) != 0) return false;
  r.Start(answer.substr(n));
  return true;
}

// MQTT 3.1.1, as little as a QoS 0 subscriber and publisher need.
std::string Packet(uint8_t type, const std::string& body) {
  std::string out(1, static_cast<char>(type));
  size_t n = body.size();
  do {
    uint8_t byte = n % 128;
    n /= 128;
    if (n > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (n > 0);
  return out + body;
}

std::string Str(const std::string& s) {
  return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} + s;
}

// Connects and logs in as `id`; false when the broker refused.
bool MqttConnect(tcp::socket& s, int port, const std::string& id) {
  beast::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  if (ec) return false;
  s.set_option(tcp::no_delay(true));
  // Protocol level 4, a clean session, no keep-alive (the subscribers only read).
  std::string connect = Str("MQTT") + std::string{4, 2, 0, 0} + Str(id);
  asio::write(s, asio::buffer(Packet(0x10, connect)), ec);
  char ack[4];
  asio::read(s, asio::buffer(ack), ec);
  return !ec && ack[0] == 0x20 && ack[3] == 0;
}

bool MqttSubscribe(tcp::socket& s, const std::string& topic) {
  beast::error_code ec;
  asio::write(s, asio::buffer(Packet(0x82, std::string{0, 1} + Str(topic) + '\0')), ec);
  char ack[5];
  asio::read(s, asio::buffer(ack), ec);
  return !ec && static_cast<uint8_t>(ack[0]) == 0x90;
}

// Reader loops, each an io_context run by a thread of its own; receivers are spread over them.
class Readers {
 public:
  explicit Readers(int n) : loops_(n) {}
  ~Readers() { Stop(); }
  asio::io_context& Next() { return loops_[next_++ % loops_.size()]; }
  void Run() {
    for (auto& loop : loops_) {
      guards_.push_back(asio::make_work_guard(loop));
      threads_.emplace_back([&loop] { loop.run(); });
    }
  }
  void Stop() {
    guards_.clear();
    for (auto& loop : loops_) loop.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::deque<asio::io_context> loops_;
  size_t next_ = 0;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// Waits until every receiver has every frame, or none arrived for `kQuiet`, or `kAtMost` passed;
// then stops the readers. Returns how long after the last write that took.
double Drain(Readers& readers, const std::vector<std::shared_ptr<Receiver>>& receivers,
             size_t expected) {
  constexpr auto kQuiet = 3s;
  constexpr auto kAtMost = 60s;
  const auto start = Clock::now();
  auto last_progress = start;
  size_t last = 0;
  for (;;) {
    size_t received = 0;
    for (const auto& r : receivers) received += r->Received();
    if (received != last) last_progress = Clock::now();
    last = received;
    if (received >= expected || Clock::now() - last_progress > kQuiet ||
        Clock::now() - start > kAtMost) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  readers.Stop();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Report(const char* name, const std::vector<std::shared_ptr<Receiver>>& receivers, int writes,
            double drain_s, const ProcessStats& stats) {
  std::vector<int64_t> all;
  size_t ended = 0;
  for (const auto& r : receivers) {
    all.insert(all.end(), r->Latencies().begin(), r->Latencies().end());
    ended += r->Ended();
  }
  std::sort(all.begin(), all.end());
  auto ms = [&](double q) { return QuantileMs(all, q); };
  std::printf(
      "%-10s received %zu of %lld   p50 %7.2f ms   p99 %7.2f ms   max %7.2f ms   "
      "threads %ld   resident %.1f MB   connections closed %zu   drained %.1f s\n",
      name, all.size(), static_cast<long long>(writes) * (long long)receivers.size(), ms(0.5),
      ms(0.99), all.empty() ? 0.0 : all.back() / 1e6, stats.threads, stats.rss_kb / 1024.0, ended,
      drain_s);
}

bool RunServer(int clients, int rate, int writes) {
  veyra::bench::ServerProcess server;
  if (!server.Start()) {
    std::fprintf(stderr, "the server did not start\n");
    server.Stop();
    return false;
  }
  Sent sent(writes);
  Readers readers(kReaders);
  std::vector<std::shared_ptr<Receiver>> ws;
  const std::string target = "/api/v4/things/" + std::to_string(server.thing);
  for (int i = 0; i < clients; ++i) {
    auto r = std::make_shared<Receiver>(readers.Next(), sent, Receiver::Kind::kWebSocket);
    if (!ConnectWebSocket(*r, server.port, target, server.token)) {
      std::fprintf(stderr, "WebSocket %d did not connect\n", i);
      server.Stop();
      return false;
    }
    ws.push_back(std::move(r));
  }
  readers.Run();
  std::vector<std::unique_ptr<veyra::bench::Client>> http;
  std::vector<std::function<void(int)>> send;
  // How long each write took to be answered, by writer.
  std::vector<std::vector<int64_t>> answered(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    auto* c = http.emplace_back(std::make_unique<veyra::bench::Client>(server.port)).get();
    send.push_back([c, &sent, &server, target, times = &answered[w]](int seq) {
      sent.Mark(seq);
      int64_t start = Now();
      c->Call(veyra::bench::http::verb::put, target + "/properties/level", server.token,
              R"({"level":)" + std::to_string(seq) + "}");
      times->push_back(Now() - start);
    });
  }
  Pace(writes, rate, send);
  ProcessStats stats = StatsOf(server.pid);
  double drain_s = Drain(readers, ws, size_t(writes) * ws.size());
  std::vector<int64_t> all;
  for (const auto& times : answered) all.insert(all.end(), times.begin(), times.end());
  std::sort(all.begin(), all.end());
  std::printf("server     writes answered in p50 %7.2f ms   p99 %7.2f ms\n", QuantileMs(all, 0.5),
              QuantileMs(all, 0.99));
  Report("server", ws, writes, drain_s, stats);
  server.Stop();
  return true;
}

bool RunMosquitto(int clients, int rate, int writes) {
  char tmpl[] = "/tmp/veyra-mqtt-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  std::filesystem::path dir = tmpl;
  int port = veyra::FreeLoopbackPort();
  std::ofstream(dir / "mosquitto.conf")
      << "listener " << port
      << " 127.0.0.1\nallow_anonymous true\nmax_connections -1\nset_tcp_nodelay true\n";
  pid_t pid = fork();
  if (pid == 0) {
    FILE* out = std::freopen((dir / "mosquitto.log").c_str(), "w", stdout);
    if (out == nullptr || dup2(fileno(stdout), 2) < 0) _exit(127);
    execl("/usr/sbin/mosquitto", "mosquitto", "-c", (dir / "mosquitto.conf").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  auto stop = [&] {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  Sent sent(writes);
  asio::io_context io;
  auto publisher = std::make_unique<tcp::socket>(io);
  auto deadline = Clock::now() + 10s;
  while (!MqttConnect(*publisher, port, "publisher")) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "mosquitto did not start\n");
      stop();
      return false;
    }
    publisher = std::make_unique<tcp::socket>(io);
    std::this_thread::sleep_for(50ms);
  }
  Readers readers(kReaders);
  std::vector<std::shared_ptr<Receiver>> subs;
  for (int i = 0; i < clients; ++i) {
    auto r = std::make_shared<Receiver>(readers.Next(), sent, Receiver::Kind::kMqtt);
    if (!MqttConnect(r->Socket(), port, "sub" + std::to_string(i)) ||
        !MqttSubscribe(r->Socket(), "things/bench")) {
      std::fprintf(stderr, "subscriber %d did not connect\n", i);
      stop();
      return false;
    }
    r->Start({});
    subs.push_back(std::move(r));
  }
  readers.Run();
  Pace(writes, rate, {[&](int seq) {
         sent.Mark(seq);
         beast::error_code ec;
         asio::write(
             *publisher,
             asio::buffer(Packet(0x30, Str("things/bench") +
                                           R"({"messageType":"propertyStatus","data":{"level":)" +
                                           std::to_string(seq) + "}}")),
             ec);
       }});
  ProcessStats stats = StatsOf(pid);
  double drain_s = Drain(readers, subs, size_t(writes) * subs.size());
  Report("mosquitto", subs, writes, drain_s, stats);
  stop();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  veyra::bench::RaiseDescriptorLimit();
  std::printf("%d clients, %d writes a second for %d s\n", clients, rate, seconds);
  // The servers are forked: nothing may wait in the buffer to be written twice.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  bool ok = RunServer(clients, rate, rate * seconds);
  ok = RunMosquitto(clients, rate, rate * seconds) && ok;
  return ok ? 0 : 1;
}
