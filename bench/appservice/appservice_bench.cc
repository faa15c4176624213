// Live property values to many operator-app streams next to a bare grpc++ callback server that
// streams the same Notification bytes to the same clients, in one run:
//   - the server (the built binary): `streams` ReceiveUpdates streams on the property "level" of
//     the virtual thing "bench"; values are written with SendUpdate (through the server's command
//     client to the commander) at `rate` a second by 16 writers that share the pace, each value
//     its sequence number; every stream measures from the start of the write to its receipt of
//     the update;
//   - then the server saturated: eight writers send SendUpdate back to back; deliveries a second;
//   - the bare server (in this process, on the same generated service): the same update
//     notifications, each encoded once, broadcast to `streams` streams at the same rate by four
//     threads, then every stream written back to back; deliveries a second.
// The clients are the project's generated stubs on the asynchronous API, over eight connections,
// each with a completion queue and a thread of its own.
// Prints, for each, notifications delivered of those expected, deliveries a second, latency p50,
// p99 and maximum, the streams ended by the server, and the server's threads; for the server also
// how long its writes took to be answered. Goals: every value
// delivered, p99 below 50 ms, and a saturated rate of at least half the bare server's.
//
//   bench_appservice [streams (default 500)] [writes per second (200)] [seconds (10)]
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <array>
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
// Writers that share the paced writes to the server.
constexpr int kPacedWriters = 16;
// Threads of the bare server that hand what is broadcast to its streams.
constexpr size_t kBareGroups = 4;
constexpr auto kSaturatedWindow = 5s;

// One stream of the client: counts every update with a value, and records the latency of those
// whose value is a sequence number of `sent`. Its events come from the completion queue of its
// channel, one thread each.
class Reader {
 public:
  enum class Step { kStart, kRead, kFinish };
  struct Tag {
    Reader* reader;
    Step step;
  };

  Reader(property::PropertyUpdates::Stub& stub, grpc::CompletionQueue& cq,
         const property::SubscribeRequest& request, const std::string& token, const Sent* sent,
         size_t expected)
      : sent_(sent) {
    if (!token.empty()) ctx_.AddMetadata("token", token);
    latencies_.reserve(expected);
    stream_ = stub.PrepareAsyncReceiveUpdates(&ctx_, request, &cq);
    stream_->StartCall(&start_);
  }

