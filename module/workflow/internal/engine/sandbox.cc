#include "module/workflow/internal/engine/sandbox.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "platform/files/tree.h"
#include "platform/process/seccomp.h"

namespace veyra::module::workflow::engine {
namespace {

namespace fs = std::filesystem;

// What every sandboxed process sees besides /usr: the top-level links or directories of the
// system's libraries and programs, and the few files of /etc that name resolution, TLS and the
// dynamic linker read.
constexpr const char* kSystemDirs[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};
constexpr const char* kEtc[] = {
    "/etc/ssl",         "/etc/ca-certificates", "/etc/resolv.conf",  "/etc/hosts",
    "/etc/host.conf",   "/etc/nsswitch.conf",   "/etc/gai.conf",     "/etc/localtime",
    "/etc/ld.so.cache", "/etc/ld.so.conf",      "/etc/ld.so.conf.d", "/etc/alternatives",
};
constexpr const char* kSystemPath = "/usr/local/bin:/usr/bin:/bin";

// `name` found on the PATH, as an absolute path; empty when it is not there.
std::string FindOnPath(const std::string& name) {
  for (const fs::path candidate : process::PathCandidates(name)) {
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return fs::absolute(candidate, ec).string();
  }
  return "";
}

// True when `path` lies below the directory `dir`.
bool Under(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// The sandbox's options up to the command: no capabilities (a server run as root would pass its
// own on), namespaces, none of which the script may add to (no further user namespace, so no
// capability of its own and no mount: its control groups stay out of its reach), the system
// read-only, private /proc, a read-only /dev and a /tmp and /dev/shm of at most the script's memory
// limit each, the library read-only, `dir` (when given) read-write as the working directory, a
// read-only root, and an environment of its own.
std::vector<std::string> Options(const Sandbox& s, const std::string& dir) {
  std::vector<std::string> a = {"--cap-drop", "ALL", "--unshare-user", "--disable-userns",
                                "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                                "--unshare-cgroup-try",
                                // Every process of the script ends with the server's child, and
                                // none can reach the server's terminal.
                                "--die-with-parent", "--new-session", "--ro-bind", "/usr", "/usr"};
  for (const char* d : kSystemDirs) {
    std::error_code ec;
    auto st = fs::symlink_status(d, ec);
    if (ec) continue;
    if (fs::is_symlink(st)) {
      a.insert(a.end(), {"--symlink", fs::read_symlink(d, ec).string(), d});
    } else if (fs::is_directory(st)) {
      a.insert(a.end(), {"--ro-bind", d, d});
    }
  }
  for (const char* e : kEtc) a.insert(a.end(), {"--ro-bind-try", e, e});
  const std::string room = std::to_string(s.limits.memory);
  a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev", "--size", room, "--tmpfs", "/dev/shm",
                     "--remount-ro", "/dev", "--size", room, "--tmpfs", "/tmp"});
  // The runtime where the PATH has it and where its links lead, unless /usr holds them.
  const std::string node_dir = fs::path(s.node).parent_path().string();
  std::error_code ec;
  const std::string real_dir = fs::canonical(s.node, ec).parent_path().string();
  std::vector<std::string> node_dirs{node_dir};
  if (!real_dir.empty() && real_dir != node_dir) node_dirs.push_back(real_dir);
  for (const std::string& d : node_dirs) {
    if (!Under(d + "/", "/usr")) a.insert(a.end(), {"--ro-bind", d, d});
  }
  a.insert(a.end(), {"--ro-bind", s.library, s.library});
  if (!dir.empty()) a.insert(a.end(), {"--bind", dir, dir});
  // Last, once every mount point is made: the sandbox's own root holds nothing writable.
  a.insert(a.end(), {"--remount-ro", "/"});
  a.insert(a.end(), {"--chdir", dir.empty() ? "/" : dir, "--clearenv", "--setenv", "PATH",
                     node_dir + ":" + kSystemPath, "--setenv", "HOME", dir.empty() ? "/" : dir,
                     "--setenv", "TMPDIR", "/tmp", "--setenv", "LANG", "C.UTF-8"});
  return a;
}

// V8's heap: half the memory of a process, so that buffers and the runtime itself have room.
std::string HeapOption(const Limits& l) {
  return "--max-old-space-size=" + std::to_string(std::max<int64_t>(l.memory / 2 >> 20, 16));
}

// Inside the sandbox's own user namespace, so that the count of processes is the script's own.
std::vector<std::string> LimitedCommand(const Sandbox& s) {
  return {"--setenv", "NODE_OPTIONS", HeapOption(s.limits), "--", s.prlimit,
          "--data=" + std::to_string(s.limits.memory),
          "--nproc=" + std::to_string(s.limits.processes),
          // No one file, a memory file included, beyond the disk limit: such a write fails.
          "--fsize=" + std::to_string(s.limits.disk), "--", "node"};
}

// The first directory from the root down to `path` (itself included) that `user` may not pass,
// asked of the kernel as that user, as the sandbox would be started, on a thread of its own that
// takes the user. Empty when it may pass them all, or when that cannot be asked.
std::string Closed(const std::string& path, const process::Launch::User& user) {
  std::string closed;
  std::thread([&] {
    if (!process::TakeUser(user)) return;
    fs::path prefix;
    for (const fs::path& part : fs::path(path)) {
      prefix /= part;
      if (::access(prefix.c_str(), X_OK) != 0 && errno == EACCES) {
        closed = prefix.string();
        return;
      }
    }
  }).join();
  return closed;
}

}  // namespace

