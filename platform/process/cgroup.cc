#include "platform/process/cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

namespace veyra::process {
namespace {

namespace fs = std::filesystem;

constexpr const char* kServerLeaf = "veyra-server";

// Writes `text` to a control file; the errno of the failure, 0 on success.
int Write(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : errno;
  ::close(fd);
  return err;
}

std::string Read(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, by);) out.push_back(item);
  return out;
}

bool Contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// The directory of the server's own group in a hierarchy mounted at `mount` (whose root is
// `root` within the hierarchy), given the group's path there.
std::string OwnDir(const std::string& mount, const std::string& root, const std::string& path) {
  std::string rel = path;
  if (root != "/" && rel.compare(0, root.size(), root) == 0) rel = rel.substr(root.size());
  return (fs::path(mount) / fs::path(rel).relative_path()).lexically_normal().string();
}

struct Mount {
  std::string root, point;
};

// Hierarchy name ("memory", "pids", "" for v2) -> where it is mounted.
std::map<std::string, Mount> Mounts() {
  std::map<std::string, Mount> out;
  std::istringstream in(Read("/proc/self/mountinfo"));
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    auto fields = Split(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || std::distance(dash, fields.end()) < 4) continue;
    const std::string& type = dash[1];
    Mount m{fields[3], fields[4]};
    if (type == "cgroup2") {
      out.emplace("", m);
    } else if (type == "cgroup") {
      for (const auto& opt : Split(dash[3], ',')) {
        if (opt == "memory" || opt == "pids") out.emplace(opt, m);
      }
    }
  }
  return out;
}

// Hierarchy name ("memory", "pids", "" for v2) -> the server's group in it.
std::map<std::string, std::string> OwnGroups() {
  std::map<std::string, std::string> out;
  std::istringstream in(Read("/proc/self/cgroup"));
  for (std::string line; std::getline(in, line);) {
    auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string path = line.substr(second + 1);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) out.emplace("", path);
    for (const auto& c : Split(controllers, ',')) out.emplace(c, path);
  }
  return out;
}

// Whether groups can be made in `dir`: one is made and removed again.
bool Writable(const std::string& dir) {
  const std::string probe = dir + "/veyra-" + std::to_string(::getpid()) + "-probe";
  if (::mkdir(probe.c_str(), 0755) != 0) return false;
  ::rmdir(probe.c_str());
  return true;
}

// Ends every process of the group `dir` and of the groups below it, and removes them, deepest
// first. Groups below are whatever the group's processes made there, if they could.
void RemoveGroup(const std::string& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The whole tree, every group before the groups below it.
    std::vector<std::string> groups{dir};
    for (size_t i = 0; i < groups.size(); ++i) {
      std::error_code ec;
      for (fs::directory_iterator it(groups[i], ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_symlink(ec) && it->is_directory(ec)) groups.push_back(it->path().string());
      }
    }
    for (const std::string& group : groups) {
      std::istringstream procs(Read(group + "/cgroup.procs"));
      for (std::string pid; std::getline(procs, pid);) {
        if (!pid.empty()) ::kill(static_cast<pid_t>(std::atoll(pid.c_str())), SIGKILL);
      }
    }
    bool busy = false;
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
      // Busy while the killed processes still end.
      if (::rmdir(it->c_str()) != 0 && errno == EBUSY) busy = true;
    }
    if (!busy) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Removes the groups below `dir` that a server which is no longer running left behind.
void RemoveLeftovers(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> gone;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("veyra-", 0) != 0 || name == kServerLeaf) continue;
    auto parts = Split(name, '-');
    if (parts.size() != 3) continue;
    pid_t owner = static_cast<pid_t>(std::atoll(parts[1].c_str()));
    if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) gone.push_back(it->path().string());
  }
  for (const std::string& group : gone) RemoveGroup(group);
}

