#include "module/history/internal/store/influx.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/boot/logger/testing/log_capture.h"
#include "module/history/internal/values/errors.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"

namespace veyra::module::history::store {
namespace {

using google::protobuf::Value;

Value Number(double d) {
  Value v;
  v.set_number_value(d);
  return v;
}
Value Text(std::string s) {
  Value v;
  v.set_string_value(std::move(s));
  return v;
}
Value Flag(bool b) {
  Value v;
  v.set_bool_value(b);
  return v;
}
Value List(std::vector<Value> items) {
  Value v;
  auto* list = v.mutable_list_value();
  for (auto& item : items) *list->add_values() = std::move(item);
  return v;
}
Value Object(std::vector<std::pair<std::string, Value>> members) {
  Value v;
  auto* fields = v.mutable_struct_value()->mutable_fields();
  for (auto& [name, member] : members) (*fields)[name] = std::move(member);
  return v;
}
Value Twelve() {
  std::vector<Value> items;
  for (int i = 0; i < 12; ++i) items.push_back(Number(i));
  return List(std::move(items));
}

// Values of every kind, flattened into fields and rebuilt from a series whose columns come in
// the server's text order.
std::vector<Value> Values() {
  return {Number(21.5), Text("on"),
          Flag(false),  Object({{"a", List({Number(1), Flag(true)})}, {"b", Object({})}}),
          List({}),     Object({}),
          Twelve()};
}

influx::Series SeriesOf(const Value& v) {
  std::vector<std::pair<std::string, influx::FieldValue>> fields;
  Flatten(v, "$", fields);
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  influx::Series s;
  s.columns.push_back("time");
  std::vector<nlohmann::json> row{"2023-11-14T22:13:20.123Z"};
  for (const auto& [name, field] : fields) {
    s.columns.push_back(name);
    std::visit([&row](const auto& x) { row.emplace_back(x); }, field);
  }
  s.values.push_back(std::move(row));
  return s;
}

TEST(InfluxValues, FlattenedValuesAreRebuiltWhole) {
  for (const Value& v : Values()) {
    auto samples = GetHistory(SeriesOf(v));
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].MeasureTS, 1700000000123);
    ASSERT_TRUE(samples[0].Value);
    EXPECT_EQ(samples[0].Value->DebugString(), v.DebugString());
  }
  // The example structure gives three fields.
  std::vector<std::pair<std::string, influx::FieldValue>> fields;
  Flatten(Values()[3], "$", fields);
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].first, "$[\"a\"][0]");
  EXPECT_EQ(fields[1].first, "$[\"a\"][1]");
  EXPECT_EQ(fields[2].first, "$[\"b\"]");
  // A null gives no field; the string U+E000 reads back as an empty list.
  Value null;
  null.set_null_value(google::protobuf::NULL_VALUE);
  fields.clear();
  Flatten(null, "$", fields);
  EXPECT_TRUE(fields.empty());
  Expander e;
  e.Append("$", "\xEE\x80\x80");
  EXPECT_TRUE(e.value.has_list_value());
}

// A cause is logged once a minute at most, whatever numbers its text carries; the next line of
// it says how many were held back. Other causes have budgets of their own.
TEST(InfluxStore, EachCauseIsLoggedOnceAMinute) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  CauseGates gates(std::chrono::minutes(1), [&] { return now; });
  EXPECT_EQ(gates.Pass("Failed to connect to 127.0.0.1 port 8086 after 0 ms"), 0u);
  EXPECT_EQ(gates.Pass("Failed to connect to 127.0.0.1 port 8086 after 12 ms"), std::nullopt);
  EXPECT_EQ(gates.Pass("retention policy not found: autogen"), 0u);
  now += std::chrono::seconds(59);
  EXPECT_EQ(gates.Pass("Failed to connect to 127.0.0.1 port 8086 after 3 ms"), std::nullopt);
  now += std::chrono::seconds(2);
  EXPECT_EQ(gates.Pass("Failed to connect to 127.0.0.1 port 8086 after 7 ms"), 2u);
  EXPECT_EQ(gates.Pass("retention policy not found: autogen"), 0u);
}

