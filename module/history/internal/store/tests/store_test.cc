#include "module/history/internal/store/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/boot/logger/testing/log_capture.h"
#include "module/history/internal/store/record.h"
#include "module/history/internal/values/errors.h"
#include "platform/kv/kv.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"

namespace veyra::module::history::store {
namespace {

constexpr int64_t kAll = INT64_MAX;
constexpr size_t kNoLimit = SIZE_MAX;

api::ValueUpdated Number(int64_t ts, double v) {
  api::ValueUpdated u;
  u.set_timestamp(ts);
  u.mutable_value()->set_number_value(v);
  return u;
}

// Nanoseconds of a millisecond time.
int64_t Ns(int64_t ms) { return ms * 1'000'000; }

std::vector<int64_t> Times(const std::vector<values::HistoricalValue>& samples) {
  std::vector<int64_t> out;
  for (const auto& s : samples) out.push_back(s.MeasureTS);
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<HistoryDatabase> Open() {
    auto db = GetDB("bolt", boot::NewLogger(), dir_.path().string());
    EXPECT_TRUE(db) << db.error().Text();
    return db ? std::move(*db) : nullptr;
  }
  // What the file holds for the property, read by a store of its own.
  std::vector<int64_t> InFile(uint64_t thing, const std::string& name) {
    auto db = Open();
    auto got = db->Get(thing, name, 0, kAll, kNoLimit);
    std::vector<int64_t> out = got ? Times(*got) : std::vector<int64_t>{};
    EXPECT_TRUE(db->Close());
    return out;
  }
  veyra::testing::TempDir dir_;
};

TEST_F(StoreTest, TheHundredthSampleWritesTheQueueAndCloseWritesTheRest) {
  auto db = Open();
  for (int i = 1; i <= 99; ++i) ASSERT_TRUE(db->Store(1, "p", Number(1000 + i, i)));
  db.reset();  // ended without Close: the queue is lost
  EXPECT_TRUE(InFile(1, "p").empty());

  db = Open();
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(db->Store(1, "p", Number(1000 + i, i)));
  ASSERT_TRUE(db->Store(1, "p", Number(5000, 0)));
  db.reset();
  EXPECT_EQ(InFile(1, "p").size(), 100u);

  db = Open();
  ASSERT_TRUE(db->Store(1, "p", Number(5000, 0)));
  ASSERT_TRUE(db->Store(2, "q", Number(5000, 0)));
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(InFile(1, "p").size(), 101u);
  EXPECT_EQ(InFile(2, "q"), std::vector<int64_t>{5000});
}

// Lists of samples: a full queue is written by the store's writer beside the next list; what
// was handed to the writer is in the file even when the store ends without Close, the queue
// after it is lost, and Close writes the rest. Order and count survive.
TEST_F(StoreTest, ListsAreWrittenBesideTheNextAndOnlyTheQueueIsLost) {
  auto list = [](int64_t first, int n) {
    std::vector<Sample> out;
    for (int i = 0; i < n; ++i) out.push_back({1, "p", Number(first + i, static_cast<double>(i))});
    return out;
  };
  auto db = Open();
  for (int round = 0; round < 5; ++round) ASSERT_TRUE(db->StoreAll(list(1000 + round * 100, 100)));
  ASSERT_TRUE(db->StoreAll(list(2000, 30)));
  db.reset();  // ended without Close
  auto written = InFile(1, "p");
  ASSERT_EQ(written.size(), 500u);
  for (size_t i = 0; i < written.size(); ++i) ASSERT_EQ(written[i], 1000 + static_cast<int64_t>(i));

  db = Open();
  ASSERT_TRUE(db->StoreAll(list(3000, 150)));
  ASSERT_TRUE(db->StoreAll(list(4000, 30)));
  // The file, then the queue (the writer queues a list soon after taking it).
  EXPECT_TRUE(veyra::testing::WaitUntil([&] {
    auto seen = db->Get(1, "p", 0, kAll, kNoLimit);
    return seen && seen->size() == 680u;
  }));
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(InFile(1, "p").size(), 680u);
}

TEST_F(StoreTest, GetReadsTheWindowFromFileThenQueueBothEndsIncluded) {
  auto db = Open();
  // 100 samples go to the file (10..1000), then three stay queued.
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(db->Store(1, "p", Number(i * 10, i)));
  ASSERT_TRUE(db->Store(1, "p", Number(5, 0)));
  ASSERT_TRUE(db->Store(1, "p", Number(2000, 1)));
  ASSERT_TRUE(db->Store(1, "p", Number(2000, 2)));  // same millisecond: both while queued
  ASSERT_TRUE(db->Store(1, "other", Number(500, 0)));

  auto got = db->Get(1, "p", Ns(500), Ns(2000), kNoLimit);
  ASSERT_TRUE(got);
  std::vector<int64_t> want;
  for (int t = 500; t <= 1000; t += 10) want.push_back(t);
  want.push_back(2000);
  want.push_back(2000);
  EXPECT_EQ(Times(*got), want);
  // Nanoseconds are cut to milliseconds toward zero.
  got = db->Get(1, "p", Ns(500) + 999'999, Ns(510) + 999'999, kNoLimit);
  ASSERT_TRUE(got);
  EXPECT_EQ(Times(*got), (std::vector<int64_t>{500, 510}));

  // Only queued samples: no error.
  got = db->Get(1, "other", 0, kAll, kNoLimit);
  ASSERT_TRUE(got);
  EXPECT_EQ(Times(*got), std::vector<int64_t>{500});

  for (auto [thing, name] : {std::pair<uint64_t, std::string>{1, "missing"}, {9, "p"}}) {
    got = db->Get(thing, name, 0, kAll, kNoLimit);
    EXPECT_TRUE(!got && got.error().Is(values::kErrPropertyNotFound)) << name;
  }
  // A window without samples of a known property is empty, not missing.
  got = db->Get(1, "p", Ns(3000), Ns(4000), kNoLimit);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());