Result<Sandbox> FindSandbox(const std::string& mode, const std::string& base_dir, Limits limits,
                            int64_t user) {
  if (user < 1 || user > kHighestUser) {
    return Fail("module.workflow.user: " + std::to_string(user) + " is outside 1 to " +
                std::to_string(kHighestUser));
  }
  Sandbox s;
  s.limits.memory = std::max(limits.memory, kMinMemory);
  s.limits.processes = std::max(limits.processes, kMinProcesses);
  s.limits.disk = std::max(limits.disk, kMinDisk);
  s.groups = process::ControlGroups::Find();
  if (mode == kSandboxNone) return s;
  if (mode != kSandboxBwrap) {
    return Fail("unknown sandbox \"" + mode + "\": \"bwrap\" or \"none\"");
  }
  s.enabled = true;
  s.bwrap = FindOnPath("bwrap");
  s.node = FindOnPath("node");
  s.prlimit = FindOnPath("prlimit");
  if (s.bwrap.empty() || s.node.empty() || s.prlimit.empty()) return Fail(kErrNoSandbox);
  std::error_code ec;
  s.library = fs::weakly_canonical(fs::absolute(fs::path(base_dir) / "node_modules"), ec).string();
  if (ec) return Fail(Error::WithText(kErrNoSandbox, kErrNoSandbox.Text() + ": " + ec.message()));
  // Only root may start the sandbox as another user; a server that is not root gives scripts its
  // own. The library lies beside the scripts' directories: a user who can reach it reaches them.
  if (::geteuid() == 0) {
    const process::Launch::User as{static_cast<uid_t>(user), static_cast<gid_t>(user)};
    s.closed = Closed(s.library, as);
    if (s.closed.empty()) s.user = as;
  }
  return s;
}

namespace {

// Where no file system of the script's own keeps setuid files from working on the host, the
// sandbox refuses those bits (as the script's root too): bubblewrap reads the filter program from
// the descriptor it is passed as 3.
void RefuseSetuid(const Sandbox& sandbox, process::Launch& launch) {
  if (!sandbox.mkfs.empty()) return;
  const std::string program = process::RefuseModeBits(S_ISUID | S_ISGID);
  auto fd = std::make_shared<process::Fd>(::memfd_create("veyra-seccomp", MFD_CLOEXEC));
  // Without it, bubblewrap fails to start and says why.
  if (fd->Valid() &&
      ::write(fd->Get(), program.data(), program.size()) == static_cast<ssize_t>(program.size())) {
    ::lseek(fd->Get(), 0, SEEK_SET);
  }
  launch.pass.push_back(std::move(fd));
  launch.args.insert(launch.args.begin(), {"--seccomp", "3"});
}

}  // namespace