TEST(InfluxStore, AnUnknownStoreNameFailsTheStart) {
  auto db = GetDB("Bolt", boot::NewLogger(), "");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Text(), "database type Bolt not supported");
}

// A loopback port that takes connections into its backlog and never answers them.
class SilentServer {
 public:
  SilentServer() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd_); }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// A loopback port held without listening: a connection to it is refused.
class ClosedPort {
 public:
  ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

api::ValueUpdated Sample(int64_t ms, double v = 1) {
  api::ValueUpdated u;
  u.set_timestamp(ms);
  *u.mutable_value() = Number(v);
  return u;
}

// The fields of the log lines with `message`.
std::vector<nlohmann::json> Lines(const boot::testing::LogCapture& capture,
                                  const std::string& message) {
  std::vector<nlohmann::json> out;
  for (const auto& line : capture.Lines()) {
    if (line.find("\t" + message + "\t") == std::string::npos) continue;
    out.push_back(nlohmann::json::parse(line.substr(line.find('{'))));
  }
  return out;
}

size_t Dropped(const boot::testing::LogCapture& capture) {
  size_t n = 0;
  for (const auto& f : Lines(capture, "history samples dropped")) n += f["samples"].get<size_t>();
  return n;
}

size_t Counted(const boot::testing::LogCapture& capture, const std::string& message) {
  size_t n = 0;
  for (const auto& f : Lines(capture, message)) n += f["samples"].get<size_t>();
  return n;
}

std::unique_ptr<InfluxPersistence> OpenStore(const std::string& address, Duration timeout,
                                             InfluxQueueOptions options) {
  auto client = influx::Client::New({.address = address, .timeout = timeout});
  EXPECT_TRUE(client);
  auto db = InfluxPersistence::Open(std::move(*client), boot::NewLogger(), std::move(options));
  EXPECT_TRUE(db) << db.error().Text();
  return db ? std::move(*db) : nullptr;
}

// A server that does not answer holds up neither Store nor Erase. The queue keeps samples up to
// its bound; only those beyond are dropped and counted, none is called lost for the time-out.
// A deletion is remembered in its file, and the property reads as empty meanwhile. Close gives
// up within its time (the request under way included); without a log of the queue the samples
// it leaves are dropped.
TEST(InfluxStore, ASilentServerHoldsUpNothingAndLosesOnlyTheOverflow) {
  SilentServer silent;
  veyra::testing::TempDir dir;
  const std::chrono::milliseconds limit = std::chrono::seconds(2);
  boot::testing::LogCapture capture;
  const std::string file = dir.File("deletions.json");
  auto store =
      OpenStore(silent.Address(), limit,
                {.samples = 100, .deletions_file = file, .queue_log = "", .final_flush = limit});
  ASSERT_TRUE(store);
  InfluxPersistence& db = *store;
  auto slowest = std::chrono::steady_clock::duration::zero();
  auto timed = [&](auto&& call) {
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(call());
    slowest = std::max(slowest, std::chrono::steady_clock::now() - began);
  };
  for (int64_t i = 0; i < 130; ++i) timed([&] { return db.Store(7, "p", Sample(1000 + i)); });
  const std::string q = "q";
  timed([&] { return db.Erase(7, &q); });
  EXPECT_LT(slowest, limit / 2);
  // Counted at once, then at most once a second.
  EXPECT_TRUE(veyra::testing::WaitUntil([&] { return Dropped(capture) == 30; })) << capture.Text();
  EXPECT_LE(Lines(capture, "history samples dropped").size(), 2u);
  EXPECT_TRUE(veyra::testing::WaitUntil([&] {
    return capture.Count("influx server does not answer, the history is kept until it does") == 1;
  }));
  auto read = [&] {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(read(), "[{\"thing\":7,\"property\":\"q\"}]\n");
  auto empty = db.Get(7, "q", 0, INT64_MAX, 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(db.Close());
  EXPECT_LT(std::chrono::steady_clock::now() - began, limit + std::chrono::seconds(2));
  // Nothing was written (the database is not made yet): every sample not kept is dropped.
  EXPECT_EQ(Dropped(capture), 130u) << capture.Text();
  EXPECT_EQ(Counted(capture, "history samples not confirmed by the influx server before the stop"),
            0u);
  EXPECT_EQ(capture.Count("error writing history"), 0u);
  EXPECT_NE(capture.Text().find("the history store stopped before the influx server took them"),
            std::string::npos)
      << capture.Text();
  EXPECT_EQ(read(), "[{\"thing\":7,\"property\":\"q\"}]\n");  // for the next start
  ASSERT_TRUE(db.Erase(8, nullptr));                          // so is one after the stop
  EXPECT_EQ(read(), "[{\"thing\":7,\"property\":\"q\"},{\"thing\":8}]\n");
  auto closed = db.Store(7, "p", Sample(5));
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().Text().find("the sample of 7.p at 5 ms is lost: the history store is "
                                       "closed"),
            std::string::npos)
      << closed.error().Text();
}

// A server away at the start keeps nothing from opening the store: samples are queued, a read
// fails with the reason, and the cause is told once however often the writer asks again.
TEST(InfluxStore, AServerAwayAtTheStartHoldsUpNothing) {
  ClosedPort away;
  veyra::testing::TempDir dir;
  boot::testing::LogCapture capture;
  auto db = GetDB(
      "influx", boot::NewLogger(), dir.path().string(),
      {.host = away.Address(), .user = "", .password = "", .timeout = std::chrono::seconds(1)});
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE((*db)->Store(7, "p", Sample(1000)));
  const std::string said = "influx server does not answer, the history is kept until it does";
  ASSERT_TRUE(veyra::testing::WaitUntil([&] { return capture.Count(said) == 1; }))
      << capture.Text();
  auto read = (*db)->Get(7, "p", 0, INT64_MAX, 10);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(values::kErrHistoryServer));
  EXPECT_EQ(read.error().Text(), "history server did not answer");
  // The stop asks once more, for the same cause: counted, not told again.
  ASSERT_TRUE((*db)->Close());
  EXPECT_EQ(capture.Count(said), 1u) << capture.Text();
  EXPECT_EQ(capture.Count("influx server does not take the history"), 0u) << capture.Text();
  EXPECT_EQ(Counted(capture,
                    "history samples the influx server did not take are kept for the "
                    "next start"),
            1u)
      << capture.Text();
}

// Whatever stands in place of the deletions file, opening the store neither crashes nor blocks:
// one that cannot be read stops the start with a text that names it and what to do.
TEST(InfluxStore, ADeletionsFileThatCannotBeReadStopsTheStart) {
  veyra::testing::TempDir dir;
  const std::string file = dir.File("influx-deletions.json");
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"directory", [&] { std::filesystem::create_directory(file); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"link loop", [&] { std::filesystem::create_symlink(file, file); }},
      {"garbage", [&] { std::ofstream(file) << "\x01\x02garbage"; }},
      {"cut short", [&] { std::ofstream(file) << "[{\"thing\":7,\"prop"; }},
      {"empty", [&] { std::ofstream{file}; }},
      {"another shape", [&] { std::ofstream(file) << "[{\"thing\":-1}]"; }},
      {"hard link",
       [&] {
         std::ofstream(dir.File("elsewhere")) << "[]";
         std::filesystem::create_hard_link(dir.File("elsewhere"), file);
       }},
  };
  for (const auto& [name, make] : cases) {
    std::filesystem::remove_all(file);
    make();
    auto client = influx::Client::New({.address = SilentServer().Address()});
    ASSERT_TRUE(client);
    auto db = InfluxPersistence::Open(std::move(*client), boot::NewLogger(),
                                      {.deletions_file = file, .queue_log = dir.File("queue")});
    ASSERT_FALSE(db) << name;
    EXPECT_NE(db.error().Text().find("history deletions file " + file + " cannot be read"),
              std::string::npos)
        << name << ": " << db.error().Text();
    EXPECT_NE(db.error().Text().find("restore it, or remove it"), std::string::npos) << name;
  }
}

