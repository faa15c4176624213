#include "module/history/internal/store/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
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

// Logged samples stay in the log until Close (or the next open).
const CommitOptions kHeld{.interval = std::chrono::hours(1)};

// A fixture of a log file beside its key-value file: `name` plus ".wal.0" and ".wal.1".
std::vector<std::string> LogFiles(const veyra::testing::TempDir& dir, const std::string& name) {
  return {dir.File(name + ".wal.0"), dir.File(name + ".wal.1")};
}

uintmax_t LogSize(const veyra::testing::TempDir& dir, const std::string& name = "history") {
  uintmax_t size = 0;
  for (const auto& f : LogFiles(dir, name)) size += std::filesystem::file_size(f);
  return size;
}

class StoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<HistoryDatabase> Open(CommitOptions commits = {}) {
    auto db = NewBoltDB(dir_.File("history.db"), boot::NewLogger(), commits);
    EXPECT_TRUE(db) << db.error().Text();
    return db ? std::move(*db) : nullptr;
  }
  std::unique_ptr<BoltDBPersistence> OpenFile(const std::string& name, PageOptions pages = {},
                                              CommitOptions commits = kHeld,
                                              size_t map_size = kv::kDefaultMapSize) {
    auto env = kv::Env::Open(dir_.File(name + ".db"), 0640, map_size);
    EXPECT_TRUE(env) << env.error().Text();
    if (!env) return nullptr;
    auto db = BoltDBPersistence::Open(std::move(*env), dir_.File(name + ".wal"), boot::NewLogger(),
                                      pages, commits);
    EXPECT_TRUE(db) << db.error().Text();
    return db ? std::move(*db) : nullptr;
  }
  // The sample keys the key-value file itself holds for the thing, without replaying the log.
  size_t KeysInFile(uint64_t thing) {
    auto env = kv::Env::Open(dir_.File("history.db"), 0640);
    EXPECT_TRUE(env);
    size_t n = 0;
    EXPECT_TRUE((*env)->View([&](kv::Txn& txn) -> Status {
      VEYRA_TRY_ASSIGN(cursor, txn.Open());
      const std::string prefix = ThingPrefix(thing);
      VEYRA_TRY_ASSIGN(entry, cursor.Seek(prefix));
      while (entry && entry->key.substr(0, prefix.size()) == prefix) {
        ++n;
        VEYRA_TRY_ASSIGN(next, cursor.Next());
        entry = next;
      }
      return Ok();
    }));
    return n;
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

// The hundredth sample logs the queue; a store that ends without Close (as a kill would end it)
// loses only the queue, the next open writes what was logged, and a clean Close leaves both log
// files empty.
TEST_F(StoreTest, TheHundredthSampleLogsTheQueueAndCloseWritesTheRest) {
  auto db = Open(kHeld);
  for (int i = 1; i <= 99; ++i) ASSERT_TRUE(db->Store(1, "p", Number(1000 + i, i)));
  db.reset();  // ended without Close: the queue is lost
  EXPECT_EQ(LogSize(dir_), 0u);
  EXPECT_TRUE(InFile(1, "p").empty());

  db = Open(kHeld);
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(db->Store(1, "p", Number(1000 + i, i)));
  ASSERT_TRUE(db->Store(1, "p", Number(5000, 0)));
  db.reset();
  EXPECT_GT(LogSize(dir_), 0u);
  EXPECT_EQ(KeysInFile(1), 0u);  // logged, not written
  EXPECT_EQ(InFile(1, "p").size(), 100u);
  EXPECT_EQ(LogSize(dir_), 0u);  // the open wrote the log and cut it

  db = Open(kHeld);
  ASSERT_TRUE(db->Store(1, "p", Number(5000, 0)));
  ASSERT_TRUE(db->Store(2, "q", Number(5000, 0)));
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(LogSize(dir_), 0u);
  EXPECT_EQ(KeysInFile(1), 101u);
  EXPECT_EQ(InFile(1, "p").size(), 101u);
  EXPECT_EQ(InFile(2, "q"), std::vector<int64_t>{5000});
}

// Erasing a property or a thing takes its samples from the file, the log and the queue alike,
// and they stay away when the log is read again; other things and properties keep theirs.
TEST_F(StoreTest, ErasedSamplesAreGoneFromFileLogAndQueue) {
  auto db = Open(kHeld);
  auto fill = [&](int64_t first) {
    for (int64_t t = first; t < first + 100; ++t) {
      ASSERT_TRUE(db->Store(1, "p", Number(t, 1)));
      ASSERT_TRUE(db->Store(1, "q", Number(t, 2)));
      ASSERT_TRUE(db->Store(2, "p", Number(t, 3)));
    }
  };
  fill(1000);
  ASSERT_TRUE(db->Close());  // in the file
  db = Open(kHeld);
  fill(2000);  // logged (the group is held back for an hour) and queued
  ASSERT_TRUE(db->Store(1, "q", Number(3000, 9)));

  const std::string q = "q";
  ASSERT_TRUE(db->Erase(1, &q));
  auto gone = db->Get(1, "q", 0, Ns(kAll / 1'000'000), kNoLimit);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(values::kErrPropertyNotFound));
  EXPECT_EQ(db->Get(1, "p", 0, Ns(kAll / 1'000'000), kNoLimit)->size(), 200u);

  ASSERT_TRUE(db->Store(1, "p", Number(4000, 9)));  // queued
  ASSERT_TRUE(db->Erase(1, nullptr));
  gone = db->Get(1, "p", 0, Ns(kAll / 1'000'000), kNoLimit);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(values::kErrThingNotFound));
  db.reset();  // ended without Close: the next open reads the log
  EXPECT_EQ(KeysInFile(1), 0u);
  EXPECT_TRUE(InFile(1, "p").empty());
  EXPECT_TRUE(InFile(1, "q").empty());
  EXPECT_EQ(InFile(2, "p").size(), 200u);

  // A name no key can hold has nothing to erase.
  db = Open(kHeld);
  const std::string bad(500, 'x');
  EXPECT_TRUE(db->Erase(2, &bad));
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(InFile(2, "p").size(), 200u);
}

