// The value history, one day of one property at 1 Hz (86,400 samples), in one run:
//   - BM_Store: the store's sustained rate, samples handed to Store one after another (written
//     100 per transaction) into a file of its own;
//   - BM_RawScan: the raw engine: one LMDB read transaction seeking to the day's first key and
//     stepping over its 86,400 entries (a span of them per call), comparing every key with the
//     day's last and reading every byte of every value;
//   - BM_RawScanByEntry: the same scan stepping entry by entry;
//   - BM_RawScanDecoded: the same walk decoding every record into a sample (the baseline of
//     anything that reads samples, side by side with the key scan);
//   - BM_StoreGet: the store's Get of the day: the same walk with every record decoded into a
//     sample;
//   - BM_EncodePage: the day's page written as the route's JSON, in this process;
//   - BM_StorePage: the store making the day's page part by part from its records, in this
//     process (the route's work without HTTP);
//   - BM_PageOverRest: GET of the day's page from the built server over loopback ("unix" format,
//     authority check, JSON of every sample, the whole answer read);
//   - BM_BareServer: the ceiling of any answer of that size: a bare Beast server in this process
//     sending the page's bytes as they are, read by the same client;
//   - BM_InfluxSelect: InfluxDB 1.x (Debian's influxd, started privately on loopback when it is
//     installed, once the server has stopped) answering a SELECT of the same 86,400 points.
// Items per second are samples per second. Goals: the page over REST at least half the raw
// scan's rate (both scans are reported: a page cannot skip reading its records), and at least
// five times InfluxDB's.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/beast/http/span_body.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/common/veyra_process.h"
#include "common/boot/logger/logger.h"
#include "module/history/internal/store/record.h"
#include "module/history/internal/store/store.h"
#include "module/history/internal/values/page.h"
#include "platform/kv/kv.h"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
namespace store = veyra::module::history::store;
using namespace std::chrono_literals;
using veyra::bench::Client;

constexpr int64_t kSamples = 86'400;
// 2021-10-12T00:00:00Z, in seconds.
constexpr int64_t kDay = 1633996800;

veyra::bench::VeyraProcess* server = nullptr;
uint64_t thing = 0;
// The server's file, opened while the server is stopped: raw, then through the store.
std::unique_ptr<veyra::kv::Env> env;
std::unique_ptr<store::HistoryDatabase> history;
int influx_port = 0;
// The day's page as the server answered it.
std::string page;

fs::path HistoryFile() { return server->dir / "data" / "history.db"; }

api::ValueUpdated Sample(int64_t i) {
  api::ValueUpdated v;
  v.set_timestamp((kDay + i) * 1000);
  v.mutable_value()->set_number_value(20 + static_cast<double>(i % 1000) / 10);
  return v;
}

void BM_Store(benchmark::State& state) {
  fs::path file = server->dir / "store-rate.db";
  auto db = store::NewBoltDB(file.string(), veyra::boot::NewLogger());
  if (!db) return state.SkipWithError(db.error().Text().c_str());
  int64_t i = 0;
  for (auto _ : state) {
    if (!(*db)->Store(1, "level", Sample(i++))) return state.SkipWithError("store failed");
  }
  (void)(*db)->Close();  // at the end; nothing to report
  state.SetItemsProcessed(i);
}

// Hands the value of every key from `first` to `last` to `visit`: one seek, then the cursor's
// entries a span at a time, its quickest way through a range.
template <typename Visit>
veyra::Status Walk(veyra::kv::Txn& txn, const std::string& first, const std::string& last,
                   Visit&& visit) {
  VEYRA_TRY_ASSIGN(cursor, txn.Open());
  VEYRA_TRY_ASSIGN(start, cursor.Seek(first));
  if (!start || start->key > last) return veyra::Ok();
  VEYRA_TRY(visit(start->value));
  std::array<veyra::kv::Cursor::Entry, 256> entries;
  while (true) {
    VEYRA_TRY_ASSIGN(n, cursor.NextUpTo(last, entries));
    for (size_t i = 0; i < n; ++i) VEYRA_TRY(visit(entries[i].value));
    if (n < entries.size()) return veyra::Ok();
  }
}

// Every byte of a value, read as a consumer loads it (eight at a time), and nothing more.
size_t ReadEveryByte(std::string_view v) {
  size_t sum = 0;
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, v.data() + i, sizeof word);
    sum += word;
  }
  for (; i < v.size(); ++i) sum += static_cast<unsigned char>(v[i]);
  return sum;
}