// Against the private server of tools/influx-test.sh.
class InfluxStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* address = std::getenv("VEYRA_TEST_INFLUX");
    if (!address) GTEST_SKIP() << "VEYRA_TEST_INFLUX not set";
    settings_.host = address;
    settings_.user = std::getenv("VEYRA_TEST_INFLUX_USER");
    settings_.password = std::getenv("VEYRA_TEST_INFLUX_PASSWORD");
    boot::testing::LogCapture capture;
    auto db = GetDB("influx", boot::NewLogger(), dir_.path().string(), settings_);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    // The password is never logged, only that one is set.
    EXPECT_NE(capture.Text().find("connecting to influx db"), std::string::npos);
    EXPECT_NE(capture.Text().find("\"password\": true"), std::string::npos) << capture.Text();
    EXPECT_EQ(capture.Text().find(settings_.password), std::string::npos);
  }
  veyra::testing::TempDir dir_;
  InfluxSettings settings_;
  std::unique_ptr<HistoryDatabase> db_;
};

TEST_F(InfluxStoreTest, ValuesReadBackInTheirWindow) {
  const uint64_t thing = 4242;
  const int64_t t0 = 1700000000000;
  auto values = Values();
  for (size_t i = 0; i < values.size(); ++i) {
    api::ValueUpdated u;
    u.set_timestamp(t0 + static_cast<int64_t>(i) * 1000);
    *u.mutable_value() = values[i];
    ASSERT_TRUE(db_->Store(thing, "p" + std::to_string(i), u));
    *u.mutable_value() = Number(static_cast<double>(i));
    ASSERT_TRUE(db_->Store(thing, "all", u));
  }
  // The writer takes them over shortly.
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto all = db_->Get(thing, "all", (t0 - 1) * 1000000, (t0 + 100000) * 1000000, 100);
    return all && all->size() == values.size();
  }));
  for (size_t i = 0; i < values.size(); ++i) {
    auto got =
        db_->Get(thing, "p" + std::to_string(i), (t0 - 1) * 1000000, (t0 + 100000) * 1000000, 100);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), 1u) << i;
    EXPECT_EQ((*got)[0].Value->DebugString(), values[i].DebugString()) << i;
  }
  // The start is included, the end excluded.
  auto window = db_->Get(thing, "all", t0 * 1000000, (t0 + 3000) * 1000000, 100);
  ASSERT_TRUE(window) << window.error().Text();
  ASSERT_EQ(window->size(), 3u);
  EXPECT_EQ((*window)[0].MeasureTS, t0);
  EXPECT_EQ((*window)[2].MeasureTS, t0 + 2000);
  // A name with a backslash reads back under that name.
  api::ValueUpdated odd;
  odd.set_timestamp(t0);
  *odd.mutable_value() = Number(1);
  ASSERT_TRUE(db_->Store(thing, "a\\b", odd));
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto got = db_->Get(thing, "a\\b", (t0 - 1) * 1000000, (t0 + 1) * 1000000, 100);
    return got && got->size() == 1;
  }));
  // A property never written: an empty page.
  auto none = db_->Get(thing, "never", 0, (t0 + 100000) * 1000000, 100);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
  // A value of another kind than the stored ones is refused by the server and named.
  api::ValueUpdated other;
  other.set_timestamp(t0 + 50000);
  *other.mutable_value() = Text("x");
  {
    boot::testing::LogCapture capture;
    ASSERT_TRUE(db_->Store(thing, "all", other));
    EXPECT_TRUE(testing::WaitUntil([&] {
      return capture.Text().find(
                 "the value of 4242.all has another kind than its stored values; "
                 "the sample is lost") != std::string::npos;
    })) << capture.Text();
  }
  // A null value gives no field and is refused.
  api::ValueUpdated null;
  null.set_timestamp(t0);
  null.mutable_value()->set_null_value(google::protobuf::NULL_VALUE);
  EXPECT_FALSE(db_->Store(thing, "nulls", null));
  // A page holds at most its limit.
  auto full = db_->Get(thing, "all", 0, (t0 + 100000) * 1000000, 3);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(values::kErrTooManySamples));
}

