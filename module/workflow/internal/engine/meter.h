// What the engine's watch reads of the running scripts' processes: processes and threads,
// memory, and the files without a name they hold. What a look reads of one script is bounded
// (its processes' `maps` and descriptors are read on from where the last look stopped), so that
// a script with many mappings or descriptors costs the server its own share and never holds up
// the looks at the others.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace veyra::module::workflow::engine {

// What a process and everything below it use: processes and threads, memory, and the bytes of
// files without a name left that they hold open or mapped (each file once), on the file system
// of the script's directory: no walk of the directory sees those.
struct Usage {
  int64_t tasks = 0;
  int64_t memory = 0;
  int64_t unlinked = 0;
};

// A running script: its first process and the file system its directory is on; 0 where no file
// without a name is to be looked for.
struct Watched {
  pid_t pid;
  dev_t disk;
};

class Meter {
 public:
  // What one look reads of one script at most: bytes of its processes' `maps`, and entries of
  // their descriptor tables.
  struct Budget {
    size_t maps_bytes = 512 * 1024;
    size_t descriptors = 4096;
  };
  // What the latest look read of all scripts together.
  struct Read {
    size_t maps_bytes = 0;
    size_t descriptors = 0;
  };

  Meter() : Meter(Budget{}) {}
  explicit Meter(Budget budget);
  ~Meter();
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // The use of each of `roots` and its descendants, from one look at /proc; a root that is gone
  // is missing from the answer. Memory is measured only with a `memory_limit` (none where a
  // memory group of the kernel holds it): resident bytes and the memory files (memfd) held by
  // descriptor, each once; where they pass the limit, the processes' proportional share of
  // what they map (pages a forked child shares count by share), which costs the kernel a walk
  // of every mapping and is read at most once a second per script. Files without a name count
  // from the latest whole read of each process's descriptors and `maps` and the one under way.
  std::map<pid_t, Usage> Measure(const std::vector<Watched>& roots,
                                 std::optional<int64_t> memory_limit);

  Read LastRead() const { return read_; }

 private:
  struct Source;
  struct Process;
  struct Script;

  Budget budget_;
  Read read_;
  std::map<pid_t, Process> processes_;
  std::map<pid_t, Script> scripts_;
};

}  // namespace veyra::module::workflow::engine