  // A page may not grow beyond its limit, from the file or from the queue.
  got = db->Get(1, "p", 0, kAll, 100);
  EXPECT_TRUE(!got && got.error().Is(values::kErrTooManySamples));
  got = db->Get(1, "p", Ns(2000), Ns(2000), 1);
  EXPECT_TRUE(!got && got.error().Is(values::kErrTooManySamples));

  ASSERT_TRUE(db->Close());
  db = Open();
  got = db->Get(1, "p", Ns(2000), Ns(2000), kNoLimit);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);  // the later one replaced the earlier
  EXPECT_EQ(got->front().Value->number_value(), 2);
}

// The page written from the file's records is the page of Get's samples, byte for byte, with
// the same failures: window ends, queued samples, limits, missing properties; whether the page
// is one batch or many, and however far the encoding threads may run ahead.
TEST_F(StoreTest, EncodePageIsTheEncodedGet) {
  const PageOptions options[] = {
      {}, {.batch = 3, .threads = 2, .ahead = 2}, {.batch = 1, .threads = 1, .ahead = 1}};
  for (size_t o = 0; o < std::size(options); ++o) {
    auto env = kv::Env::Open(dir_.File("pages" + std::to_string(o) + ".db"), 0640);
    ASSERT_TRUE(env);
    BoltDBPersistence db(std::move(*env), boot::NewLogger(), options[o]);
    // 100 samples of several kinds go to the file (10..1000), three more stay queued.
    for (int i = 1; i <= 100; ++i) {
      api::ValueUpdated u;
      u.set_timestamp(i * 10);
      if (i % 4 == 0) u.mutable_value()->set_number_value(i / 8.0);
      if (i % 4 == 1) u.mutable_value()->set_string_value("v<" + std::to_string(i));
      if (i % 4 == 2) {
        auto& member = (*u.mutable_value()->mutable_struct_value()->mutable_fields())["b"];
        if (i != 98) member.set_bool_value(true);  // 98 has no JSON form
      }
      ASSERT_TRUE(db.Store(1, "p", u));
    }
    ASSERT_TRUE(db.Store(1, "p", Number(2000, 1)));
    ASSERT_TRUE(db.Store(1, "p", Number(2000, 2)));
    ASSERT_TRUE(db.Store(1, "queued", Number(500, 3)));
    struct Case {
      uint64_t thing;
      const char* name;
      int64_t start, end;
      size_t limit;
    };
    const Case cases[] = {
        {1, "p", 0, kAll, kNoLimit},
        {1, "p", Ns(500), Ns(2000), kNoLimit},
        {1, "p", Ns(3000), Ns(4000), 5},
        {1, "p", 0, kAll, 102},
        {1, "p", 0, kAll, 101},
        {1, "p", 0, Ns(1000), 100},
        {1, "p", 0, Ns(1000), 99},
        {1, "p", Ns(10), Ns(970), kNoLimit},
        {1, "queued", 0, kAll, kNoLimit},
        {1, "queued", 0, kAll, 0},
        {1, "missing", 0, kAll, kNoLimit},
        {9, "p", 0, kAll, kNoLimit},
        {1, "", 0, kAll, kNoLimit},
    };
    for (const auto& c : cases) {
      for (const char* format : {"rfc3339", "unix"}) {
        values::PropertyHistory page;
        page.Format = format;
        page.ThingId = c.thing;
        page.Cursor = values::Cursor{"a", "b"};
        auto got = db.EncodePage(page, c.name, c.start, c.end, c.limit);
        auto want = db.HistoryDatabase::OpenPage(page, c.name, c.start, c.end, c.limit);
        std::string label = std::to_string(o) + " " + c.name + " " + std::to_string(c.end) + " " +
                            std::to_string(c.limit) + " " + format;
        ASSERT_EQ(got.has_value(), want.has_value()) << label;
        if (got) {
          EXPECT_EQ(*got, *(*want)->All()) << label;
        } else {
          EXPECT_EQ(got.error().Text(), want.error().Text()) << label;
        }
      }
    }
    // A page being sent when the store closes is finished without the store's threads.
    values::PropertyHistory page;
    page.Format = "unix";
    page.ThingId = 1;
    auto want = db.HistoryDatabase::EncodePage(page, "p", 0, Ns(900), kNoLimit);
    auto open = db.OpenPage(page, "p", 0, Ns(900), kNoLimit);
    ASSERT_TRUE(want && open);
    std::string got;
    ASSERT_TRUE((*open)->Next(got));
    ASSERT_TRUE(db.Close());
    while (true) {
      auto more = (*open)->Next(got);
      ASSERT_TRUE(more);
      if (!*more) break;
    }
    EXPECT_EQ(got, *want) << o;
  }
}