// cgroup v2: lets the children of `dir` have the memory and pids controllers. A group with
// processes of its own cannot hand controllers down, so the server moves into a leaf first.
bool EnableV2(const std::string& dir, bool& memory, bool& pids) {
  auto available = Split(Read(dir + "/cgroup.controllers"), ' ');
  for (auto& c : available) {
    while (!c.empty() && (c.back() == '\n' || c.back() == ' ')) c.pop_back();
  }
  memory = Contains(available, "memory");
  pids = Contains(available, "pids");
  if (!memory && !pids) return false;
  auto enable = [&] {
    return (!memory || Write(dir + "/cgroup.subtree_control", "+memory") == 0) &&
           (!pids || Write(dir + "/cgroup.subtree_control", "+pids") == 0);
  };
  if (enable()) return true;
  const std::string leaf = dir + "/" + kServerLeaf;
  if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) return false;
  if (Write(leaf + "/cgroup.procs", "0") != 0) return false;
  return enable();
}

// The "oom_kill" count of a memory group's event file.
int64_t OomKills(const std::string& file) {
  std::istringstream in(Read(file));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("oom_kill ", 0) == 0) return std::atoll(line.c_str() + 9);
  }
  return 0;
}

}  // namespace

ControlGroup::~ControlGroup() {
  // Whatever is left (a process the script detached from the child) ends with the group.
  for (const std::string& dir : dirs_) RemoveGroup(dir);
}

int64_t ControlGroup::MemoryKills() const {
  if (memory_dir_.empty()) return 0;
  return OomKills(memory_dir_ + (v2_ ? "/memory.events" : "/memory.oom_control"));
}

ControlGroups ControlGroups::Find() {
  ControlGroups out;
  auto mounts = Mounts();
  auto own = OwnGroups();
  if (mounts.contains("") && own.contains("")) {
    const std::string dir = OwnDir(mounts[""].point, mounts[""].root, own[""]);
    bool memory = false, pids = false;
    if (EnableV2(dir, memory, pids) && Writable(dir)) {
      out.v2_ = true;
      if (memory) out.memory_ = dir;
      if (pids) out.pids_ = dir;
    }
  }
  if (!out.v2_) {
    for (auto [name, target] : {std::pair{"memory", &out.memory_}, std::pair{"pids", &out.pids_}}) {
      if (!mounts.contains(name) || !own.contains(name)) continue;
      const std::string dir = OwnDir(mounts[name].point, mounts[name].root, own[name]);
      if (Writable(dir)) *target = dir;
    }
  }
  for (const std::string& dir : {out.memory_, out.pids_}) {
    if (!dir.empty()) RemoveLeftovers(dir);
  }
  return out;
}

std::string ControlGroups::Describe() const {
  if (!Memory() && !Processes()) return "none";
  std::string text = v2_ ? "cgroup v2:" : "cgroup v1:";
  if (Memory()) text += " memory";
  if (Processes()) text += Memory() ? ", pids" : " pids";
  return text;
}

Result<std::unique_ptr<ControlGroup>> ControlGroups::Make(const GroupLimits& limits) const {
  static std::atomic<uint64_t> next{0};
  const std::string name =
      "veyra-" + std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1));
  // Dropped on a failure below, it removes what was made.
  auto group = std::make_unique<ControlGroup>(v2_);
  auto set = [&](const std::string& parent, const std::string& file,
                 const std::string& value) -> Result<std::string> {
    const std::string dir = parent + "/" + name;
    if (!Contains(group->dirs_, dir)) {
      if (::mkdir(dir.c_str(), 0755) != 0) {
        return Fail("control group " + dir + ": " + std::strerror(errno));
      }
      group->dirs_.push_back(dir);
    }
    if (int err = Write(dir + "/" + file, value); err != 0) {
      return Fail("control group " + dir + "/" + file + ": " + std::strerror(err));
    }
    return dir;
  };
  if (limits.memory > 0 && Memory()) {
    const std::string bytes = std::to_string(limits.memory);
    VEYRA_TRY_ASSIGN(dir, set(memory_, v2_ ? "memory.max" : "memory.limit_in_bytes", bytes));
    group->memory_dir_ = dir;
    // Swap would take memory beyond the limit out of sight; the file exists where swap is
    // accounted.
    (void)Write(  // absent without swap
        dir + (v2_ ? "/memory.swap.max" : "/memory.memsw.limit_in_bytes"), v2_ ? "0" : bytes);
  }
  if (limits.processes > 0 && Processes()) {
    VEYRA_TRY(set(pids_, "pids.max", std::to_string(limits.processes)));
  }
  if (group->dirs_.empty()) return std::unique_ptr<ControlGroup>();
  return group;
}

}  // namespace veyra::process
