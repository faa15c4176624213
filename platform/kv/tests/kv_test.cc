#include "platform/kv/kv.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"

namespace veyra::kv {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every entry from the first key at or after `from` to the end.
Pairs ScanFrom(const Env& env, const std::string& from) {
  Pairs out;
  Status st = env.View([&](Txn& txn) -> Status {
    VEYRA_TRY_ASSIGN(cursor, txn.Open());
    VEYRA_TRY_ASSIGN(entry, cursor.Seek(from));
    auto e = entry;
    while (e) {
      out.emplace_back(std::string(e->key), std::string(e->value));
      VEYRA_TRY_ASSIGN(next, cursor.Next());
      e = next;
    }
    return Ok();
  });
  EXPECT_TRUE(st) << st.error().Text();
  return out;
}

TEST(Kv, KeysComeInByteOrderAndAFailedUpdateLeavesNothing) {
  testing::TempDir dir;
  auto env = Env::Open(dir.File("f.db"), 0640);
  ASSERT_TRUE(env) << env.error().Text();
  ASSERT_TRUE((*env)->Update([](Txn& txn) -> Status {
    VEYRA_TRY(txn.Put(std::string("b\x00\x02", 3), "2"));
    VEYRA_TRY(txn.Put(std::string("b\x00\x01", 3), "1"));
    VEYRA_TRY(txn.Put("a", "0"));
    VEYRA_TRY(txn.Put("c\xff", "3"));
    return txn.Put(std::string("b\x00\x01", 3), "1'");  // replaces
  }));
  Status failed = (*env)->Update([](Txn& txn) -> Status {
    VEYRA_TRY(txn.Put("b", "never"));
    return Fail("stop");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "stop");

  Pairs want = {
      {std::string("b\x00\x01", 3), "1'"}, {std::string("b\x00\x02", 3), "2"}, {"c\xff", "3"}};
  EXPECT_EQ(ScanFrom(**env, "b"), want);
  EXPECT_EQ(ScanFrom(**env, "d"), Pairs{});
  // Get finds exactly its key: neither a neighbour, nor a key it is a prefix of.
  ASSERT_TRUE((*env)->View([](Txn& txn) -> Status {
    VEYRA_TRY_ASSIGN(a, txn.Get("a"));
    EXPECT_EQ(a, std::optional<std::string_view>("0"));
    VEYRA_TRY_ASSIGN(replaced, txn.Get(std::string("b\x00\x01", 3)));
    EXPECT_EQ(replaced, std::optional<std::string_view>("1'"));
    for (std::string_view missing : {"b", "aa", "c"}) {
      VEYRA_TRY_ASSIGN(none, txn.Get(missing));
      EXPECT_FALSE(none) << missing;
    }
    auto bad = txn.Get("");
    EXPECT_TRUE(!bad && bad.error().Is(kErrBadKey));
    return Ok();
  }));

  // Keys the file cannot take are refused before they reach it.
  Status bad = (*env)->Update(
      [](Txn& txn) { return txn.Put(std::string(Env::MaxKeySize() + 1, 'k'), "v"); });
  EXPECT_TRUE(!bad && bad.error().Is(kErrBadKey));
  bad = (*env)->Update([](Txn& txn) { return txn.Put("", "v"); });
  EXPECT_TRUE(!bad && bad.error().Is(kErrBadKey));

  ASSERT_TRUE((*env)->Close());
  EXPECT_TRUE((*env)->View([](Txn&) { return Ok(); }).error().Is(kErrClosed));

  struct stat st {};
  ASSERT_EQ(::stat(dir.File("f.db").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0640u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  auto again = Env::Open(dir.File("f.db"), 0640);
  ASSERT_TRUE(again);
  EXPECT_EQ(ScanFrom(**again, "a").size(), 4u);
}

// Removing a prefix takes every key that starts with it, across many pages of the file, and
// nothing beside it: not the key just before, nor one that the prefix only nearly matches.
TEST(Kv, DeletePrefixTakesExactlyItsKeys) {
  testing::TempDir dir;
  auto env = Env::Open(dir.File("f.db"), 0640);
  ASSERT_TRUE(env) << env.error().Text();
  ASSERT_TRUE((*env)->Update([](Txn& txn) -> Status {
    VEYRA_TRY(txn.Put("a", "before"));
    for (int i = 0; i < 5000; ++i) {
      VEYRA_TRY(txn.Put("b/" + std::to_string(100000 + i), std::string(40, 'v')));
    }
    VEYRA_TRY(txn.Put("b", "the prefix less its last byte"));
    return txn.Put("b0", "after");
  }));
  size_t removed = 0;
  ASSERT_TRUE((*env)->Update([&](Txn& txn) -> Status {
    VEYRA_TRY_ASSIGN(n, txn.DeletePrefix("b/"));
    removed = n;
    VEYRA_TRY_ASSIGN(none, txn.DeletePrefix("zz"));
    EXPECT_EQ(none, 0u);
    return Ok();
  }));
  EXPECT_EQ(removed, 5000u);
  EXPECT_EQ(ScanFrom(**env, "a"),
            (Pairs{{"a", "before"}, {"b", "the prefix less its last byte"}, {"b0", "after"}}));
  Status bad = (*env)->Update([](Txn& txn) -> Status {
    auto r = txn.DeletePrefix("");
    return r ? Ok() : Status(Fail(r.error()));
  });
  EXPECT_TRUE(!bad && bad.error().Is(kErrBadKey));
}

// A walk a span at a time gives the same entries as one entry at a time: none lost or repeated
// where spans meet, none beyond the last key, whether the span fills up at the end or not.
TEST(Kv, SpansOfEntriesEndAtTheLastKey) {
  testing::TempDir dir;
  auto env = Env::Open(dir.File("f.db"), 0640);
  ASSERT_TRUE(env) << env.error().Text();
  ASSERT_TRUE((*env)->Update([](Txn& txn) -> Status {
    for (std::string key : {"a", "b", "c", "d", "e"}) VEYRA_TRY(txn.Put(key, "v" + key));
    return Ok();
  }));
  struct Case {
    std::string first;
    std::string last;
    size_t span;
    std::string want;  // the keys walked
  };
  const Case cases[] = {
      {"a", "c", 1, "abc"}, {"a", "c", 2, "abc"}, {"a", "e", 2, "abcde"}, {"a", "z", 4, "abcde"},
      {"b", "d", 3, "bcd"}, {"c", "c", 4, "c"},   {"c0", "d", 1, "d"},    {"a", "b0", 8, "ab"},
      {"e", "z", 1, "e"},   {"f", "z", 2, ""},    {"c", "b", 2, ""},
  };
  for (const auto& c : cases) {
    std::string walked;
    ASSERT_TRUE((*env)->View([&](Txn& txn) -> Status {
      VEYRA_TRY_ASSIGN(cursor, txn.Open());
      VEYRA_TRY_ASSIGN(first, cursor.Seek(c.first));
      if (!first || first->key > c.last) return Ok();
      walked += first->key;
      std::vector<Cursor::Entry> span(c.span);
      while (true) {
        VEYRA_TRY_ASSIGN(n, cursor.NextUpTo(c.last, span));
        for (size_t i = 0; i < n; ++i) {
          EXPECT_EQ(span[i].value, "v" + std::string(span[i].key));
          walked += span[i].key;
        }
        if (n < span.size()) return Ok();
      }
    }));
    EXPECT_EQ(walked, c.want) << c.first << ".." << c.last << " by " << c.span;
  }
}

TEST(Kv, ASecondOpenerWaitsUntilTheFirstCloses) {
  testing::TempDir dir;
  auto first = Env::Open(dir.File("f.db"), 0640);
  ASSERT_TRUE(first);
  std::atomic<bool> opened{false};
  std::atomic<int> announced{0};
  std::thread second([&] {
    auto env = Env::Open(dir.File("f.db"), 0640, kDefaultMapSize, Commit::kForced,
                         {.announce = [&] { ++announced; }});
    opened = env.has_value();
  });
  // It has not come through while the first holds the file, and said once that it waits.
  EXPECT_FALSE(testing::WaitUntil([&] { return opened.load(); }, std::chrono::milliseconds(200)));
  EXPECT_EQ(announced, 1);
  ASSERT_TRUE((*first)->Close());
  EXPECT_TRUE(testing::WaitUntil([&] { return opened.load(); }));
  second.join();
  EXPECT_EQ(announced, 1);

  // A wait that is told to end gives up with its context's error.
  auto held = Env::Open(dir.File("f.db"), 0640);
  ASSERT_TRUE(held);
  auto [until, cancel] = WithCancel(Context::Background());
  Result<std::unique_ptr<Env>> given_up = Fail("not yet");
  std::thread third([&, until = until] {
    given_up =
        Env::Open(dir.File("f.db"), 0640, kDefaultMapSize, Commit::kForced, {.until = until});
  });
  cancel();
  third.join();
  ASSERT_FALSE(given_up);
  EXPECT_TRUE(given_up.error().Is(kErrCanceled));
}

TEST(Kv, AReadSeesTheFileAsItWasWhenItBegan) {
  testing::TempDir dir;
  auto env = Env::Open(dir.File("f.db"), 0640);
  ASSERT_TRUE(env);
  ASSERT_TRUE((*env)->Update([](Txn& txn) { return txn.Put("k1", "v1"); }));
  size_t seen = 0;
  ASSERT_TRUE((*env)->View([&](Txn& txn) -> Status {
    // A write committed while this read runs is not seen by it.
    VEYRA_TRY((*env)->Update([](Txn& w) { return w.Put("k2", "v2"); }));
    VEYRA_TRY_ASSIGN(cursor, txn.Open());
    VEYRA_TRY_ASSIGN(e, cursor.Seek("k"));
    for (auto entry = e; entry;) {
      ++seen;
      VEYRA_TRY_ASSIGN(next, cursor.Next());
      entry = next;
    }
    return Ok();
  }));
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(ScanFrom(**env, "k").size(), 2u);
}

// A commit not yet forced whole survives a kill of its process; the file opens.
TEST(Kv, ACommitNotYetForcedWholeSurvivesAKill) {
  testing::TempDir dir;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto env = Env::Open(dir.File("f.db"), 0640, kDefaultMapSize, Commit::kDataForced);
    if (!env) _exit(2);
    for (int i = 0; i < 3; ++i) {
      std::string key = "k" + std::to_string(i);
      if (!(*env)->Update([&](Txn& txn) { return txn.Put(key, "v"); })) _exit(3);
    }
    raise(SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  auto env = Env::Open(dir.File("f.db"), 0640);
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_EQ(ScanFrom(**env, "k"), (Pairs{{"k0", "v"}, {"k1", "v"}, {"k2", "v"}}));
}

// A full disk fails writes with an error and never ends the process: the table of readers, which
// the library writes through a mapping, has its room when the file is opened, so a read that
// takes a slot on a page not used before needs none (without it the kernel ends the process with
// SIGBUS). An open that finds no room for the table fails.
TEST(Kv, AFullDiskFailsWritesAndNeverEndsTheProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  testing::TempDir dir;
  const std::string disk = dir.File("disk");
  ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  auto env = Env::Open(disk + "/h.db", 0600, 64 << 20);
  ASSERT_TRUE(env) << env.error().Text();
  ASSERT_TRUE((*env)->Update([](Txn& txn) { return txn.Put("k", "v"); }));
  {
    std::ofstream filler(disk + "/filler", std::ios::binary);
    const std::string block(64 << 10, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  std::ofstream(disk + "/filler", std::ios::app) << 'x';  // the last bytes of a partial block

  const std::string big(256 << 10, 'b');
  Status full = (*env)->Update([&](Txn& txn) { return txn.Put("big", big); });
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().Text().find("No space left on device"), std::string::npos)
      << full.error().Text();

  // As many readers at once as fill several pages of the table.
  constexpr int kReaders = 300;
  std::latch inside(kReaders);
  std::atomic<int> read{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      Status st = (*env)->View([&](Txn& txn) -> Status {
        inside.arrive_and_wait();
        VEYRA_TRY_ASSIGN(v, txn.Get("k"));
        if (v && *v == "v") ++read;
        return Ok();
      });
      EXPECT_TRUE(st) << st.error().Text();
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(read, kReaders);

  auto another = Env::Open(disk + "/other.db", 0600, 64 << 20);
  ASSERT_FALSE(another);
  EXPECT_NE(another.error().Text().find("No space left on device"), std::string::npos)
      << another.error().Text();
}

}  // namespace
}  // namespace veyra::kv
