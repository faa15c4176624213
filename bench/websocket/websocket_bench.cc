// Live values to many WebSocket clients of one thing next to an MQTT broker's fan-out of the same
// payloads, in one run:
//   - the server (the built binary): `clients` WebSockets on the thing "bench", the token offered
//     as the protocol; writers send `rate` value writes a second over REST (PUT of "level", the
//     value a sequence number) from four keep-alive connections; every client measures from the
//     start of the write to its receipt of the "propertyStatus" frame with that value;
//   - Mosquitto (Debian's `mosquitto`): `clients` subscribers of one topic on loopback, and a
//     publisher that sends the same frames at the same rate; latency from the publish to each
//     receipt.
// Prints for each: frames received of those expected, latency p50, p99 and maximum, and the
// broker's or server's threads and resident memory at the end of the run; for the server also how
// long its writes took to be answered (the part of the latency spent before the fan-out). Goal:
// the server's p99 below 20 ms.
//
//   bench_websocket [clients (default 1000)] [writes per second (1000)] [seconds (5)]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// Receipts of one client: latencies in nanoseconds. Each client is served by one handler chain
// at a time, so its vector needs no lock.
struct Receipts {
  std::vector<int64_t> latencies;
  void Record(std::string_view frame, const Sent& sent) {
    int64_t seq = SequenceOf(frame);
    int64_t at = sent.At(seq);
    if (at > 0) latencies.push_back(Now() - at);
  }
};

class WsClient : public std::enable_shared_from_this<WsClient> {
 public:
  WsClient(asio::io_context& io, const Sent& sent) : ws_(io), sent_(sent) {}
  bool Connect(int port, const std::string& target, const std::string& token) {
    beast::error_code ec;
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)},
                             ec);
    if (ec) return false;
    ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, token);
    }));
    ws_.handshake("127.0.0.1", target, ec);
    return !ec;
  }
  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->receipts.Record(beast::buffers_to_string(self->buffer_.data()), self->sent_);
      self->buffer_.consume(self->buffer_.size());
      self->Read();
    });
  }
  Receipts receipts;

 private:
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  const Sent& sent_;
};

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

class MqttClient : public std::enable_shared_from_this<MqttClient> {
 public:
  MqttClient(asio::io_context& io, const Sent& sent) : socket_(io), sent_(sent) {}

  bool Connect(int port, const std::string& id) {
    beast::error_code ec;
    socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
    if (ec) return false;
    socket_.set_option(tcp::no_delay(true));
    std::string connect = Str("MQTT") + std::string{4, 2, 0, 60} + Str(id);
    asio::write(socket_, asio::buffer(Packet(0x10, connect)), ec);
    char ack[4];
    asio::read(socket_, asio::buffer(ack), ec);
    return !ec && ack[0] == 0x20 && ack[3] == 0;
  }
  bool Subscribe(const std::string& topic) {
    beast::error_code ec;
    asio::write(socket_, asio::buffer(Packet(0x82, std::string{0, 1} + Str(topic) + '\0')), ec);
    char ack[5];
    asio::read(socket_, asio::buffer(ack), ec);
    return !ec && static_cast<uint8_t>(ack[0]) == 0x90;
  }
  void Publish(const std::string& topic, const std::string& payload) {
    beast::error_code ec;
    asio::write(socket_, asio::buffer(Packet(0x30, Str(topic) + payload)), ec);
  }
  void Read() {
    socket_.async_read_some(asio::buffer(chunk_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return;
                              self->input_.append(self->chunk_, n);
                              self->Parse();
                              self->Read();
                            });
  }
  Receipts receipts;

 private:
  void Parse() {
    size_t at = 0;
    for (;;) {
      size_t p = at + 1, length = 0, shift = 0;
      bool complete = false;
      while (p < input_.size()) {
        uint8_t byte = static_cast<uint8_t>(input_[p++]);
        length |= static_cast<size_t>(byte & 0x7f) << shift;
        shift += 7;
        if ((byte & 0x80) == 0) {
          complete = true;
          break;
        }
      }
      if (!complete || input_.size() - p < length) break;
      if ((static_cast<uint8_t>(input_[at]) >> 4) == 3 && length >= 2) {
        size_t topic = (static_cast<uint8_t>(input_[p]) << 8) | static_cast<uint8_t>(input_[p + 1]);
        receipts.Record(std::string_view(input_).substr(p + 2 + topic, length - 2 - topic), sent_);
      }
      at = p + length;
    }
    input_.erase(0, at);
  }