// Samples of one measurement in one millisecond are all kept, in the order queued, also those
// a queue's log brought back from the last run and those queued after a later millisecond; a
// window takes a millisecond whole, so a boundary inside it neither loses nor repeats one.
TEST_F(InfluxStoreTest, SamplesOfOneMillisecondAreAllKept) {
  const uint64_t thing = 999;
  const int64_t t0 = 1700000000000;
  const std::string queue = dir_.File("queue");
  ASSERT_TRUE(db_->Erase(thing, nullptr));  // what an earlier run left
  {
    // The first two wait in the queue's log for the next start.
    auto db = OpenStore(
        SilentServer().Address(), std::chrono::seconds(1),
        {.deletions_file = "", .queue_log = queue, .final_flush = std::chrono::seconds(1)});
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Store(thing, "p", Sample(t0, 1)));
    ASSERT_TRUE(db->Store(thing, "p", Sample(t0, 2)));
    ASSERT_TRUE(db->Close());
  }
  auto client = influx::Client::New(
      {.address = settings_.host, .user = settings_.user, .password = settings_.password});
  ASSERT_TRUE(client);
  auto next = InfluxPersistence::Open(std::move(*client), boot::NewLogger(),
                                      {.deletions_file = "", .queue_log = queue});
  ASSERT_TRUE(next) << next.error().Text();
  for (auto [ms, v] : std::vector<std::pair<int64_t, double>>{
           {t0, 3}, {t0 + 1, 4}, {t0 + 1, 5}, {t0, 6}, {t0 + 2, 7}, {t0, 8}}) {
    ASSERT_TRUE((*next)->Store(thing, "p", Sample(ms, v)));
  }
  auto pairs = [](const std::vector<values::HistoricalValue>& got) {
    std::vector<std::pair<int64_t, double>> out;
    for (const auto& s : got) out.emplace_back(s.MeasureTS, s.Value->number_value());
    return out;
  };
  const std::vector<std::pair<int64_t, double>> all = {
      {t0, 1}, {t0, 2}, {t0, 3}, {t0, 6}, {t0, 8}, {t0 + 1, 4}, {t0 + 1, 5}, {t0 + 2, 7}};
  const int64_t from = t0 * 1000000, to = (t0 + 100) * 1000000;
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto got = (*next)->Get(thing, "p", from, to, 100);
    return got && pairs(*got) == all;
  }));
  for (int64_t cut : {from + 1, from + 500000, from + 999999, from + 1000000}) {
    auto before = (*next)->Get(thing, "p", from, cut, 100);
    auto after = (*next)->Get(thing, "p", cut, to, 100);
    ASSERT_TRUE(before && after);
    auto joined = pairs(*before);
    for (const auto& p : pairs(*after)) joined.push_back(p);
    EXPECT_EQ(joined, all) << cut;
    EXPECT_EQ(before->size(), 5u) << cut;
  }
  // A run after this one, with nothing left to send, places its samples after those the server
  // holds from before, in the milliseconds it holds and behind the latest.
  ASSERT_TRUE((*next)->Close());
  auto third = InfluxPersistence::Open(
      *influx::Client::New(
          {.address = settings_.host, .user = settings_.user, .password = settings_.password}),
      boot::NewLogger(), {.deletions_file = "", .queue_log = dir_.File("third")});
  ASSERT_TRUE(third) << third.error().Text();
  for (auto [ms, v] : std::vector<std::pair<int64_t, double>>{
           {t0, 9}, {t0 + 3, 10}, {t0 + 1, 11}, {t0, 12}, {t0 + 3, 13}}) {
    ASSERT_TRUE((*third)->Store(thing, "p", Sample(ms, v)));
  }
  const std::vector<std::pair<int64_t, double>> kept = {
      {t0, 1},     {t0, 2},     {t0, 3},      {t0, 6},     {t0, 8},      {t0, 9},     {t0, 12},
      {t0 + 1, 4}, {t0 + 1, 5}, {t0 + 1, 11}, {t0 + 2, 7}, {t0 + 3, 10}, {t0 + 3, 13}};
  std::vector<std::pair<int64_t, double>> got;
  EXPECT_TRUE(testing::WaitUntil([&] {
    auto page = (*third)->Get(thing, "p", from, to, 100);
    got = page ? pairs(*page) : got;
    return got == kept;
  })) << ::testing::PrintToString(got);
}

