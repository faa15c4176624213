// Control groups of the kernel for children: a group of its own per child, below the server's own
// group, whose memory and process limits the kernel applies before anything is used (a fork over
// the process limit fails; memory over the limit, shared memory and memory files included, is
// refused or ends a process of the group). Either cgroup v2, where the server's own group must
// let its children have the memory and pids controllers, or the v1 memory and pids hierarchies.
// What the host does not offer is left out; the caller then falls back on its own watch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace veyra::process {

struct GroupLimits {
  int64_t memory = 0;     // bytes; 0: no memory group
  int64_t processes = 0;  // processes and threads together; 0: no pids group
};

// One child's group: a directory per hierarchy, removed with everything left in it when dropped.
class ControlGroup {
 public:
  explicit ControlGroup(bool v2) : v2_(v2) {}
  ~ControlGroup();
  ControlGroup(const ControlGroup&) = delete;
  ControlGroup& operator=(const ControlGroup&) = delete;

  // For process::Launch::cgroups.
  const std::vector<std::string>& Dirs() const { return dirs_; }
  // How often the kernel ended a process of the group over its memory limit.
  int64_t MemoryKills() const;

 private:
  friend class ControlGroups;
  std::vector<std::string> dirs_;
  std::string memory_dir_;  // empty: no memory group
  bool v2_;
};

class ControlGroups {
 public:
  // Finds the hierarchies of this host below the server's own group in which it may make groups,
  // and removes the groups a server that is gone left there.
  static ControlGroups Find();

  bool Memory() const { return !memory_.empty(); }
  bool Processes() const { return !pids_.empty(); }
  // "cgroup v1: memory, pids", "cgroup v2: memory", "none", ... for the log.
  std::string Describe() const;

  // A new group for one child with the limits this host can apply; none when it applies none.
  Result<std::unique_ptr<ControlGroup>> Make(const GroupLimits& limits) const;

 private:
  std::string memory_;  // the parent directory of memory groups; empty: none
  std::string pids_;    // of pids groups; may equal memory_ on cgroup v2
  bool v2_ = false;
};

}  // namespace veyra::process