// Logged groups reach the key-value file without Close, by their size or their age, and the
// log is cut after each.
TEST_F(StoreTest, GroupsAreWrittenBySizeOrAge) {
  const CommitOptions options[] = {{.group = 200, .interval = std::chrono::hours(1)},
                                   {.group = 1'000'000, .interval = std::chrono::milliseconds(5)}};
  for (const auto& commits : options) {
    veyra::testing::TempDir dir;
    auto made = NewBoltDB(dir.File("history.db"), boot::NewLogger(), commits);
    ASSERT_TRUE(made);
    auto& db = *made;
    for (int i = 1; i <= 250; ++i) ASSERT_TRUE(db->Store(1, "p", Number(i, i)));
    // By size: the first 200 once the second batch is logged; by age: both batches.
    EXPECT_TRUE(veyra::testing::WaitUntil([&] { return LogSize(dir) == 0; }));
    db.reset();  // the queue of 50 is lost, the groups are in the file
    auto env = kv::Env::Open(dir.File("history.db"), 0640);
    ASSERT_TRUE(env);
    auto prefix = PropertyPrefix(1, "p");
    size_t n = 0;
    ASSERT_TRUE((*env)->View([&](kv::Txn& txn) -> Status {
      VEYRA_TRY_ASSIGN(cursor, txn.Open());
      VEYRA_TRY_ASSIGN(entry, cursor.Seek(*prefix));
      for (; entry && entry->key.substr(0, prefix->size()) == *prefix; ++n) {
        VEYRA_TRY_ASSIGN(next, cursor.Next());
        entry = next;
      }
      return Ok();
    }));
    EXPECT_EQ(n, 200u) << commits.group;
  }
}