// A record that cannot be read fails the page at its batch, whichever thread encodes it.
TEST_F(StoreTest, ABadRecordFailsItsPage) {
  auto env = kv::Env::Open(dir_.File("bad.db"), 0640);
  ASSERT_TRUE(env);
  auto prefix = PropertyPrefix(1, "p");
  ASSERT_TRUE(prefix);
  ASSERT_TRUE((*env)->Update([&](kv::Txn& txn) -> Status {
    for (int64_t i = 1; i <= 20; ++i) {
      VEYRA_TRY(
          txn.Put(SampleKey(*prefix, i), i == 15 ? std::string("\x07") : EncodeSample({i, {}})));
    }
    return Ok();
  }));
  BoltDBPersistence db(std::move(*env), boot::NewLogger(), {.batch = 4, .threads = 2, .ahead = 1});
  values::PropertyHistory page;
  page.ThingId = 1;
  auto open = db.OpenPage(page, "p", 0, kAll, kNoLimit);
  ASSERT_TRUE(open);
  std::string text;
  Result<bool> more = true;
  int parts = 0;
  while (more && *more) {
    more = (*open)->Next(text);
    ++parts;
  }
  ASSERT_FALSE(more);
  EXPECT_TRUE(more.error().Is(kErrBadRecord));
  EXPECT_EQ(parts, 4);  // the head with the first batch, two more, then the bad one
  ASSERT_TRUE(db.Close());
}

