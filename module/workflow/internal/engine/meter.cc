#include "module/workflow/internal/engine/meter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process/child.h"

namespace veyra::module::workflow::engine {
namespace {

using Clock = std::chrono::steady_clock;
// Files by identity, with their allocated bytes.
using Files = std::map<std::pair<dev_t, ino_t>, int64_t>;

// How often a script over its memory limit by resident bytes has its proportional share read.
constexpr auto kShareEvery = std::chrono::seconds(1);
// The longest line of `maps` kept between two reads: an address range, a few fields and a path.
constexpr size_t kLongestLine = 8192;

// The process's proportional share of the memory it maps, in bytes: pages it shares with other
// processes (a child that has forked and not yet replaced its program shares all of its
// parent's) count by their share. Nothing when the kernel does not tell.
std::optional<int64_t> ProportionalMemory(pid_t pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/smaps_rollup").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  const char* pss = std::strstr(buf, "\nPss:");
  long long kib = 0;
  if (pss == nullptr || std::sscanf(pss + 5, " %lld", &kib) != 1) return std::nullopt;
  return static_cast<int64_t>(kib) * 1024;
}

// A process as /proc/<pid>/stat tells it.
struct Stat {
  pid_t parent = 0;
  int64_t threads = 0;
  int64_t rss = 0;               // pages
  unsigned long long start = 0;  // since the boot, in clock ticks: tells a reused pid apart
};

// Every process of the host, and which are whose children.
std::map<pid_t, Stat> Processes(std::multimap<pid_t, pid_t>& children) {
  std::map<pid_t, Stat> all;
  int fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return all;
  process::Fd proc(fd);
  alignas(8) char buf[16 * 1024];
  for (long n; (n = ::syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;) {
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      at += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) {
        continue;
      }
      int stat_fd = ::openat(fd, (std::string(name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
      if (stat_fd < 0) continue;
      char line[1024];
      ssize_t got = ::read(stat_fd, line, sizeof line - 1);
      ::close(stat_fd);
      if (got <= 0) continue;
      line[got] = '\0';
      // The name in parentheses may hold anything; the fields after its last ')' do not.
      const char* rest = std::strrchr(line, ')');
      if (rest == nullptr) continue;
      // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime cutime
      // cstime priority nice num_threads itrealvalue starttime vsize rss
      char state;
      long long ppid, threads, rss;
      unsigned long long start;
      if (std::sscanf(rest + 1,
                      " %c %lld %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %lld "
                      "%*d %llu %*u %lld",
                      &state, &ppid, &threads, &start, &rss) != 5) {
        continue;
      }
      const auto pid = static_cast<pid_t>(std::stoll(std::string(name)));
      all[pid] = Stat{static_cast<pid_t>(ppid), threads, rss, start};
      children.emplace(static_cast<pid_t>(ppid), pid);
    }
  }
  return all;
}

}  // namespace

// One of a process's tables read a bounded share at a time: what the latest whole read found
// and what the read under way found so far.
struct Meter::Source {
  process::Fd fd;    // open while a read is under way
  std::string tail;  // of `maps`: the start of the line the last read ended in
  Files unlinked, memfds, reading_unlinked, reading_memfds;

  // The read under way is whole: what it found replaces what the one before found.
  void Finish() {
    fd.Close();
    tail.clear();
    unlinked.swap(reading_unlinked);
    memfds.swap(reading_memfds);
    reading_unlinked.clear();
    reading_memfds.clear();
  }
  void AddTo(Files& all_unlinked, Files& all_memfds) const {
    all_unlinked.insert(unlinked.begin(), unlinked.end());
    all_unlinked.insert(reading_unlinked.begin(), reading_unlinked.end());
    all_memfds.insert(memfds.begin(), memfds.end());
    all_memfds.insert(reading_memfds.begin(), reading_memfds.end());
  }
};

struct Meter::Process {
  unsigned long long start = 0;
  Source descriptors, maps;
};

struct Meter::Script {
  pid_t next = 0;  // the process the next look begins with: the one the last look's budget ended in
  std::optional<int64_t> share;  // the proportional memory read last, and when
  Clock::time_point share_at;
};

namespace {

// Whether `dev` is the device of the kernel's own file systems for memory (memory files, shared
// anonymous and System V shared memory): a memory file is known by where it lies, not by its name,
// which the script chooses, nor by a path, which may hold anything. Asked once of memory files
// made for it; without huge pages configured the second may be missing.
bool MemoryFile(dev_t dev) {
  static const std::vector<dev_t> devices = [] {
    std::vector<dev_t> out;
    for (unsigned flags : {0u, unsigned{MFD_HUGETLB}}) {
      process::Fd fd(::memfd_create("veyra-meter", MFD_CLOEXEC | flags));
      struct stat st {};
      if (fd.Valid() && ::fstat(fd.Get(), &st) == 0) out.push_back(st.st_dev);
    }
    return out;
  }();
  return std::find(devices.begin(), devices.end(), dev) != devices.end();
}

// The device of a line of `maps` ("start-end perms offset major:minor inode path", the numbers of
// the device in hexadecimal); 0 when the line does not have one.
dev_t MappedDevice(std::string_view line) {
  unsigned major = 0, minor = 0;
  const std::string head(line.substr(0, std::min<size_t>(line.size(), 128)));
  if (std::sscanf(head.c_str(), "%*s %*s %*s %x:%x", &major, &minor) != 2) return 0;
  return makedev(major, minor);
}

// Whether `st` is a file on the file system `disk` without a name left.
bool Unlinked(const struct stat& st, dev_t disk) {
  return disk != 0 && S_ISREG(st.st_mode) && st.st_nlink == 0 && st.st_dev == disk;
}

int64_t Allocated(const struct stat& st) { return static_cast<int64_t>(st.st_blocks) * 512; }

// Reads on in the descriptor table of `pid`, at most `budget` entries: files on `disk` without a
// name, and with `memory` its memory files.
void ReadDescriptors(pid_t pid, Meter::Budget& budget, Meter::Read& read, dev_t disk, bool memory,
                     auto& s) {
  if (!s.fd.Valid()) {
    int fd = ::open(("/proc/" + std::to_string(pid) + "/fd").c_str(),
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    s.fd = process::Fd(fd);
  }
  // A small buffer: what one read of the table hands over is what the budget takes.
  alignas(8) char buf[4096];
  while (budget.descriptors > 0) {
    long n = ::syscall(SYS_getdents64, s.fd.Get(), buf, sizeof buf);
    if (n <= 0) {
      s.Finish();
      return;
    }
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      at += e->d_reclen;
      if (e->d_name[0] == '.') continue;
      budget.descriptors -= std::min<size_t>(budget.descriptors, 1);
      ++read.descriptors;
      struct stat st {};
      if (::fstatat(s.fd.Get(), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode) ||
          st.st_nlink != 0) {
        continue;
      }
      if (Unlinked(st, disk)) {
        s.reading_unlinked[{st.st_dev, st.st_ino}] = Allocated(st);
        continue;
      }
      if (memory && MemoryFile(st.st_dev)) {
        s.reading_memfds[{st.st_dev, st.st_ino}] = Allocated(st);
      }
    }
  }
}

// Reads on in the `maps` of `pid`, at most `budget` bytes: the files on `disk` without a name
// that it maps (after it closed them, say).
void ReadMaps(pid_t pid, Meter::Budget& budget, Meter::Read& read, dev_t disk, auto& s) {
  const std::string proc = "/proc/" + std::to_string(pid);
  if (!s.fd.Valid()) {
    int fd = ::open((proc + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    s.fd = process::Fd(fd);
  }
  constexpr std::string_view kDeleted = " (deleted)";
  char buf[64 * 1024];
  while (budget.maps_bytes > 0) {
    ssize_t n = s.fd.Read(buf, std::min(sizeof buf, budget.maps_bytes));
    if (n <= 0) {
      s.Finish();
      return;
    }
    budget.maps_bytes -= static_cast<size_t>(n);
    read.maps_bytes += static_cast<size_t>(n);
    s.tail.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = s.tail.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(s.tail.data() + start, end - start);
      if (!line.ends_with(kDeleted) || MemoryFile(MappedDevice(line))) continue;
      struct stat st {};
      const std::string range(line.substr(0, line.find(' ')));
      if (::stat((proc + "/map_files/" + range).c_str(), &st) == 0 && Unlinked(st, disk)) {
        s.reading_unlinked[{st.st_dev, st.st_ino}] = Allocated(st);
      }
    }
    s.tail.erase(0, start);
    // No line is that long; a read that does not end one has gone wrong.
    if (s.tail.size() > kLongestLine) s.tail.clear();
  }
}

}  // namespace

Meter::Meter(Budget budget) : budget_(budget) {}
Meter::~Meter() = default;

std::map<pid_t, Usage> Meter::Measure(const std::vector<Watched>& roots,
                                      std::optional<int64_t> memory_limit) {
  read_ = {};
  std::multimap<pid_t, pid_t> children;
  const std::map<pid_t, Stat> all = Processes(children);
  // What is kept of processes that are gone, and of scripts that no longer run, goes.
  std::erase_if(processes_, [&](const auto& p) {
    auto it = all.find(p.first);
    return it == all.end() || it->second.start != p.second.start;
  });
  std::erase_if(scripts_, [&](const auto& s) {
    return std::none_of(roots.begin(), roots.end(),
                        [&](const Watched& w) { return w.pid == s.first; });
  });
  static const int64_t page = ::sysconf(_SC_PAGESIZE);
  const bool memory = memory_limit.has_value();
  std::map<pid_t, Usage> out;
  for (const Watched& root : roots) {
    if (!all.contains(root.pid)) continue;
    std::vector<pid_t> pids;
    for (std::vector<pid_t> todo{root.pid}; !todo.empty();) {
      pid_t pid = todo.back();
      todo.pop_back();
      pids.push_back(pid);
      auto [first, last] = children.equal_range(pid);
      for (auto c = first; c != last; ++c) todo.push_back(c->second);
    }
    std::sort(pids.begin(), pids.end());
    Script& script = scripts_[root.pid];
    Usage u;
    int64_t resident = 0;
    for (pid_t pid : pids) {
      const Stat& st = all.at(pid);
      u.tasks += st.threads;
      resident += st.rss * page;
    }
    // The tables, from the process the last look stopped in, until the budget is spent.
    if (root.disk != 0 || memory) {
      Budget left = budget_;
      auto first = std::lower_bound(pids.begin(), pids.end(), script.next);
      std::rotate(pids.begin(), first, pids.end());
      script.next = 0;
      for (pid_t pid : pids) {
        Process& p = processes_[pid];
        p.start = all.at(pid).start;
        ReadDescriptors(pid, left, read_, root.disk, memory, p.descriptors);
        if (root.disk != 0) ReadMaps(pid, left, read_, root.disk, p.maps);
        if (left.descriptors == 0 || (root.disk != 0 && left.maps_bytes == 0)) {
          script.next = pid;
          break;
        }
      }
    }
    Files unlinked, memfds;
    for (pid_t pid : pids) {
      if (auto it = processes_.find(pid); it != processes_.end()) {
        it->second.descriptors.AddTo(unlinked, memfds);
        it->second.maps.AddTo(unlinked, memfds);
      }
    }
    for (const auto& [id, bytes] : unlinked) u.unlinked += bytes;
    if (memory) {
      int64_t files = 0;
      for (const auto& [id, bytes] : memfds) files += bytes;
      u.memory = resident + files;
      // Resident bytes count shared pages once per process: over the limit, the share decides.
      if (u.memory > *memory_limit) {
        const auto now = Clock::now();
        if (!script.share || now - script.share_at >= kShareEvery) {
          int64_t share = 0;
          for (pid_t pid : pids) {
            share += ProportionalMemory(pid).value_or(all.at(pid).rss * page);
          }
          script.share = share;
          script.share_at = now;
        }
        u.memory = std::min(resident, *script.share) + files;
      }
    }
    out[root.pid] = u;
  }
  return out;
}

}  // namespace veyra::module::workflow::engine
