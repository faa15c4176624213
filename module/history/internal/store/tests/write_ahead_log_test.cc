#include "module/history/internal/store/write_ahead_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/testing/temp_dir.h"

namespace veyra::module::history::store {
namespace {

std::string Record(uint64_t seq, const std::vector<std::pair<std::string, std::string>>& entries) {
  LogRecordBuilder b;
  b.Begin(seq);
  for (const auto& [k, v] : entries) b.Add(k, v);
  return b.Finish();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

struct Torn {
  std::string file;
  uint64_t offset;
  std::string why;
};

std::vector<uint64_t> Seqs(const WriteAheadLog& log, std::vector<Torn>* torn = nullptr) {
  auto records = log.Read([&](const std::string& file, uint64_t offset, const std::string& why) {
    if (torn) torn->push_back({file, offset, why});
  });
  EXPECT_TRUE(records) << records.error().Text();
  std::vector<uint64_t> out;
  if (records) {
    for (const auto& r : *records) out.push_back(r.seq);
  }
  return out;
}

TEST(Crc32, KnownValues) {
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32(std::string(32, '\0')), 0x190A55ADu);
}

// What is appended reads back whole, entries byte for byte (empty and binary ones too), the
// records of both files in sequence order whichever file holds them; a cut file reads empty.
TEST(WriteAheadLog, RecordsReadBackInSequenceOrderAcrossBothFiles) {
  veyra::testing::TempDir dir;
  auto log = WriteAheadLog::Open(dir.File("h.wal"), 0640);
  ASSERT_TRUE(log) << log.error().Text();
  const std::vector<std::pair<std::string, std::string>> entries = {
      {std::string("k\0\xff", 3), std::string("\x01\x00\x02", 3)}, {"k2", ""}, {"k3", "v3"}};
  ASSERT_TRUE((*log)->Append(Record(5, entries)));
  ASSERT_TRUE((*log)->Append(Record(6, {})));
  EXPECT_EQ((*log)->Switch(), 0);
  ASSERT_TRUE((*log)->Append(Record(7, {{"k", "v"}})));
  EXPECT_EQ((*log)->Switch(), 1);
  ASSERT_TRUE((*log)->Append(Record(8, {})));
  // File 1 holds 7, file 0 holds 5, 6 and 8; a lower sequence in the second file comes first.
  ASSERT_TRUE((*log)->Cut(0));
  ASSERT_TRUE((*log)->Append(Record(9, {})));
  (*log)->Switch();
  ASSERT_TRUE((*log)->Append(Record(3, {})));
  EXPECT_EQ(Seqs(**log), (std::vector<uint64_t>{3, 7, 9}));

  ASSERT_TRUE((*log)->CutAll());
  ASSERT_TRUE((*log)->Append(Record(5, entries)));
  auto records = (*log)->Read(nullptr);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().entries, entries);