// Updates that report several things and properties at once, some samples behind their
// property's latest time and some sharing a millisecond, written by the committer (a group of
// 200) and by Close: every property reads back each of its samples, in time order and within a
// millisecond in the order stored.
TEST_F(StoreTest, InterleavedPropertiesAreAllWrittenInTimeOrder) {
  auto db = Open({.group = 200, .interval = std::chrono::hours(1)});
  const std::vector<uint64_t> things{2, 1};
  const std::vector<std::string> names{"z", "m", "a"};
  std::map<std::pair<uint64_t, std::string>, std::vector<std::pair<int64_t, double>>> want;
  for (int round = 0; round < 60; ++round) {
    const int64_t ts = round % 3 == 0 ? 50 - round / 3 : 100 + round / 2;
    for (uint64_t thing : things) {
      for (const auto& name : names) {
        const double v = round * 10.0 + static_cast<double>(thing);
        ASSERT_TRUE(db->Store(thing, name, Number(ts, v)));
        want[{thing, name}].emplace_back(ts, v);
      }
    }
  }
  ASSERT_TRUE(db->Close());
  db = Open();
  for (auto& [property, samples] : want) {
    std::stable_sort(samples.begin(), samples.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    auto got = db->Get(property.first, property.second, 0, kAll, kNoLimit);
    ASSERT_TRUE(got);
    std::vector<std::pair<int64_t, double>> read;
    for (const auto& s : *got) read.emplace_back(s.MeasureTS, s.Value->number_value());
    EXPECT_EQ(read, samples) << property.first << " " << property.second;
  }
  EXPECT_TRUE(db->Close());
}

// A kill of the process after the log took two batches and before any reached the key-value
// file: the next open finds them; only the queue is lost.
TEST_F(StoreTest, AKillAfterLoggingLosesOnlyTheQueue) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = NewBoltDB(dir_.File("history.db"), boot::NewLogger(), kHeld);
    if (!db) _exit(2);
    for (int i = 1; i <= 250; ++i) {
      if (!(*db)->Store(1, "p", Number(i, i))) _exit(3);
    }
    raise(SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  EXPECT_EQ(KeysInFile(1), 0u);
  std::vector<int64_t> want;
  for (int i = 1; i <= 200; ++i) want.push_back(i);
  EXPECT_EQ(InFile(1, "p"), want);
}

// A queue that does not fill is logged within a second of its first sample, so that a kill
// loses at most the last second of samples however slowly they come.
TEST_F(StoreTest, ASlowQueueIsLoggedWithinASecond) {
  auto db = Open(kHeld);
  ASSERT_TRUE(db->Store(1, "p", Number(1, 1)));
  EXPECT_EQ(LogSize(dir_), 0u);
  EXPECT_TRUE(veyra::testing::WaitUntil([&] { return LogSize(dir_) > 0; }));
  EXPECT_TRUE(db->Close());
}

// Opening writes exactly the batches the key-value file does not hold yet: a log read twice (a
// process that ended before cutting it) adds nothing, and an old log never undoes newer values
// of the same times, which are kept beside the first ones. The damaged end of a log is skipped
// and reported.
TEST_F(StoreTest, OpeningReplaysOnlyTheNewerPartOfTheLog) {
  auto values = [&] {
    auto db = Open(kHeld);
    auto got = db->Get(1, "p", 0, kAll, kNoLimit);
    std::vector<double> out;
    if (got) {
      for (const auto& s : *got) out.push_back(s.Value->number_value());
    }
    EXPECT_TRUE(db->Close());
    return out;
  };
  auto files = LogFiles(dir_, "history");
  auto copy = [&](bool back) {
    for (const auto& f : files) {
      if (back) {
        std::filesystem::copy_file(f + ".copy", f,
                                   std::filesystem::copy_options::overwrite_existing);
      } else {
        std::filesystem::copy_file(f, f + ".copy",
                                   std::filesystem::copy_options::overwrite_existing);
      }
    }
  };
  auto db = Open(kHeld);
  for (int i = 1; i <= 130; ++i) ASSERT_TRUE(db->Store(1, "p", Number(i, 1)));
  db.reset();
  copy(false);
  const std::vector<double> ones(100, 1);
  EXPECT_EQ(values(), ones);
  copy(true);  // the same log again
  EXPECT_EQ(values(), ones);

  db = Open(kHeld);
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(db->Store(1, "p", Number(i, 2)));
  ASSERT_TRUE(db->Close());
  copy(true);  // the log of the first values after the second were written
  std::vector<double> both;
  for (int i = 0; i < 100; ++i) both.insert(both.end(), {1, 2});
  EXPECT_EQ(values(), both);

  // A log whose second batch was cut short: the first is written, the end reported.
  boot::testing::LogCapture log;
  db = Open(kHeld);
  for (int i = 1; i <= 200; ++i) ASSERT_TRUE(db->Store(1, "p", Number(1000 + i, 3)));
  db.reset();
  std::filesystem::resize_file(files[0], std::filesystem::file_size(files[0]) - 1);
  auto got = values();
  EXPECT_EQ(got.size(), 300u);
  EXPECT_EQ(std::vector<double>(got.begin() + 200, got.end()), std::vector<double>(100, 3));
  EXPECT_TRUE(log.Contains("history log ends early, the rest of it is ignored"));
  EXPECT_EQ(LogSize(dir_), 0u);
}

// Lists of samples: what was logged is in the file even when the store ends without Close, the
// queue after it is lost, and Close writes the rest; a read right after a list finds all of it.
// Order and count survive.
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
  auto seen = db->Get(1, "p", 0, kAll, kNoLimit);  // the file, the log, then the queue
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->size(), 680u);
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(InFile(1, "p").size(), 680u);
}