// Runs `scan(txn, first, last, count)` over the day's keys in a read transaction of its own per
// iteration; `count` is the number of samples it visited.
template <typename Scan>
void ScanDay(benchmark::State& state, Scan scan) {
  auto prefix = store::PropertyPrefix(thing, "level");
  const std::string first = store::SampleKey(*prefix, kDay * 1000);
  const std::string last = store::SampleKey(*prefix, (kDay + kSamples) * 1000);
  int64_t n = 0;
  for (auto _ : state) {
    int64_t count = 0;
    veyra::Status st = env->View(
        [&](veyra::kv::Txn& txn) -> veyra::Status { return scan(txn, first, last, count); });
    if (!st || count != kSamples) return state.SkipWithError("scan failed");
    n += count;
  }
  state.SetItemsProcessed(n);
}

void BM_RawScan(benchmark::State& state) {
  ScanDay(state,
          [](veyra::kv::Txn& txn, const std::string& first, const std::string& last,
             int64_t& count) -> veyra::Status {
            size_t bytes = 0;
            VEYRA_TRY(Walk(txn, first, last, [&](std::string_view v) {
              bytes += ReadEveryByte(v);
              ++count;
              return veyra::Ok();
            }));
            benchmark::DoNotOptimize(bytes);
            return veyra::Ok();
          });
}

// The same scan stepping entry by entry (Cursor::Next), as the figures before the spans were
// measured.
void BM_RawScanByEntry(benchmark::State& state) {
  ScanDay(state,
          [](veyra::kv::Txn& txn, const std::string& first, const std::string& last,
             int64_t& count) -> veyra::Status {
            size_t bytes = 0;
            VEYRA_TRY_ASSIGN(cursor, txn.Open());
            VEYRA_TRY_ASSIGN(start, cursor.Seek(first));
            for (auto e = start; e && e->key <= last;) {
              bytes += ReadEveryByte(e->value);
              ++count;
              VEYRA_TRY_ASSIGN(next, cursor.Next());
              e = next;
            }
            benchmark::DoNotOptimize(bytes);
            return veyra::Ok();
          });
}

void BM_RawScanDecoded(benchmark::State& state) {
  veyra::module::history::values::HistoricalValue sample;
  ScanDay(state,
          [&sample](veyra::kv::Txn& txn, const std::string& first, const std::string& last,
                    int64_t& count) -> veyra::Status {
            double sum = 0;
            VEYRA_TRY(Walk(txn, first, last, [&](std::string_view v) -> veyra::Status {
              sample.Value.reset();
              VEYRA_TRY(store::DecodeSample(v, sample));
              sum += sample.Value->number_value();
              ++count;
              return veyra::Ok();
            }));
            benchmark::DoNotOptimize(sum);
            return veyra::Ok();
          });
}

// Opens the file through the store once the raw scans are done with it; false when it failed.
bool OpenHistory(benchmark::State& state) {
  if (history) return true;
  (void)env->Close();  // at the end; nothing to report
  env.reset();
  auto db = store::NewBoltDB(HistoryFile().string(), veyra::boot::NewLogger());
  if (!db) {
    state.SkipWithError(db.error().Text().c_str());
    return false;
  }
  history = std::move(*db);
  return true;
}

void BM_StoreGet(benchmark::State& state) {
  if (!OpenHistory(state)) return;
  int64_t n = 0;
  for (auto _ : state) {
    auto got = history->Get(thing, "level", kDay * 1'000'000'000, (kDay + kSamples) * 1'000'000'000,
                            kSamples);
    if (!got || got->size() != kSamples) return state.SkipWithError("get failed");
    n += static_cast<int64_t>(got->size());
  }
  state.SetItemsProcessed(n);
}

void BM_EncodePage(benchmark::State& state) {
  if (!OpenHistory(state)) return;
  veyra::module::history::values::PropertyHistory page;
  page.Format = "unix";
  page.ThingId = thing;
  auto got = history->Get(thing, "level", kDay * 1'000'000'000, (kDay + kSamples) * 1'000'000'000,
                          kSamples);
  if (!got) return state.SkipWithError("get failed");
  page.Items = std::move(*got);
  page.Amount = kSamples;
  int64_t n = 0;
  for (auto _ : state) {
    auto body = veyra::module::history::values::Encode(page);
    if (!body) return state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(body->data());
    n += kSamples;
  }
  state.SetItemsProcessed(n);
}