  tcp::socket socket_;
  const Sent& sent_;
  char chunk_[16384];
  std::string input_;
};

template <typename C>
void Report(const char* name, const std::vector<std::shared_ptr<C>>& clients, int writes,
            const ProcessStats& stats) {
  std::vector<int64_t> all;
  for (const auto& c : clients) {
    all.insert(all.end(), c->receipts.latencies.begin(), c->receipts.latencies.end());
  }
  std::sort(all.begin(), all.end());
  auto ms = [&](double q) { return QuantileMs(all, q); };
  std::printf(
      "%-10s received %zu of %lld   p50 %7.2f ms   p99 %7.2f ms   max %7.2f ms   "
      "threads %ld   resident %.1f MB\n",
      name, all.size(), static_cast<long long>(writes) * (long long)clients.size(), ms(0.5),
      ms(0.99), all.empty() ? 0.0 : all.back() / 1e6, stats.threads, stats.rss_kb / 1024.0);
}

// Runs `io` on `kReaders` threads until `work` returns.
void WithIo(asio::io_context& io, const std::function<void()>& work) {
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) readers.emplace_back([&] { io.run(); });
  work();
  guard.reset();
  io.stop();
  for (auto& t : readers) t.join();
}

bool RunServer(int clients, int rate, int writes) {
  veyra::bench::ServerProcess server;
  if (!server.Start()) {
    std::fprintf(stderr, "the server did not start\n");
    server.Stop();
    return false;
  }
  Sent sent(writes);
  asio::io_context io;
  std::vector<std::shared_ptr<WsClient>> ws;
  const std::string target = "/api/v4/things/" + std::to_string(server.thing);
  for (int i = 0; i < clients; ++i) {
    auto c = std::make_shared<WsClient>(io, sent);
    if (!c->Connect(server.port, target, server.token)) {
      std::fprintf(stderr, "WebSocket %d did not connect\n", i);
      server.Stop();
      return false;
    }
    c->Read();
    ws.push_back(std::move(c));
  }
  ProcessStats stats;
  WithIo(io, [&] {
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
    std::vector<int64_t> all;
    for (const auto& times : answered) all.insert(all.end(), times.begin(), times.end());
    std::sort(all.begin(), all.end());
    std::printf("server     writes answered in p50 %7.2f ms   p99 %7.2f ms\n", QuantileMs(all, 0.5),
                QuantileMs(all, 0.99));
    std::this_thread::sleep_for(1s);
    stats = StatsOf(server.pid);
  });
  Report("server", ws, writes, stats);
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
  auto publisher = std::make_shared<MqttClient>(io, sent);
  auto deadline = Clock::now() + 10s;
  while (!publisher->Connect(port, "publisher")) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "mosquitto did not start\n");
      stop();
      return false;
    }
    publisher = std::make_shared<MqttClient>(io, sent);
    std::this_thread::sleep_for(50ms);
  }
  std::vector<std::shared_ptr<MqttClient>> subs;
  for (int i = 0; i < clients; ++i) {
    auto c = std::make_shared<MqttClient>(io, sent);
    if (!c->Connect(port, "sub" + std::to_string(i)) || !c->Subscribe("things/bench")) {
      std::fprintf(stderr, "subscriber %d did not connect\n", i);
      stop();
      return false;
    }
    c->Read();
    subs.push_back(std::move(c));
  }
  ProcessStats stats;
  WithIo(io, [&] {
    Pace(writes, rate, {[&](int seq) {
           sent.Mark(seq);
           publisher->Publish(
               "things/bench",
               R"({"messageType":"propertyStatus","data":{"level":)" + std::to_string(seq) + "}}");
         }});
    std::this_thread::sleep_for(1s);
    stats = StatsOf(pid);
  });
  Report("mosquitto", subs, writes, stats);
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