TEST_F(StoreTest, GetReadsTheWindowFromFileThenQueueStartIncludedEndExcluded) {
  auto db = Open();
  // 100 samples are logged (10..1000; in the file once their group is written), then three
  // stay queued.
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(db->Store(1, "p", Number(i * 10, i)));
  ASSERT_TRUE(db->Store(1, "p", Number(5, 0)));
  ASSERT_TRUE(db->Store(1, "p", Number(2000, 1)));
  ASSERT_TRUE(db->Store(1, "p", Number(2000, 2)));  // same millisecond: both while queued
  ASSERT_TRUE(db->Store(1, "other", Number(500, 0)));

  auto got = db->Get(1, "p", Ns(500), Ns(2000) + 1, kNoLimit);
  ASSERT_TRUE(got);
  std::vector<int64_t> want;
  for (int t = 500; t <= 1000; t += 10) want.push_back(t);
  want.push_back(2000);
  want.push_back(2000);
  EXPECT_EQ(Times(*got), want);
  // The end is excluded, in the file and in the queue; ends between milliseconds count to the
  // nanosecond.
  got = db->Get(1, "p", Ns(990), Ns(2000), kNoLimit);
  ASSERT_TRUE(got);
  EXPECT_EQ(Times(*got), (std::vector<int64_t>{990, 1000}));
  got = db->Get(1, "p", Ns(500) + 1, Ns(520) + 1, kNoLimit);
  ASSERT_TRUE(got);
  EXPECT_EQ(Times(*got), (std::vector<int64_t>{510, 520}));
  got = db->Get(1, "p", Ns(500) - 1, Ns(520) - 1, kNoLimit);
  ASSERT_TRUE(got);
  EXPECT_EQ(Times(*got), (std::vector<int64_t>{500, 510}));
  // A window without a millisecond holds nothing, also at the time 0.
  for (int64_t at : {Ns(500), Ns(0)}) {
    got = db->Get(1, "p", at, at, kNoLimit);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty()) << at;
  }

  // Only queued samples: no error, also for a window without them.
  got = db->Get(1, "other", 0, kAll, kNoLimit);
  ASSERT_TRUE(got);
  EXPECT_EQ(Times(*got), std::vector<int64_t>{500});
  got = db->Get(1, "other", Ns(3000), Ns(4000), kNoLimit);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());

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
  got = db->Get(1, "p", Ns(2000), Ns(2001), 1);
  EXPECT_TRUE(!got && got.error().Is(values::kErrTooManySamples));

  ASSERT_TRUE(db->Close());
  db = Open();
  got = db->Get(1, "p", Ns(2000), Ns(2001), kNoLimit);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);  // both samples of the millisecond, in their order
  EXPECT_EQ(got->front().Value->number_value(), 1);
  EXPECT_EQ(got->back().Value->number_value(), 2);
}