void BM_StorePage(benchmark::State& state) {
  if (!OpenHistory(state)) return;
  veyra::module::history::values::PropertyHistory page;
  page.Format = "unix";
  page.ThingId = thing;
  int64_t n = 0;
  std::string part;
  std::chrono::steady_clock::duration walk{};
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    auto parts = history->OpenPage(page, "level", kDay * 1'000'000'000,
                                   (kDay + kSamples) * 1'000'000'000, kSamples);
    walk += std::chrono::steady_clock::now() - started;
    if (!parts) return state.SkipWithError("page failed");
    // Part by part into one buffer, as the server takes them to send.
    for (bool more = true; more;) {
      part.clear();
      auto next = (*parts)->Next(part);
      if (!next) return state.SkipWithError("page failed");
      benchmark::DoNotOptimize(part.data());
      more = *next;
    }
    n += kSamples;
  }
  // The walk of the window (the records copied, the first batches handed to the encoders) of
  // each page, apart from the rest of it.
  state.counters["walk_ms"] = std::chrono::duration<double, std::milli>(walk).count() /
                              static_cast<double>(state.iterations());
  state.SetItemsProcessed(n);
}

void BM_PageOverRest(benchmark::State& state) {
  if (server->pid < 0) {
    if (env) (void)env->Close();  // at the end; nothing to report
    env.reset();
    if (history) (void)history->Close();  // at the end; nothing to report
    history.reset();
    if (!server->Start(VEYRA_BINARY_PATH, server->dir)) {
      return state.SkipWithError("the server did not start again");
    }
  }
  const std::string target = "/api/v4/things/" + std::to_string(thing) +
                             "/properties/level/history?format=unix&start=" + std::to_string(kDay) +
                             "&end=" + std::to_string(kDay + kSamples);
  Client c(server->port);
  int64_t n = 0;
  std::string body;
  for (auto _ : state) {
    if (c.Call(http::verb::get, target, server->token, "", &body) != 200) {
      return state.SkipWithError(("page failed: " + body.substr(0, 200)).c_str());
    }
    if (body.find("\"amount\": 86400,") == std::string::npos) {
      return state.SkipWithError("the page is not the whole day");
    }
    n += kSamples;
  }
  state.counters["bytes_per_page"] = static_cast<double>(body.size());
  state.SetItemsProcessed(n);
  page = std::move(body);
}

// One connection of a bare Beast server that answers every request with `page`, unchanged.
void ServeFixed(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::asio::ip::tcp::socket socket = acceptor.accept();
  socket.set_option(boost::asio::ip::tcp::no_delay(true));
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::empty_body> req;
    boost::beast::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    http::response<http::span_body<const char>> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = boost::beast::span<const char>(page.data(), page.size());
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec) return;
  }
}

void BM_BareServer(benchmark::State& state) {
  if (page.empty()) return state.SkipWithError("no page to send");
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(0)});
  std::thread serving([&] { ServeFixed(acceptor); });
  int64_t n = 0;
  {
    Client c(acceptor.local_endpoint().port());
    std::string body;
    for (auto _ : state) {
      if (c.Call(http::verb::get, "/", "", "", &body) != 200 || body.size() != page.size()) {
        state.SkipWithError("the fixed answer failed");
        break;
      }
      n += kSamples;
    }
  }
  serving.join();
  state.SetItemsProcessed(n);
}

pid_t StartInflux(const fs::path& dir);
pid_t influx = 0;  // not started yet; -1: not there

void BM_InfluxSelect(benchmark::State& state) {
  if (influx == 0) {
    // Each engine has the machine to itself.
    server->Stop();
    influx = StartInflux(server->dir);
  }
  if (influx_port == 0) return state.SkipWithError("influxd is not installed or did not start");
  const std::string q = "SELECT%20*%20FROM%20%22bench%22%20WHERE%20time%20%3E%3D%20" +
                        std::to_string(kDay) + "000000000%20AND%20time%20%3C%3D%20" +
                        std::to_string(kDay + kSamples - 1) + "000000000";
  Client c(influx_port);
  int64_t n = 0;
  std::string body;
  for (auto _ : state) {
    if (c.Call(http::verb::get, "/query?db=bench&q=" + q, "", "", &body) != 200) {
      return state.SkipWithError("select failed");
    }
    n += kSamples;
  }
  if (body.find(std::to_string(kDay + kSamples - 1)) == std::string::npos &&
      body.find("2021-10-12T23:59:59Z") == std::string::npos) {
    state.SkipWithError("the answer is not the whole day");
  }
  state.SetItemsProcessed(n);
}