  for (int i = 0; i < 2; ++i) {
    struct stat st {};
    ASSERT_EQ(::stat((*log)->FileName(i).c_str(), &st), 0);
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
  }
  EXPECT_EQ((*log)->FileName(1), dir.File("h.wal.1"));
}

// The readable part of a file ends at the first record that is cut short or damaged, wherever
// that happens; the records before it are read, the place is reported once, and the other file
// is read all the same.
TEST(WriteAheadLog, ATornTailEndsTheReadablePart) {
  const std::string r1 = Record(1, {{"a", "1"}});
  const std::string r2 = Record(2, {{"bb", "22"}, {"c", "3"}});
  const std::string r3 = Record(3, {{"d", "4"}});
  const std::string good = r1 + r2;
  std::string flipped = r3;
  flipped[flipped.size() - 1] ^= 0x01;
  // A payload that announces two entries but holds one, its checksum matching.
  std::string bad_count = Record(3, {{"d", "4"}});
  bad_count[8 + 8 + 3] = 2;  // the count's last byte
  const uint32_t sum = Crc32(std::string_view(bad_count).substr(8));
  for (int i = 0; i < 4; ++i) bad_count[4 + i] = static_cast<char>((sum >> (8 * (3 - i))) & 0xff);
  struct Case {
    const char* name;
    std::string tail;  // after two good records; what follows it never counts
    const char* why;
  };
  const Case cases[] = {
      {"half a header", r3.substr(0, 5), "record header cut short"},
      {"header only", r3.substr(0, 8), "record cut short"},
      {"payload cut short", r3.substr(0, r3.size() - 1), "record cut short"},
      {"a cut record, then a whole one", r3.substr(0, r3.size() - 1) + r3, "checksum mismatch"},
      {"flipped byte", flipped + r3, "checksum mismatch"},
      {"zeros", std::string(64, '\0') + r3, "record too short"},
      {"huge length", std::string("\x7f\xff\xff\xff", 4) + r3, "record cut short"},
      {"count beyond the entries", bad_count + r3, "record does not hold what it announces"},
  };
  for (const auto& c : cases) {
    veyra::testing::TempDir dir;
    auto log = WriteAheadLog::Open(dir.File("h.wal"), 0640);
    ASSERT_TRUE(log);
    WriteFile((*log)->FileName(0), good + c.tail);
    WriteFile((*log)->FileName(1), Record(4, {}));
    std::vector<Torn> torn;
    EXPECT_EQ(Seqs(**log, &torn), (std::vector<uint64_t>{1, 2, 4})) << c.name;
    ASSERT_EQ(torn.size(), 1u) << c.name;
    EXPECT_EQ(torn[0].file, (*log)->FileName(0)) << c.name;
    EXPECT_EQ(torn[0].offset, good.size()) << c.name;
    EXPECT_EQ(torn[0].why, c.why) << c.name;
  }
}

// A record the file takes only in part (the disk is full) is cut off again, so that the records
// appended after it stay readable.
TEST(WriteAheadLog, ARecordWrittenInPartIsCutOff) {
  veyra::testing::TempDir dir;
  const std::string big = Record(2, {{"k", std::string(10'000, 'x')}});
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The file size limit stands in for a full disk: a write beyond it fails with EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    auto log = WriteAheadLog::Open(dir.File("h.wal"), 0640);
    if (!log || !(*log)->Append(Record(1, {{"a", "1"}}))) _exit(2);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    rlimit low = limit;
    low.rlim_cur = 4096;
    if (setrlimit(RLIMIT_FSIZE, &low) != 0) _exit(3);
    if ((*log)->Append(big)) _exit(4);  // written in part, then refused
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(5);
    if (!(*log)->Append(Record(3, {{"c", "3"}}))) _exit(6);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto log = WriteAheadLog::Open(dir.File("h.wal"), 0640);
  ASSERT_TRUE(log);
  std::vector<Torn> torn;
  EXPECT_EQ(Seqs(**log, &torn), (std::vector<uint64_t>{1, 3}));
  EXPECT_TRUE(torn.empty());
}

TEST(WriteAheadLog, OpenFailsWhereNoFileCanBeMadeOrSomethingElseStands) {
  auto log = WriteAheadLog::Open("/proc/nonexistent/h.wal", 0640);
  EXPECT_FALSE(log);

  // A log made a link to another file: that file is neither read nor cut, and the open names it.
  testing::TempDir dir;
  const std::string other = dir.File("other");
  WriteFile(other, "not a log");
  std::filesystem::create_symlink(other, dir.File("h.wal.1"));
  log = WriteAheadLog::Open(dir.File("h.wal"), 0600);
  ASSERT_FALSE(log);
  EXPECT_NE(log.error().Text().find(dir.File("h.wal.1") + " is a symbolic link"), std::string::npos)
      << log.error().Text();
  std::ifstream in(other);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a log");
}

}  // namespace
}  // namespace veyra::module::history::store
