#include "module/workflow/internal/engine/meter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/testing/temp_dir.h"

namespace veyra::module::workflow::engine {
namespace {

constexpr size_t kFile = 1 << 20;

// A child process that holds a file of kFile bytes in `dir` without its name, mapped (after
// closing it) or open, beside `mappings` mappings of its own; killed with the object.
class Holder {
 public:
  Holder(const std::string& dir, bool mapped, int mappings) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const long page = ::sysconf(_SC_PAGESIZE);
      // Every other page readable: no two neighbours can merge into one mapping.
      char* region = static_cast<char*>(
          ::mmap(nullptr, 2 * mappings * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      for (int i = 0; i < mappings; ++i) ::mprotect(region + 2 * i * page, page, PROT_READ);
      const std::string file = dir + "/held";
      int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::ftruncate(fd, kFile) != 0) ::_exit(1);
      void* map = ::mmap(nullptr, kFile, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map == MAP_FAILED) ::_exit(1);
      static_cast<char*>(map)[0] = 1;
      for (size_t at = 0; at < kFile; at += page) static_cast<char*>(map)[at] = 1;
      ::unlink(file.c_str());
      if (mapped) ::close(fd);
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    ok_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~Holder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Ok() const { return ok_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// What the file system gives a file of kFile bytes: its size, and less than as much again for
// what it allocates beside (blocks reserved ahead of writes through a mapping).
bool OneFile(int64_t bytes) {
  return bytes >= static_cast<int64_t>(kFile) && bytes < 2 * static_cast<int64_t>(kFile);
}

// A script with many mappings is read a bounded share per look and still found over some looks;
// another script beside it is measured whole at every look.
TEST(Meter, ReadsABoundedShareOfEachScriptPerLook) {
  veyra::testing::TempDir tmp;
  const std::string crowded_dir = (tmp.path() / "crowded").string();
  const std::string small_dir = (tmp.path() / "small").string();
  ASSERT_EQ(::mkdir(crowded_dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(small_dir.c_str(), 0700), 0);
  Holder crowded(crowded_dir, true, 20000);
  Holder small(small_dir, false, 0);
  ASSERT_TRUE(crowded.Ok() && small.Ok());
  struct stat st {};
  ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);

  const Meter::Budget budget{.maps_bytes = 64 * 1024, .descriptors = 64};
  Meter meter(budget);
  const std::vector<Watched> roots{{crowded.Pid(), st.st_dev}, {small.Pid(), st.st_dev}};
  int looks = 0;
  for (bool found = false; !found && looks < 100; ++looks) {
    auto usage = meter.Measure(roots, std::nullopt);
    ASSERT_TRUE(usage.contains(crowded.Pid()) && usage.contains(small.Pid()));
    // Two scripts of one budget each, whatever the one holds.
    EXPECT_LE(meter.LastRead().maps_bytes, 2 * budget.maps_bytes);
    EXPECT_PRED1(OneFile, usage[small.Pid()].unlinked) << looks;
    EXPECT_EQ(usage[crowded.Pid()].memory, 0);  // left to a memory group
    found = OneFile(usage[crowded.Pid()].unlinked);
  }
  // 20,000 mappings take some 1.5 MiB of text: more than one look, fewer than all.
  EXPECT_GT(looks, 4);
  EXPECT_LT(looks, 100);
  // Found, it stays counted while the next read goes on.
  for (int i = 0; i < 5; ++i) {
    EXPECT_PRED1(OneFile, meter.Measure(roots, std::nullopt)[crowded.Pid()].unlinked);
  }
  // Memory is measured where the watch holds its limit.
  EXPECT_GT(meter.Measure(roots, int64_t{1} << 40)[small.Pid()].memory, 0);
}

// A file mapped without a name is counted wherever it lies: a directory named like a memory file
// hides nothing. Memory files themselves are known by what they are.
TEST(Meter, KnowsMemoryFilesByWhatTheyAreNotByAPath) {
  veyra::testing::TempDir tmp;
  const std::string dir = (tmp.path() / "memfd:x").string();
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  Holder mapped(dir, true, 0);
  ASSERT_TRUE(mapped.Ok());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  Meter meter(Meter::Budget{.maps_bytes = 1 << 20, .descriptors = 64});
  const std::vector<Watched> roots{{mapped.Pid(), st.st_dev}};
  EXPECT_PRED1(OneFile, meter.Measure(roots, std::nullopt)[mapped.Pid()].unlinked);

  // A memory file held by descriptor counts as memory, whatever it is called.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    int fd = ::memfd_create("/work/data", MFD_CLOEXEC);
    const std::string bytes(kFile, 'm');
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(kFile)) {
      ::_exit(1);
    }
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  char c;
  ::close(ready[1]);
  const bool started = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  const int64_t memory =
      started ? meter.Measure({{holder, st.st_dev}}, int64_t{1} << 40)[holder].memory : 0;
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_GE(memory, static_cast<int64_t>(kFile));
}

}  // namespace
}  // namespace veyra::module::workflow::engine
