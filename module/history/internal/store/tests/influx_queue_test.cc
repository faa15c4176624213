#include "module/history/internal/store/influx_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace veyra::module::history::store {
namespace {

std::string Content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Overwrite(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

QueueEntry Queued(uint64_t seq, std::optional<uint32_t> place = std::nullopt) {
  return {seq, 1, "p", "1.p $=" + std::to_string(seq) + " 1700000000000", false, false, place};
}

std::vector<uint64_t> Seqs(const QueueReplay& replay) {
  std::vector<uint64_t> out;
  for (const auto& e : replay.entries) out.push_back(e.seq);
  return out;
}

// 50 lists of 10 samples appended one write each (a deletion of another property with the
// 21st), every record carrying 7 dropped samples and, from the 26th on, that the first 30
// samples are done; the end offset of each write in the file.
struct Written {
  std::vector<uint64_t> ends;
  std::vector<std::vector<uint64_t>> seqs;  // per write
  uint64_t deletion = 0;
  std::map<uint64_t, std::optional<uint32_t>> places;
};

Written WriteLists(QueueLog& log) {
  Written w;
  uint64_t seq = 1;
  for (int list = 0; list < 50; ++list) {
    auto& seqs = w.seqs.emplace_back();
    for (int i = 0; i < 10; ++i) {
      seqs.push_back(seq);
      w.places[seq] = i % 2 == 0 ? std::optional<uint32_t>(i) : std::nullopt;
      log.Add(Queued(seq, w.places[seq]));
      ++seq;
    }
    if (list == 20) {
      w.deletion = seq;
      seqs.push_back(seq);
      log.Add({seq++, 2, "q", "", true, false, std::nullopt});
    }
    EXPECT_TRUE(log.Write({list >= 25 ? 30u : 0u, 7, seq}));
    w.ends.push_back(log.bytes());
  }
  return w;
}

// A damaged region of a queue file loses only the records it touches: the start is told where,
// and how many samples and deletions they held (none when all of them were done; not known for
// a region running to the end of the file). Every other entry reads back in its
// order, with its place; the count of dropped samples, carried by every record, survives too.
TEST(QueueLog, DamageLosesOnlyTheRecordsItTouches) {
  struct Case {
    const char* name;
    // The damaged region, from the ends of the writes and the file's size.
    std::function<std::pair<uint64_t, uint64_t>(const std::vector<uint64_t>& ends)> region;
    bool fill_with_marker = false;  // the region is filled with record markers, not zeros
    bool appended = false;          // the bytes are added after the end
  };
  const auto record = [](int i) {
    return [i](const std::vector<uint64_t>& e) {
      const uint64_t begin = i == 0 ? 0 : e[i - 1];
      return std::make_pair(begin + 70, uint64_t{10});  // among its items
    };
  };
  const std::vector<Case> cases = {
      {"the marker of the first record, whose samples were done",
       [](const auto&) { return std::make_pair(uint64_t{0}, uint64_t{2}); }},
      {"64 bytes in the middle of the file",
       [](const auto& e) { return std::make_pair(e.back() / 2, uint64_t{64}); }},
      {"a record's length", [](const auto& e) { return std::make_pair(e[9] + 4, uint64_t{4}); },
       true},
      {"the record with the deletion", record(20)},
      {"three records",
       [](const auto& e) { return std::make_pair(e[30] - 5, e[33] - e[30] + 10); }},
      {"markers over two records",
       [](const auto& e) { return std::make_pair(e[40] - 100, uint64_t{200}); }, true},
      {"the last record", record(49)},
      {"everything but the last record",
       [](const auto& e) { return std::make_pair(uint64_t{0}, e[48]); }},
      {"garbage after the end",
       [](const auto&) { return std::make_pair(uint64_t{0}, uint64_t{100}); }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    veyra::testing::TempDir dir;
    const std::string path = dir.File("influx-queue");
    Written w;
    {
      auto log = QueueLog::Open(path);
      ASSERT_TRUE(log) << log.error().Text();
      ASSERT_TRUE((*log)->Read(nullptr));
      ASSERT_TRUE((*log)->Clear());
      w = WriteLists(**log);
    }
    std::string data = Content(path + ".0");
    ASSERT_EQ(data.size(), w.ends.back());
    auto [offset, length] = c.region(w.ends);
    if (c.appended) {
      offset = data.size();
      data += std::string(length, '\x01');
    }
    ASSERT_LE(offset + length, data.size());
    for (uint64_t i = 0; i < length; ++i) {
      data[offset + i] = c.fill_with_marker ? "\xff\xfeq1"[i % 4] : '\0';
    }
    Overwrite(path + ".0", data);

    // The writes the region touches, and what they held: lost unless all of it was done.
    std::vector<uint64_t> kept;
    uint64_t samples = 0;
    uint64_t deletions = 0;
    bool all_done = true;
    for (size_t i = 0; i < w.ends.size(); ++i) {
      const uint64_t begin = i == 0 ? 0 : w.ends[i - 1];
      const bool touched = offset < w.ends[i] && offset + length > begin;
      for (uint64_t seq : w.seqs[i]) {
        const bool done = seq <= 30;
        if (!touched && !done) kept.push_back(seq);
        if (touched) ++(seq == w.deletion ? deletions : samples);
        all_done = all_done && (!touched || done);
      }
    }
    if (all_done) samples = deletions = 0;
    const bool to_end = c.appended || offset + length > w.ends[48];

    auto log = QueueLog::Open(path);
    ASSERT_TRUE(log);
    std::vector<QueueDamage> damages;
    auto replay = (*log)->Read([&](const QueueDamage& d) { damages.push_back(d); });
    ASSERT_TRUE(replay) << replay.error().Text();
    EXPECT_EQ(Seqs(*replay), kept);
    EXPECT_EQ(replay->dropped, 7u);
    EXPECT_EQ(replay->next_seq, w.seqs.back().back() + (to_end && !c.appended ? 1 - 10 : 1));
    ASSERT_EQ(damages.size(), 1u);
    EXPECT_EQ(damages[0].file, path + ".0");
    EXPECT_LE(damages[0].offset, offset);
    EXPECT_GE(damages[0].offset + damages[0].bytes, offset + length);
    if (to_end) {
      EXPECT_FALSE(damages[0].samples);
    } else {
      ASSERT_TRUE(damages[0].samples);
      EXPECT_EQ(*damages[0].samples, samples);
      EXPECT_EQ(damages[0].deletions.value_or(99), deletions);
    }
    for (const auto& e : replay->entries) {
      if (e.deletion) continue;
      EXPECT_EQ(e.place, w.places[e.seq]) << e.seq;
      EXPECT_EQ(e.line, Queued(e.seq).line);
    }
  }
}

// A compacted queue is written in records of bounded size too: 64 bytes changed in its middle
// lose the samples of one or two records, and a place logged after a sample reaches it on
// reading back.
TEST(QueueLog, ACompactedQueueLosesOnlyTheDamagedRecords) {
  veyra::testing::TempDir dir;
  const std::string path = dir.File("influx-queue");
  constexpr uint64_t kSamples = 3000;
  std::deque<QueueEntry> queue;
  for (uint64_t seq = 1; seq <= kSamples; ++seq) queue.push_back(Queued(seq));
  {
    auto log = QueueLog::Open(path);
    ASSERT_TRUE(log);
    ASSERT_TRUE((*log)->Read(nullptr));
    ASSERT_TRUE((*log)->Compact({}, queue, {0, 3, kSamples + 1}));
    (*log)->AddPlace(kSamples, 42);
    ASSERT_TRUE((*log)->Write({0, 3, kSamples + 1}));
  }
  // The compaction went to the other file.
  const std::string file = path + ".1";
  std::string data = Content(file);
  ASSERT_GT(data.size(), 3 * kQueueRecordBytes);
  for (size_t i = 0; i < 64; ++i) data[data.size() / 2 + i] ^= 0x55;
  Overwrite(file, data);
  auto log = QueueLog::Open(path);
  ASSERT_TRUE(log);
  std::vector<QueueDamage> damages;
  auto replay = (*log)->Read([&](const QueueDamage& d) { damages.push_back(d); });
  ASSERT_TRUE(replay);
  ASSERT_EQ(damages.size(), 1u);
  ASSERT_TRUE(damages[0].samples);
  const uint64_t lost = *damages[0].samples;
  EXPECT_GT(lost, 0u);
  // An entry takes more room in a record than its line.
  EXPECT_LE(lost, 2 * kQueueRecordBytes / Queued(1).line.size());
  EXPECT_EQ(replay->entries.size() + lost, kSamples);
  EXPECT_EQ(replay->dropped, 3u);
  ASSERT_FALSE(replay->entries.empty());
  EXPECT_EQ(replay->entries.back().seq, kSamples);
  EXPECT_EQ(replay->entries.back().place, 42u);
  EXPECT_EQ(replay->entries.front().place, std::nullopt);
}

// A queue written by an older release (the history log's records: an entry's kind, sequence
// number and thing in its key, a place after them when not 0, the name's length, the name and
// the line in its record; marks of settled entries and of dropped samples) reads back as it was;
// the next compaction writes it in the present layout.
TEST(QueueLog, ReadsTheQueueOfAnOlderRelease) {
  veyra::testing::TempDir dir;
  const std::string path = dir.File("influx-queue");
  const auto key = [](char kind, uint64_t seq, uint64_t thing, uint32_t place = 0) {
    std::string k(1, kind);
    for (int i = 7; i >= 0; --i) k += static_cast<char>((seq >> (8 * i)) & 0xff);
    for (int i = 7; i >= 0; --i) k += static_cast<char>((thing >> (8 * i)) & 0xff);
    if (place != 0) {
      for (int i = 3; i >= 0; --i) k += static_cast<char>((place >> (8 * i)) & 0xff);
    }
    return k;
  };
  const auto body = [](const std::string& name, const std::string& line) {
    return std::string{0, 0, 0, static_cast<char>(name.size())} + name + line;
  };
  LogRecordBuilder b;
  std::string old;
  b.Begin(1);
  b.Add(key('s', 1, 5), body("p", "5.p $=1 10"));
  b.Add(key('s', 2, 5, 7), body("p", "5.p $=2 10"));
  b.Add(key('p', 3, 6), body("q", ""));
  b.Add(key('s', 4, 5), body("p", "5.p $=4 11"));
  old += b.Finish();
  b.Begin(2);
  b.Add(key('x', 1, 0), "");
  b.Add(key('d', 12, 0), "");
  old += b.Finish();
  Overwrite(path + ".0", old + std::string("\x00\x00\x01", 3));  // a record cut short at the end
  auto log = QueueLog::Open(path);
  ASSERT_TRUE(log);
  std::vector<QueueDamage> damages;
  auto replay = (*log)->Read([&](const QueueDamage& d) { damages.push_back(d); });
  ASSERT_TRUE(replay);
  ASSERT_EQ(replay->entries.size(), 3u);
  const auto& e = replay->entries;
  EXPECT_EQ(e[0].seq, 2u);
  EXPECT_EQ(e[0].place, 7u);
  EXPECT_EQ(e[0].line, "5.p $=2 10");
  EXPECT_TRUE(e[1].deletion);
  EXPECT_FALSE(e[1].whole_thing);
  EXPECT_EQ(e[1].thing, 6u);
  EXPECT_EQ(e[1].name, "q");
  EXPECT_EQ(e[2].place, 0u);
  EXPECT_EQ(replay->dropped, 12u);
  EXPECT_EQ(replay->next_seq, 5u);
  ASSERT_EQ(damages.size(), 1u);
  EXPECT_EQ(damages[0].offset, old.size());
  EXPECT_FALSE(damages[0].samples);

  ASSERT_TRUE((*log)->Compact({}, replay->entries, {1, 0, 5}));
  log->reset();
  auto again = QueueLog::Open(path);
  ASSERT_TRUE(again);
  auto reread = (*again)->Read([](const QueueDamage& d) { ADD_FAILURE() << d.why; });
  ASSERT_TRUE(reread);
  EXPECT_EQ(Seqs(*reread), (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(reread->entries[0].place, 7u);
  EXPECT_EQ(reread->dropped, 0u);
  EXPECT_EQ(Content(path + ".0"), "");
}

}  // namespace
}  // namespace veyra::module::history::store