TEST_F(StoreTest, ABadSampleNeverTakesOthersWithIt) {
  boot::testing::LogCapture log;
  // A file too small for one large value: its batch fails and is written sample by sample.
  auto env = kv::Env::Open(dir_.File("small.db"), 0640, 1 << 18);
  ASSERT_TRUE(env);
  BoltDBPersistence db(std::move(*env), boot::NewLogger());
  for (const auto& name : {std::string(), std::string(500, 'x')}) {
    Status st = db.Store(1, name, Number(1, 1));
    EXPECT_TRUE(!st && st.error().Is(kErrBadPropertyName));
  }
  api::ValueUpdated big;
  big.set_timestamp(50);
  big.mutable_value()->set_string_value(std::string(1 << 19, 'b'));
  Status flushed;
  for (int i = 1; i <= 100; ++i) {
    flushed = i == 50 ? db.Store(1, "p", big) : db.Store(1, "p", Number(i, i));
    if (i < 100) {
      ASSERT_TRUE(flushed);
    }
  }
  EXPECT_FALSE(flushed);  // the flush reports the lost sample
  ASSERT_TRUE(db.Close());
  auto file = kv::Env::Open(dir_.File("small.db"), 0640, 1 << 18);
  ASSERT_TRUE(file);
  BoltDBPersistence reopened(std::move(*file), boot::NewLogger());
  auto got = reopened.Get(1, "p", 0, kAll, kNoLimit);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 99u);

  // After Close a sample is dropped with a log line, never written to a closed file.
  ASSERT_TRUE(reopened.Close());
  EXPECT_TRUE(reopened.Store(1, "p", Number(7, 7)));
  EXPECT_TRUE(log.Contains("history store closed, value not recorded"));
}

TEST_F(StoreTest, ReadsRunBesideWrites) {
  auto db = Open();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    while (!stop) {
      auto got = db->Get(1, "p", 0, kAll, kNoLimit);
      if (!got && !got.error().Is(values::kErrPropertyNotFound)) ++failures;
      // Samples come in time order and none is seen twice.
      if (got) {
        for (size_t i = 1; i < got->size(); ++i) {
          if ((*got)[i].MeasureTS <= (*got)[i - 1].MeasureTS) ++failures;
        }
      }
    }
  });
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(db->Store(1, "p", Number(i, i)));
  // Lists, written by the store's writer beside the next list.
  for (int first = 1001; first <= 2000; first += 50) {
    std::vector<Sample> list;
    for (int i = first; i < first + 50; ++i) list.push_back({1, "p", Number(i, i)});
    ASSERT_TRUE(db->StoreAll(list));
  }
  EXPECT_TRUE(veyra::testing::WaitUntil([&] {
    auto got = db->Get(1, "p", 0, kAll, kNoLimit);
    return got && got->size() == 2000u;
  }));
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
}

TEST(GetDB, NamesAndDirectories) {
  veyra::testing::TempDir dir;
  auto made = GetDB("bolt", boot::NewLogger(), (dir.path() / "a" / "b").string());
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "a" / "b" / "history.db"));
  ASSERT_TRUE((*made)->Close());

  for (const char* name : {"Bolt", "", "sqlite"}) {
    auto db = GetDB(name, boot::NewLogger(), "/nonexistent");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Text(), std::string("database type ") + name + " not supported");
  }
  auto db = GetDB("bolt", boot::NewLogger(), "/proc/nonexistent");
  EXPECT_FALSE(db);
}

}  // namespace
}  // namespace veyra::module::history::store