// Erasing a property drops its measurement, erasing a thing every measurement of the thing and
// none of a thing whose id only begins alike.
TEST_F(InfluxStoreTest, ErasedThingsAndPropertiesLeaveNoSamples) {
  const int64_t t0 = 1700000000000;
  const int64_t from = (t0 - 1) * 1000000, to = (t0 + 100000) * 1000000;
  for (uint64_t thing : {777u, 7770u}) {
    for (const char* name : {"a", "b"}) {
      api::ValueUpdated u;
      u.set_timestamp(t0);
      *u.mutable_value() = Number(1);
      ASSERT_TRUE(db_->Store(thing, name, u));
    }
  }
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto last = db_->Get(7770, "b", from, to, 10);
    return last && last->size() == 1;
  }));
  const std::string a = "a";
  ASSERT_TRUE(db_->Erase(777, &a));
  EXPECT_TRUE(db_->Get(777, "a", from, to, 10)->empty());
  EXPECT_EQ(db_->Get(777, "b", from, to, 10)->size(), 1u);
  ASSERT_TRUE(db_->Erase(777, nullptr));
  EXPECT_TRUE(db_->Get(777, "b", from, to, 10)->empty());
  // Done by the server once the file no longer remembers them.
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return !std::filesystem::exists(dir_.File("influx-deletions.json")); }));
  for (const char* name : {"a", "b"}) {
    EXPECT_TRUE(db_->Get(777, name, from, to, 10)->empty()) << name;
    EXPECT_EQ(db_->Get(7770, name, from, to, 10)->size(), 1u) << name;
  }
}