// Every sample of one millisecond is kept, in the order stored, beside those a file of an older
// release holds (keys without a sequence): within one run, out of time order, across restarts,
// before and after the committer wrote them. Windows and pages take a millisecond whole, so a
// page boundary inside one neither loses nor repeats a sample; an erased property starts again.
TEST_F(StoreTest, EverySampleOfAMillisecondIsKeptInOrder) {
  // An older release's file: one key per millisecond.
  auto older_file = [&] {
    std::filesystem::remove(dir_.File("history.db"));
    auto env = kv::Env::Open(dir_.File("history.db"), 0640);
    auto prefix = PropertyPrefix(1, "p");
    return env && prefix && (*env)->Update([&](kv::Txn& txn) -> Status {
      VEYRA_TRY(txn.Put(SampleKey(*prefix, 10), EncodeSample({10, Number(10, 1).value()})));
      return txn.Put(SampleKey(*prefix, 20), EncodeSample({20, Number(20, 2).value()}));
    }) && (*env)->Close();
  };
  auto pairs = [](const std::vector<values::HistoricalValue>& samples) {
    std::vector<std::pair<int64_t, double>> out;
    for (const auto& s : samples) out.emplace_back(s.MeasureTS, s.Value->number_value());
    return out;
  };
  using Want = std::vector<std::pair<int64_t, double>>;
  for (CommitOptions commits : {kHeld, CommitOptions{.group = 1}}) {
    ASSERT_TRUE(older_file());
    auto db = Open(commits);
    for (auto [ts, v] : Want{{10, 3}, {20, 4}, {20, 5}, {30, 6}, {30, 7}, {10, 8}}) {
      ASSERT_TRUE(db->Store(1, "p", Number(ts, v)));
    }
    ASSERT_TRUE(db->Close());
    db = Open(commits);
    ASSERT_TRUE(db->Store(1, "p", Number(30, 9)));  // the first of the run, at a known time
    ASSERT_TRUE(db->Close());
    db = Open(commits);
    const Want all{{10, 1}, {10, 3}, {10, 8}, {20, 2}, {20, 4}, {20, 5}, {30, 6}, {30, 7}, {30, 9}};
    auto got = db->Get(1, "p", 0, kAll, kNoLimit);
    ASSERT_TRUE(got);
    EXPECT_EQ(pairs(*got), all);
    // Boundaries at, inside and just after the millisecond 20: the two pages hold every sample
    // once, those of a millisecond together, read by Get and as a page.
    for (int64_t cut : {Ns(20), Ns(20) + 1, Ns(20) + 500'000, Ns(21) - 1, Ns(21)}) {
      auto before = db->Get(1, "p", 0, cut, kNoLimit);
      auto after = db->Get(1, "p", cut, kAll, kNoLimit);
      ASSERT_TRUE(before && after);
      Want joined = pairs(*before);
      for (auto& v : pairs(*after)) joined.push_back(v);
      EXPECT_EQ(joined, all) << cut;
      EXPECT_EQ(pairs(*before).size(), cut == Ns(20) ? 3u : 6u) << cut;
      values::PropertyHistory page;
      page.ThingId = 1;
      auto text = db->EncodePage(page, "p", 0, cut, kNoLimit);
      page.Items = *before;
      page.Amount = static_cast<int64_t>(before->size());
      auto want = values::Encode(page);
      ASSERT_TRUE(text && want);
      EXPECT_EQ(*text, *want) << cut;
    }
    ASSERT_TRUE(db->Erase(1, nullptr));
    ASSERT_TRUE(db->Store(1, "p", Number(20, 10)));
    ASSERT_TRUE(db->Store(1, "p", Number(20, 11)));
    ASSERT_TRUE(db->Close());
    db = Open(commits);
    got = db->Get(1, "p", 0, kAll, kNoLimit);
    ASSERT_TRUE(got);
    EXPECT_EQ(pairs(*got), (Want{{20, 10}, {20, 11}}));
    ASSERT_TRUE(db->Close());
  }
}

// The page written from the file's records is the page of Get's samples, byte for byte, with
// the same failures: window ends, queued samples, limits, missing properties; whether the page
// is one batch or many, and however far the encoding threads may run ahead.
TEST_F(StoreTest, EncodePageIsTheEncodedGet) {
  const PageOptions options[] = {{},
                                 {.batch = 3, .threads = 2, .ahead = 2},
                                 {.batch = 1, .threads = 1, .ahead = 1},
                                 {.batch = 3, .threads = 2, .ahead = 2, .slices = 1},
                                 {.batch = 3, .threads = 2, .ahead = 2, .slices = 7}};
  for (size_t o = 0; o < std::size(options); ++o) {
    // The first 100 samples stay logged, or are written to the file by a group of their own.
    const CommitOptions commits = o == 1 ? CommitOptions{.group = 100} : kHeld;
    auto opened = OpenFile("pages" + std::to_string(o), options[o], commits);
    ASSERT_TRUE(opened);
    auto& db = *opened;
    // 100 samples of several kinds are logged (10..1000), three more stay queued.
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
    if (o == 1) {
      EXPECT_TRUE(veyra::testing::WaitUntil([&] { return LogSize(dir_, "pages1") == 0; }));
    }
    struct Case {
      uint64_t thing;
      const char* name;
      int64_t start, end;
      size_t limit;
    };
    const Case cases[] = {
        {1, "p", 0, kAll, kNoLimit},
        {1, "p", Ns(500), Ns(2000), kNoLimit},
        {1, "p", Ns(500) + 1, Ns(2000) + 1, kNoLimit},
        {1, "p", 0, 0, kNoLimit},
        {1, "p", Ns(3000), Ns(4000), 5},
        {1, "p", 0, kAll, 102},
        {1, "p", 0, kAll, 101},
        {1, "p", 0, Ns(1000), 100},
        {1, "p", 0, Ns(1000), 99},
        {1, "p", Ns(10), Ns(970), kNoLimit},
        // The window's slices meet on samples (four slices of 10..970 at 250, 490 and 730; two
        // at 490) or between two (10..980); the limit is passed in the first slice, or only
        // with a later one.
        {1, "p", Ns(10), Ns(980), kNoLimit},
        {1, "p", Ns(10), Ns(970), 20},
        {1, "p", Ns(10), Ns(980), 49},
        {1, "queued", 0, kAll, kNoLimit},
        {1, "queued", 0, kAll, 0},
        {1, "queued", Ns(3000), Ns(4000), kNoLimit},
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
    auto more = (*open)->Next(got);
    ASSERT_TRUE(more);
    ASSERT_TRUE(db.Close());
    while (*more) {
      more = (*open)->Next(got);
      ASSERT_TRUE(more);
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
  auto made = BoltDBPersistence::Open(std::move(*env), dir_.File("bad.wal"), boot::NewLogger(),
                                      {.batch = 4, .threads = 2, .ahead = 1});
  ASSERT_TRUE(made);
  auto& db = **made;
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
  // A file too small for one large value: its group fails and is written in halves down to
  // the one sample that cannot be.
  auto db = OpenFile("small", {}, kHeld, 1 << 18);
  ASSERT_TRUE(db);
  for (const auto& name : {std::string(), std::string(500, 'x')}) {
    Status st = db->Store(1, name, Number(1, 1));
    EXPECT_TRUE(!st && st.error().Is(kErrBadPropertyName));
  }
  api::ValueUpdated big;
  big.set_timestamp(50);
  big.mutable_value()->set_string_value(std::string(1 << 19, 'b'));
  for (int i = 1; i <= 130; ++i) {
    ASSERT_TRUE(i == 50 ? db->Store(1, "p", big) : db->Store(1, "p", Number(i, i)));
  }
  EXPECT_FALSE(db->Close());  // Close reports the lost sample
  db.reset();
  auto reopened = OpenFile("small", {}, kHeld, 1 << 18);
  ASSERT_TRUE(reopened);
  auto got = reopened->Get(1, "p", 0, kAll, kNoLimit);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 129u);
  EXPECT_EQ(LogSize(dir_, "small"), 0u);

  // The same in a group the store writes by itself: the failure is logged.
  for (int i = 200; i <= 300; ++i) {
    ASSERT_TRUE(i == 250 ? reopened->Store(1, "p", big) : reopened->Store(1, "p", Number(i, i)));
  }
  reopened.reset();  // the log holds the batch with the big value
  reopened = OpenFile("small", {}, kHeld, 1 << 18);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(log.Contains("error writing history"));
  got = reopened->Get(1, "p", 0, kAll, kNoLimit);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 129u + 99u);

  // After Close a sample is dropped with a log line, never written to a closed file.
  ASSERT_TRUE(reopened->Close());
  EXPECT_TRUE(reopened->Store(1, "p", Number(7, 7)));
  EXPECT_TRUE(log.Contains("history store closed, value not recorded"));
}

// Reads beside writes whose groups reach the file while the reads run: a sample, once seen, is
// seen again, exactly once. A page, whose halves are walked in read transactions of their own,
// is still one state of the file: the samples from the first on, without a gap.
TEST_F(StoreTest, ReadsRunBesideWrites) {
  auto db = Open({.group = 150, .interval = std::chrono::milliseconds(1)});
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread reader([&, seen = size_t{0}]() mutable {
    while (!stop) {
      auto got = db->Get(1, "p", 0, kAll, kNoLimit);
      if (!got && !got.error().Is(values::kErrPropertyNotFound)) ++failures;
      // Samples come in time order, none is seen twice and none disappears.
      if (got) {
        for (size_t i = 1; i < got->size(); ++i) {
          if ((*got)[i].MeasureTS <= (*got)[i - 1].MeasureTS) ++failures;
        }
        if (got->size() < seen) ++failures;
        seen = got->size();
      }
    }
  });
  std::atomic<int> pages{0};
  std::thread pager([&] {
    values::PropertyHistory page;
    page.Format = "unix";
    page.ThingId = 1;
    while (!stop) {
      auto open = db->OpenPage(page, "p", 0, Ns(2000), kNoLimit);
      if (!open) {
        if (!open.error().Is(values::kErrPropertyNotFound) &&
            !open.error().Is(values::kErrThingNotFound)) {
          ++failures;
        }
        continue;
      }
      auto text = (*open)->All();
      if (!text) {
        ++failures;
        continue;
      }
      // Sample i has the value i.
      const std::string_view value = "\"value\": ";
      long long want = 1;
      for (size_t at = text->find(value); at != std::string::npos; at = text->find(value, at + 1)) {
        if (std::stoll(text->substr(at + value.size(), 8)) != want) {
          ++failures;
          break;
        }
        ++want;
      }
      if (text->find("\"amount\": " + std::to_string(want - 1) + ",") == std::string::npos) {
        ++failures;
      }
      ++pages;
    }
  });
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(db->Store(1, "p", Number(i, i)));
  // Lists, queued whole.
  for (int first = 1001; first <= 2000; first += 50) {
    std::vector<Sample> list;
    for (int i = first; i < first + 50; ++i) list.push_back({1, "p", Number(i, i)});
    ASSERT_TRUE(db->StoreAll(list));
  }
  auto got = db->Get(1, "p", 0, kAll, kNoLimit);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2000u);
  // A quick machine may write everything before the first page is done: at least one is
  // waited for.
  EXPECT_TRUE(veyra::testing::WaitUntil([&] { return pages > 0; }));
  stop = true;
  reader.join();
  pager.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(pages, 0);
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