process::Launch ScriptLaunch(const Sandbox& sandbox, const std::string& dir,
                             const std::vector<std::string>& args,
                             const std::optional<std::vector<std::string>>& env) {
  process::Launch launch;
  launch.own_group = true;
  if (!sandbox.enabled) {
    launch.program = "node";
    launch.args = {"script.js"};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    launch.dir = dir;
    launch.env = env ? *env : process::Environment();
    std::erase_if(*launch.env, [](const std::string& e) { return e.starts_with("NODE_OPTIONS="); });
    launch.env->push_back("NODE_OPTIONS=" + HeapOption(sandbox.limits));
    return launch;
  }
  std::error_code ec;
  const std::string real = fs::weakly_canonical(fs::absolute(dir), ec).string();
  launch.program = sandbox.bwrap;
  launch.args = Options(sandbox, real);
  auto command = LimitedCommand(sandbox);
  launch.args.insert(launch.args.end(), command.begin(), command.end());
  launch.args.push_back("script.js");
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  launch.dir = real;
  launch.user = sandbox.user;
  // The sandbox's own process (its PID 1 inside) shows its environment to the script.
  launch.env = std::vector<std::string>{std::string("PATH=") + kSystemPath};
  RefuseSetuid(sandbox, launch);
  return launch;
}

Status ProbeSandbox(const Sandbox& sandbox) {
  if (!sandbox.enabled) return Ok();
  process::Launch launch;
  launch.program = sandbox.bwrap;
  launch.args = Options(sandbox, "");
  auto command = LimitedCommand(sandbox);
  launch.args.insert(launch.args.end(), command.begin(), command.end());
  launch.args.push_back("-v");
  launch.user = sandbox.user;
  launch.env = std::vector<std::string>{std::string("PATH=") + kSystemPath};
  RefuseSetuid(sandbox, launch);
  auto run = process::Run(launch);
  if (!run)
    return Fail(Error::WithText(kErrNoSandbox, kErrNoSandbox.Text() + ": " + run.error().Text()));
  if (!run->exit.exited || run->exit.code != 0) {
    std::string said = run->text;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    return Fail(Error::WithText(kErrNoSandbox, kErrNoSandbox.Text() + ": " + said));
  }
  return Ok();
}

DiskUsage DiskUse(const std::string& dir, int64_t limit) {
  constexpr int64_t kBlock = 4096;
  DiskUsage use;
  // A walk that fails half-way (a directory moved or removed under it) counts what it saw.
  Status walked = files::WalkTree(dir, kMaxDepth, [&](const files::TreeEntry& e) {
    use.bytes += std::max<int64_t>(static_cast<int64_t>(e.st.st_blocks) * 512, kBlock);
    return use.bytes > limit ? files::Step::kStop : files::Step::kDescend;
  });
  use.too_deep = !walked && walked.error().Is(files::kErrTooDeep);
  use.moved = !walked && walked.error().Is(files::kErrMoved);
  return use;
}

void RemoveWritten(const std::string& dir, int64_t limit,
                   const std::function<Status(int dir, const std::string& name)>& remove) {
  for (bool all : {false, true}) {
    // A failed walk or removal leaves entries behind, which the measure below counts.
    (void)files::WalkTree(dir, 1, [&](const files::TreeEntry& e) {  // what stays is measured
      const std::string_view name = e.name;
      if (all || (name != "package.json" && name != "script.js")) {
        (void)remove(e.dir, e.name);  // what stays is measured below too
      }
      return files::Step::kSkip;
    });
    // The script may have grown the server's two files themselves.
    if (!DiskUse(dir, limit).Over(limit)) return;
  }
}

std::string MemoryLimitLine(const Limits& limits) {
  return "script ended: over its memory limit of " + std::to_string(limits.memory >> 20) + " MiB";
}

std::string DiskLimitLine(const Limits& limits) {
  return "script ended: over its disk limit of " + std::to_string(limits.disk >> 20) + " MiB";
}

std::optional<std::string> LimitLine(const Limits& limits, bool aborted,
                                     std::string_view stderr_tail) {
  if (!aborted) return std::nullopt;
  for (std::string_view sign : {"out of memory", "Allocation failed", "std::bad_alloc"}) {
    if (stderr_tail.find(sign) != std::string_view::npos) return MemoryLimitLine(limits);
  }
  return std::nullopt;
}

}  // namespace veyra::module::workflow::engine