// What the server did not take before the stop (a deletion, and samples queued behind it, of
// the property made again) is kept in the queue's log and the deletions file, and sent by the
// next start in its order: the property shows its new samples and nothing of the deleted one.
TEST_F(InfluxStoreTest, WhatTheServerMissedIsSentInOrderAtTheNextStart) {
  const uint64_t thing = 888;
  const int64_t t0 = 1700000000000;
  const int64_t from = t0 * 1000000, to = (t0 + 100) * 1000000;
  const std::string p = "p";
  const std::string file = dir_.File("deletions.json");
  const std::string queue = dir_.File("queue");
  ASSERT_TRUE(db_->Erase(thing, nullptr));  // what an earlier run left
  ASSERT_TRUE(db_->Store(thing, p, Sample(t0, 1)));
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto got = db_->Get(thing, p, from, to, 10);
    return got && got->size() == 1;
  }));
  {
    // Nothing listens on the port of a server that is gone.
    auto db = OpenStore(
        SilentServer().Address(), std::chrono::seconds(1),
        {.deletions_file = file, .queue_log = queue, .final_flush = std::chrono::seconds(1)});
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Erase(thing, &p));
    for (int64_t i = 1; i <= 20; ++i) ASSERT_TRUE(db->Store(thing, p, Sample(t0 + i, 2)));
    boot::testing::LogCapture capture;
    ASSERT_TRUE(db->Close());
    EXPECT_EQ(Dropped(capture), 0u) << capture.Text();
  }
  ASSERT_TRUE(std::filesystem::exists(file));
  auto client = influx::Client::New(
      {.address = settings_.host, .user = settings_.user, .password = settings_.password});
  ASSERT_TRUE(client);
  auto next = InfluxPersistence::Open(std::move(*client), boot::NewLogger(),
                                      {.deletions_file = file, .queue_log = queue});
  ASSERT_TRUE(next) << next.error().Text();
  ASSERT_TRUE((*next)->Store(thing, p, Sample(t0 + 21, 3)));
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto got = (*next)->Get(thing, p, from, to, 100);
    return got && got->size() == 21 && got->front().MeasureTS == t0 + 1;
  }));
  EXPECT_FALSE(std::filesystem::exists(file));
  // All sent: the log is empty again.
  EXPECT_TRUE(testing::WaitUntil([&] {
    return std::filesystem::file_size(queue + ".0") + std::filesystem::file_size(queue + ".1") == 0;
  }));
}

}  // namespace
}  // namespace veyra::module::history::store