BENCHMARK(BM_Store)->Iterations(200'000)->UseRealTime();
BENCHMARK(BM_RawScan)->UseRealTime()->MinTime(2);
BENCHMARK(BM_RawScanByEntry)->UseRealTime()->MinTime(2);
BENCHMARK(BM_RawScanDecoded)->UseRealTime()->MinTime(2);
BENCHMARK(BM_StoreGet)->UseRealTime()->MinTime(2);
BENCHMARK(BM_EncodePage)->UseRealTime()->MinTime(2);
BENCHMARK(BM_StorePage)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PageOverRest)->UseRealTime()->MinTime(3);
BENCHMARK(BM_BareServer)->UseRealTime()->MinTime(3);
BENCHMARK(BM_InfluxSelect)->UseRealTime()->MinTime(3);

// Makes the thing and its property through the server, then writes the day into its file while
// the server is stopped.
bool Prepare() {
  Client c(server->port);
  std::string answer;
  if (c.Call(http::verb::post, "/api/v4/things", server->token,
             R"({"name":"bench","@type":"virtual.virtual"})", &answer) != 201) {
    std::fprintf(stderr, "creating the thing: %s\n", answer.c_str());
    return false;
  }
  thing = nlohmann::json::parse(answer).at("id");
  if (c.Call(http::verb::post, "/api/v4/things/bench/properties", server->token,
             R"({"name":"level","type":"float64"})") != 201) {
    return false;
  }
  server->Stop();
  auto db = store::NewBoltDB(HistoryFile().string(), veyra::boot::NewLogger());
  if (!db) return false;
  for (int64_t i = 0; i < kSamples; ++i) {
    if (!(*db)->Store(thing, "level", Sample(i))) return false;
  }
  if (!(*db)->Close()) return false;
  auto opened = veyra::kv::Env::Open(HistoryFile().string(), 0640);
  if (!opened) return false;
  env = std::move(*opened);
  return true;
}

// Starts influxd on loopback with its data in `dir` and loads the same day; its pid, or -1.
pid_t StartInflux(const fs::path& dir) {
  const char* binary = "/usr/bin/influxd";
  if (access(binary, X_OK) != 0) return -1;
  int http_port = veyra::FreeLoopbackPort();
  int bind_port = veyra::FreeLoopbackPort();
  fs::path conf = dir / "influxdb.conf";
  std::ofstream(conf) << "reporting-disabled = true\nbind-address = \"127.0.0.1:" << bind_port
                      << "\"\n[meta]\n  dir = \"" << (dir / "meta").string() << "\"\n[data]\n"
                      << "  dir = \"" << (dir / "data").string() << "\"\n  wal-dir = \""
                      << (dir / "wal").string() << "\"\n  query-log-enabled = false\n[http]\n"
                      << "  enabled = true\n  bind-address = \"127.0.0.1:" << http_port
                      << "\"\n  auth-enabled = false\n  log-enabled = false\n"
                      << "  max-row-limit = 0\n";
  pid_t pid = fork();
  if (pid == 0) {
    FILE* out = std::freopen((dir / "influxd.log").c_str(), "w", stdout);
    if (out == nullptr || dup2(fileno(stdout), 2) < 0) _exit(127);
    execl(binary, binary, "run", "-config", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + 30s;
  bool up = false;
  while (!up && std::chrono::steady_clock::now() < deadline) {
    try {
      Client c(http_port);
      up = c.Call(http::verb::get, "/ping", "", "") == 204;
    } catch (const std::exception&) {
    }
    if (!up) std::this_thread::sleep_for(100ms);
  }
  Client c(http_port);
  if (!up || c.Call(http::verb::post, "/query?q=CREATE%20DATABASE%20bench", "", "") != 200) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  std::string lines;
  for (int64_t i = 0; i < kSamples; ++i) {
    api::ValueUpdated v = Sample(i);
    lines += "bench value=" + std::to_string(v.value().number_value()) + " " +
             std::to_string(v.timestamp()) + "\n";
    if ((i + 1) % 10'000 == 0 || i + 1 == kSamples) {
      if (c.Call(http::verb::post, "/write?db=bench&precision=ms", "", lines, nullptr,
                 "text/plain") != 204) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
      }
      lines.clear();
    }
  }
  influx_port = http_port;
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  veyra::bench::VeyraProcess s;
  server = &s;
  if (!s.Start(VEYRA_BINARY_PATH) || !Prepare()) {
    std::fprintf(stderr, "the server did not start or the day was not written; see %s\n",
                 (s.dir / "server.log").c_str());
    s.Stop();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  if (influx > 0) {
    kill(influx, SIGTERM);
    waitpid(influx, nullptr, 0);
  }
  env.reset();
  history.reset();
  s.Remove();
  benchmark::Shutdown();
  return 0;
}
