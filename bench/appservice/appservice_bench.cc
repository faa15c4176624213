// Live property values to many operator-app streams next to a bare grpc++ callback server that
// streams the same Notification bytes to the same clients, in one run:
//   - the server (the built binary): `streams` ReceiveUpdates streams on the property "level" of
//     the virtual thing "bench"; values are written with SendUpdate (through the server's command
//     client to the commander) at `rate` a second, each value its sequence number; every stream
//     measures from the start of the write to its receipt of the update;
//   - then the server saturated: eight writers send SendUpdate back to back; deliveries a second;
//   - the bare server (in this process, on the same generated service): the same update
//     notifications broadcast to `streams` streams at the same rate, then every stream written
//     back to back; deliveries a second.
// The clients are the project's generated stubs on the callback API, over eight connections.
// Prints, for each, notifications delivered of those expected, deliveries a second, latency p50,
// p99 and maximum, the streams ended by the server, and the server's threads; for the server also
// how long its writes took to be answered. Goals: every value
// delivered, p99 below 50 ms, and a saturated rate of at least half the bare server's.
//
//   bench_appservice [streams (default 500)] [writes per second (200)] [seconds (10)]
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/fanout.h"
#include "bench/server_process.h"
#include "platform/base/free_port.h"
#include "property/property.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using property::Notification;
using veyra::bench::Now;
using veyra::bench::Pace;
using veyra::bench::QuantileMs;
using veyra::bench::Sent;
using veyra::bench::StatsOf;

constexpr int kChannels = 8;
constexpr int kSaturatingWriters = 8;
constexpr auto kSaturatedWindow = 5s;

// One stream of the client: counts every update with a value, and records the latency of those
// whose value is a sequence number of `sent`.
class Reader : public grpc::ClientReadReactor<Notification> {
 public:
  Reader(property::PropertyUpdates::Stub& stub, const property::SubscribeRequest& request,
         const std::string& token, const Sent* sent)
      : sent_(sent) {
    if (!token.empty()) ctx_.AddMetadata("token", token);
    stub.async()->ReceiveUpdates(&ctx_, &request, this);
    StartRead(&message_);
    StartCall();
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;
    if (message_.has_com_state() && message_.com_state().status() == api::ComState::READY) {
      ready_.store(true);
    } else if (message_.has_update() && message_.update().has_value()) {
      delivered_.fetch_add(1, std::memory_order_relaxed);
      auto seq = static_cast<int64_t>(message_.update().value().number_value());
      if (int64_t at = sent_ != nullptr ? sent_->At(seq) : 0; at > 0) {
        latencies_.push_back(Now() - at);
        if (seq <= last_) ++out_of_order_;
        last_ = seq;
      }
    }
    StartRead(&message_);
  }

  void OnDone(const grpc::Status&) override {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  void Cancel() { ctx_.TryCancel(); }
  void Await() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }
  bool Done() {
    std::lock_guard lock(mu_);
    return done_;
  }

  std::atomic<bool> ready_{false};
  std::atomic<int64_t> delivered_{0};
  // Read after the stream is done or the run has drained.
  std::vector<int64_t> latencies_;
  int64_t out_of_order_ = 0;

 private:
  grpc::ClientContext ctx_;
  const Sent* sent_;
  Notification message_;
  int64_t last_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

struct Clients {
  std::vector<std::unique_ptr<property::PropertyUpdates::Stub>> stubs;
  std::vector<std::unique_ptr<Reader>> readers;

  Clients(const std::string& address, int n, const std::string& token, uint64_t thing,
          const Sent* sent) {
    for (int i = 0; i < kChannels; ++i) {
      grpc::ChannelArguments args;
      // A connection of its own for each channel.
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      args.SetInt("bench.channel", i);
      stubs.push_back(property::PropertyUpdates::NewStub(
          grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args)));
    }
    property::SubscribeRequest request;
    auto* t = request.add_things();
    t->set_thing_id(thing);
    auto* p = t->add_properties();
    p->set_name("level");
    p->set_type(12);  // float64
    for (int i = 0; i < n; ++i) {
      readers.push_back(std::make_unique<Reader>(*stubs[i % kChannels], request, token, sent));
    }
  }