  void Proceed(Step step, bool ok) {
    switch (step) {
      case Step::kStart:
        if (ok) {
          stream_->Read(&message_, &read_);
        } else {
          stream_->Finish(&status_, &finish_);
        }
        return;
      case Step::kRead:
        if (!ok) {
          stream_->Finish(&status_, &finish_);
          return;
        }
        Take();
        stream_->Read(&message_, &read_);
        return;
      case Step::kFinish: {
        std::lock_guard lock(mu_);
        done_ = true;
        cv_.notify_all();
      }
    }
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
  void Take() {
    if (message_.has_com_state() && message_.com_state().status() == api::ComState::READY) {
      ready_.store(true);
    } else if (message_.has_update() && message_.update().has_value()) {
      delivered_.fetch_add(1, std::memory_order_relaxed);
      auto seq = static_cast<int64_t>(message_.update().value().number_value());
      if (int64_t at = sent_ != nullptr ? sent_->At(seq) : 0; at > 0) {
        latencies_.push_back(Now() - at);
        // Values of one writer arrive in the order they were written.
        int64_t& last = last_[seq % kPacedWriters];
        if (seq <= last) ++out_of_order_;
        last = seq;
      }
    }
  }

  grpc::ClientContext ctx_;
  const Sent* sent_;
  std::unique_ptr<grpc::ClientAsyncReader<Notification>> stream_;
  // Reused for every read: a read allocates nothing once the first update was parsed.
  Notification message_;
  grpc::Status status_;
  Tag start_{this, Step::kStart};
  Tag read_{this, Step::kRead};
  Tag finish_{this, Step::kFinish};
  std::array<int64_t, kPacedWriters> last_ = MakeLast();
  static std::array<int64_t, kPacedWriters> MakeLast() {
    std::array<int64_t, kPacedWriters> out;
    out.fill(-1);
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The client streams over `kChannels` connections; each connection has a completion queue and a
// thread of its own, so no lock or thread is shared by all streams.
struct Clients {
  std::vector<std::unique_ptr<property::PropertyUpdates::Stub>> stubs;
  std::vector<std::unique_ptr<grpc::CompletionQueue>> queues;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Reader>> readers;

  Clients(const std::string& address, int n, const std::string& token, uint64_t thing,
          const Sent* sent, size_t expected_per_stream = 0) {
    for (int i = 0; i < kChannels; ++i) {
      grpc::ChannelArguments args;
      // A connection of its own for each channel.
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      args.SetInt("bench.channel", i);
      stubs.push_back(property::PropertyUpdates::NewStub(
          grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args)));
      queues.push_back(std::make_unique<grpc::CompletionQueue>());
    }
    property::SubscribeRequest request;
    auto* t = request.add_things();
    t->set_thing_id(thing);
    auto* p = t->add_properties();
    p->set_name("level");
    p->set_type(12);  // float64
    for (int i = 0; i < n; ++i) {
      readers.push_back(std::make_unique<Reader>(*stubs[i % kChannels], *queues[i % kChannels],
                                                 request, token, sent, expected_per_stream));
    }
    for (auto& q : queues) {
      threads.emplace_back([cq = q.get()] {
        void* tag = nullptr;
        bool ok = false;
        while (cq->Next(&tag, &ok)) {
          auto* t = static_cast<Reader::Tag*>(tag);
          t->reader->Proceed(t->step, ok);
        }
      });
    }
  }

  ~Clients() {
    Close();
    for (auto& q : queues) q->Shutdown();
    for (auto& t : threads) t.join();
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
    Clients clients(address, streams, server.token, server.thing, &sent, writes);
    if (!clients.AwaitReady(60s)) {
      std::fprintf(stderr, "the streams did not become ready\n");
      server.Stop();
      return false;
    }
    std::atomic<int> refused = 0;
    // How long each write took to be answered: the part of the latency before the fan-out. The
    // writers share the pace, so that a slow answer does not hold the next value back.
    std::vector<std::vector<int64_t>> answered_by(kPacedWriters);
    std::vector<std::function<void(int)>> writers;
    for (int w = 0; w < kPacedWriters; ++w) {
      writers.push_back([&, w](int seq) {
        sent.Mark(seq);
        if (!write(*writer, seq)) ++refused;
        answered_by[w].push_back(Now() - sent.At(seq));
      });
    }
    auto start = Clock::now();
    Pace(writes, rate, writers);
    std::vector<int64_t> answered;
    for (const auto& a : answered_by) answered.insert(answered.end(), a.begin(), a.end());
    std::sort(answered.begin(), answered.end());
    std::printf("server             writes answered in p50 %6.2f ms   p99 %6.2f ms\n",
                QuantileMs(answered, 0.5), QuantileMs(answered, 0.99));
    clients.Drain(int64_t(writes) * streams, 10s);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    long threads = StatsOf(server.pid).threads;
    int ended = clients.Close();
    if (refused > 0) std::fprintf(stderr, "%d writes refused\n", refused.load());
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

// One encoding of a message, shared by every stream that writes it.
std::shared_ptr<const grpc::ByteBuffer> Encode(const Notification& n) {
  auto out = std::make_shared<grpc::ByteBuffer>();
  bool own = false;
  (void)grpc::SerializationTraits<Notification>::Serialize(n, out.get(), &own);
  return out;
}

// The bare server: every open stream gets what is broadcast, or, when `flood` is set, is written
// back to back. Each message is encoded once, whatever the number of streams; the streams are
// spread over `kBareGroups` groups, each with a thread that hands them what is broadcast.
class Bare : public property::PropertyUpdates::WithRawCallbackMethod_ReceiveUpdates<
                 property::PropertyUpdates::WithCallbackMethod_SendUpdate<
                     property::PropertyUpdates::Service>> {
 public:
  using Message = std::shared_ptr<const grpc::ByteBuffer>;

  class Stream : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
   public:
    Stream(Bare& bare, bool flood, size_t group) : group_(group), bare_(bare), flood_(flood) {
      std::lock_guard lock(mu_);
      queue_.push_back(bare_.ready_);
      Pump();
    }
    void Push(const Message& n) {
      std::lock_guard lock(mu_);
      queue_.push_back(n);
      Pump();
    }
    void OnWriteDone(bool ok) override {
      std::lock_guard lock(mu_);
      writing_ = false;
      current_.reset();
      if (!ok) return;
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

    const size_t group_;

   private:
    void Pump() {
      if (writing_ || finished_) return;
      if (!queue_.empty()) {
        current_ = std::move(queue_.front());
        queue_.pop_front();
      } else if (flood_ && !bare_.stopping_.load()) {
        current_ = bare_.update_;
      } else {
        return;
      }
      writing_ = true;
      StartWrite(current_.get());
    }

    Bare& bare_;
    const bool flood_;
    // Recursive: a write may complete on the thread that starts it.
    std::recursive_mutex mu_;
    std::deque<Message> queue_;
    Message current_;
    bool writing_ = false;
    bool finished_ = false;
  };

  explicit Bare(uint64_t thing) : thing_(thing) {
    for (auto& g : groups_) g.thread = std::thread([&g] { g.Run(); });
    Notification ready;
    ready.mutable_com_state()->set_status(api::ComState::READY);
    ready_ = Encode(ready);
    Notification update;
    *update.mutable_update() = UpdateOf(thing_, 1);
    update_ = Encode(update);
  }

  ~Bare() {
    for (auto& g : groups_) g.Stop();
  }

  grpc::ServerWriteReactor<grpc::ByteBuffer>* ReceiveUpdates(grpc::CallbackServerContext*,
                                                             const grpc::ByteBuffer*) override {
    auto* s = new Stream(*this, flood_.load(), next_++ % kBareGroups);
    auto& g = groups_[s->group_];
    std::lock_guard lock(g.mu);
    g.streams.push_back(s);
    return s;
  }

  void Broadcast(const Notification& n) {
    auto message = Encode(n);
    for (auto& g : groups_) g.Send(message);
  }

  void Remove(Stream* s) {
    auto& g = groups_[s->group_];
    std::lock_guard lock(g.mu);
    g.streams.erase(std::find(g.streams.begin(), g.streams.end(), s));
  }

  std::atomic<bool> flood_{false};
  std::atomic<bool> stopping_{false};

 private:
  const uint64_t thing_;
  Message ready_;
  // What a flooded stream is written over and over.
  Message update_;

  struct Group {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Stream*> streams;
    std::deque<Message> broadcasts;
    bool stopping = false;
    std::thread thread;

    void Send(const Message& m) {
      std::lock_guard lock(mu);
      broadcasts.push_back(m);
      cv.notify_one();
    }
    void Run() {
      std::unique_lock lock(mu);
      for (;;) {
        cv.wait(lock, [&] { return stopping || !broadcasts.empty(); });
        if (stopping) return;
        auto m = std::move(broadcasts.front());
        broadcasts.pop_front();
        for (auto* s : streams) s->Push(m);
      }
    }
    void Stop() {
      {
        std::lock_guard lock(mu);
        stopping = true;
        cv.notify_one();
      }
      thread.join();
    }
  };
  std::array<Group, kBareGroups> groups_;
  std::atomic<size_t> next_{0};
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
    Clients clients(address, streams, "", kThing, &sent, writes);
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