  bool AwaitReady(std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (std::all_of(readers.begin(), readers.end(), [](auto& r) { return r->ready_.load(); })) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  int64_t Delivered() const {
    int64_t n = 0;
    for (const auto& r : readers) n += r->delivered_.load(std::memory_order_relaxed);
    return n;
  }

  // Waits until `expected` were delivered or `limit` has passed.
  void Drain(int64_t expected, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (Delivered() < expected && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }

  // Cancels the streams and waits for their ends; returns how many the server had ended before.
  int Close() {
    int ended = 0;
    for (auto& r : readers) ended += r->Done() ? 1 : 0;
    for (auto& r : readers) r->Cancel();
    for (auto& r : readers) r->Await();
    return ended;
  }
};

void Report(const char* name, Clients& clients, int64_t expected, double seconds, int ended,
            long threads) {
  std::vector<int64_t> all;
  int64_t out_of_order = 0;
  for (const auto& r : clients.readers) {
    all.insert(all.end(), r->latencies_.begin(), r->latencies_.end());
    out_of_order += r->out_of_order_;
  }
  std::sort(all.begin(), all.end());
  auto ms = [&](double q) { return QuantileMs(all, q); };
  std::printf(
      "%-18s delivered %lld of %lld (%.0f/s)   p50 %6.2f ms   p99 %6.2f ms   max %7.2f ms   "
      "out of order %lld   streams ended %d   threads %ld\n",
      name, static_cast<long long>(clients.Delivered()), static_cast<long long>(expected),
      double(clients.Delivered()) / seconds, ms(0.5), ms(0.99),
      all.empty() ? 0.0 : all.back() / 1e6, static_cast<long long>(out_of_order), ended, threads);
}

void ReportRate(const char* name, int64_t delivered, double seconds, int ended, long threads) {
  std::printf("%-18s delivered %lld in %.1f s: %.0f/s   streams ended %d   threads %ld\n", name,
              static_cast<long long>(delivered), seconds, double(delivered) / seconds, ended,
              threads);
}

// Deliveries in a window of `kSaturatedWindow` after one second of warm-up, while `load` runs.
double SaturatedRate(Clients& clients, int64_t* delivered) {
  std::this_thread::sleep_for(1s);
  int64_t before = clients.Delivered();
  auto start = Clock::now();
  std::this_thread::sleep_for(kSaturatedWindow);
  *delivered = clients.Delivered() - before;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

property::Update UpdateOf(uint64_t thing, double value) {
  property::Update u;
  u.mutable_id()->set_thingid(thing);
  u.mutable_id()->set_name("level");
  u.mutable_value()->set_number_value(value);
  return u;
}

// The server's saturated rate, printed next to the bare server's.
double server_saturated = 0;

bool RunServer(int streams, int rate, int writes) {
  veyra::bench::ServerProcess server;
  if (!server.Start()) {
    std::fprintf(stderr, "the server did not start\n");
    server.Stop();
    return false;
  }
  const std::string address = "127.0.0.1:" + std::to_string(server.grpc_port);
  auto writer = property::PropertyUpdates::NewStub(
      grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  auto write = [&](property::PropertyUpdates::Stub& stub, double value) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("token", server.token);
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    property::StatusMessage answer;
    auto st = stub.SendUpdate(&ctx, UpdateOf(server.thing, value), &answer);
    return st.ok() && answer.status() == property::OK;
  };
  bool ok = true;
  {
    Sent sent(writes);
    Clients clients(address, streams, server.token, server.thing, &sent);
    if (!clients.AwaitReady(60s)) {
      std::fprintf(stderr, "the streams did not become ready\n");
      server.Stop();
      return false;
    }
    int refused = 0;
    // How long each write took to be answered: the part of the latency before the fan-out.
    std::vector<int64_t> answered;
    auto start = Clock::now();
    Pace(writes, rate, {[&](int seq) {
           sent.Mark(seq);
           if (!write(*writer, seq)) ++refused;
           answered.push_back(Now() - sent.At(seq));
         }});
    std::sort(answered.begin(), answered.end());
    std::printf("server             writes answered in p50 %6.2f ms   p99 %6.2f ms\n",
                QuantileMs(answered, 0.5), QuantileMs(answered, 0.99));
    clients.Drain(int64_t(writes) * streams, 10s);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    long threads = StatsOf(server.pid).threads;
    int ended = clients.Close();
    if (refused > 0) std::fprintf(stderr, "%d writes refused\n", refused);
    Report("server", clients, int64_t(writes) * streams, seconds, ended, threads);
    ok = clients.Delivered() == int64_t(writes) * streams && refused == 0;
  }
  {
    Clients clients(address, streams, server.token, server.thing, nullptr);
    if (!clients.AwaitReady(60s)) {
      std::fprintf(stderr, "the streams did not become ready\n");
      server.Stop();
      return false;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kSaturatingWriters; ++w) {
      writers.emplace_back([&, w] {
        auto stub = property::PropertyUpdates::NewStub(
            grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
        for (int64_t n = 0; !stop.load(); ++n) write(*stub, double(w * 1'000'000'000LL + n));
      });
    }
    int64_t delivered = 0;
    double seconds = SaturatedRate(clients, &delivered);
    long threads = StatsOf(server.pid).threads;
    stop = true;
    for (auto& t : writers) t.join();
    server_saturated = double(delivered) / seconds;
    ReportRate("server saturated", delivered, seconds, clients.Close(), threads);
  }
  server.Stop();
  return ok;
}

// The bare server: every open stream gets what is broadcast, or, when `flood` is set, is written
// back to back.
class Bare : public property::PropertyUpdates::CallbackService {
 public:
  class Stream : public grpc::ServerWriteReactor<Notification> {
   public:
    Stream(Bare& bare, bool flood) : bare_(bare), flood_(flood) {
      std::lock_guard lock(mu_);
      Notification ready;
      ready.mutable_com_state()->set_status(api::ComState::READY);
      queue_.push_back(std::move(ready));
      Pump();
    }
    void Push(const Notification& n) {
      std::lock_guard lock(mu_);
      queue_.push_back(n);
      if (!writing_) Pump();
    }
    void OnWriteDone(bool ok) override {
      std::lock_guard lock(mu_);
      writing_ = false;
      if (!ok || finished_) return;
      if (flood_ && queue_.empty() && !bare_.stopping_.load()) {
        *current_.mutable_update() = UpdateOf(bare_.thing_, double(++flooded_));
        writing_ = true;
        StartWrite(&current_);
        return;
      }
      Pump();
    }
    void OnCancel() override {
      std::lock_guard lock(mu_);
      finished_ = true;
      Finish(grpc::Status::CANCELLED);
    }
    void OnDone() override {
      bare_.Remove(this);
      delete this;
    }

   private:
    void Pump() {
      if (writing_ || finished_) return;
      if (queue_.empty()) {
        if (!flood_) return;
        queue_.push_back(Notification());
        *queue_.back().mutable_update() = UpdateOf(bare_.thing_, double(++flooded_));
      }
      current_ = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      StartWrite(&current_);
    }

    Bare& bare_;
    const bool flood_;
    // Recursive: a write may complete on the thread that starts it.
    std::recursive_mutex mu_;
    std::deque<Notification> queue_;
    Notification current_;
    bool writing_ = false;
    bool finished_ = false;
    int64_t flooded_ = 0;
  };

  explicit Bare(uint64_t thing) : thing_(thing) {}

  grpc::ServerWriteReactor<Notification>* ReceiveUpdates(
      grpc::CallbackServerContext*, const property::SubscribeRequest*) override {
    auto* s = new Stream(*this, flood_.load());
    std::lock_guard lock(mu_);
    streams_.push_back(s);
    return s;
  }

  void Broadcast(const Notification& n) {
    std::lock_guard lock(mu_);
    for (auto* s : streams_) s->Push(n);
  }

  void Remove(Stream* s) {
    std::lock_guard lock(mu_);
    streams_.erase(std::find(streams_.begin(), streams_.end(), s));
  }

  std::atomic<bool> flood_{false};
  std::atomic<bool> stopping_{false};

 private:
  const uint64_t thing_;
  std::mutex mu_;
  std::vector<Stream*> streams_;
};

bool RunBare(int streams, int rate, int writes) {
  constexpr uint64_t kThing = 1;
  Bare bare(kThing);
  const std::string address = "127.0.0.1:" + std::to_string(veyra::FreeLoopbackPort());
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  builder.RegisterService(&bare);
  auto server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "the bare server did not start\n");
    return false;
  }
  bool ok = true;
  {
    Sent sent(writes);
    Clients clients(address, streams, "", kThing, &sent);
    if (!clients.AwaitReady(60s)) {
      std::fprintf(stderr, "the bare streams did not become ready\n");
      return false;
    }
    auto start = Clock::now();
    Pace(writes, rate, {[&](int seq) {
           sent.Mark(seq);
           Notification n;
           *n.mutable_update() = UpdateOf(kThing, seq);
           bare.Broadcast(n);
         }});
    clients.Drain(int64_t(writes) * streams, 10s);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Report("bare", clients, int64_t(writes) * streams, seconds, clients.Close(),
           StatsOf(getpid()).threads);
    ok = clients.Delivered() == int64_t(writes) * streams;
  }
  {
    bare.flood_ = true;
    Clients clients(address, streams, "", kThing, nullptr);
    if (!clients.AwaitReady(60s)) {
      std::fprintf(stderr, "the bare streams did not become ready\n");
      return false;
    }
    int64_t delivered = 0;
    double seconds = SaturatedRate(clients, &delivered);
    long threads = StatsOf(getpid()).threads;
    bare.stopping_ = true;
    ReportRate("bare saturated", delivered, seconds, clients.Close(), threads);
    double bare_rate = double(delivered) / seconds;
    std::printf("saturated: server / bare = %.2f\n", server_saturated / bare_rate);
  }
  server->Shutdown(std::chrono::system_clock::now() + 5s);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 500;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 200;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  veyra::bench::RaiseDescriptorLimit();
  std::printf("%d streams, %d writes a second for %d s (%d notifications a second)\n", streams,
              rate, seconds, streams * rate);
  // The server is forked: nothing may wait in the buffer to be written twice.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  bool ok = RunServer(streams, rate, rate * seconds);
  ok = RunBare(streams, rate, rate * seconds) && ok;
  return ok ? 0 : 1;
}
