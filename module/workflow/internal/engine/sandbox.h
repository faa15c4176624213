// How a script process is run: inside a bubblewrap sandbox (its own user, PID, IPC and UTS
// namespaces and mount view, no further user namespace, started as an unprivileged user) or, when
// the operator switched the sandbox off, as a plain child of the server. Both keep the script
// process contract: "node script.js id=... secret=... endpoint=..." in the script's directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/process/cgroup.h"
#include "platform/process/child.h"

namespace veyra::module::workflow::engine {

// Scripts are refused while the sandbox cannot run.
inline const Error kErrNoSandbox = Error::New(
    "scripts cannot start: the sandbox (bubblewrap, \"bwrap\") is missing or cannot create "
    "namespaces; \"module.workflow.sandbox: none\" runs scripts without it");

// The values of "module.workflow.sandbox".
inline constexpr const char* kSandboxBwrap = "bwrap";
inline constexpr const char* kSandboxNone = "none";

// What a script may use, each process and thread of it counted.
struct Limits {
  // Resident bytes of the script's processes together, and the writable memory of each; half of
  // it is V8's heap.
  int64_t memory = 512ll << 20;
  int64_t processes = 128;   // processes and threads of the script together
  int64_t disk = 1ll << 30;  // bytes in the script's directory, and the size of any one file
};

inline constexpr int64_t kMinMemory = 64ll << 20;
inline constexpr int64_t kMinProcesses = 16;
inline constexpr int64_t kMinDisk = 1ll << 20;
// What the data directory's disk keeps free for the server beside the scripts' disks, and the
// range of "module.workflow.limits.diskreserve".
inline constexpr int64_t kDefaultDiskReserve = 256ll << 20;
inline constexpr int64_t kMinDiskReserve = 1ll << 20;
// How deep a script's directory tree may be: a deeper one ends the script as over its depth
// limit, and loses what it wrote as one over its disk limit does.
inline constexpr int kMaxDepth = 256;

// The user and group id scripts run as where the server may choose one (it runs as root):
// "nobody", and the range of "module.workflow.user".
inline constexpr int64_t kDefaultUser = 65534;
inline constexpr int64_t kHighestUser = 4294967294;

struct Sandbox {
  bool enabled = false;
  std::string bwrap;  // the sandbox program's path
  std::string node;   // the runtime's path as the PATH has it
  std::string prlimit;
  std::string library;  // the installed script library, absolute ("<base>/node_modules")
  Limits limits;
  // Whom the sandbox and the script run as; none: the server's own user, who cannot start
  // processes as another, or root when the scripts' user cannot pass `closed`.
  std::optional<process::Launch::User> user;
  // Where the server runs as root: the directory on the way to the scripts' directories that
  // the scripts' user may not pass, so that the sandbox, set up as that user, could not reach
  // them; empty when it may pass them all.
  std::string closed;
  // Where the kernel applies the memory and process limits to a script's processes as a whole;
  // the engine's watch covers what the host does not offer.
  process::ControlGroups groups;
  // The program that makes each script's directory a file system of its own (script_disk.h),
  // which holds the disk limit and keeps setuid files from working; empty where the host offers
  // none: the watch measures the directory, and the sandbox refuses the setuid and setgid bits.
  std::string mkfs;
};

// The sandbox of `mode` ("bwrap" or "none") for scripts below `base_dir` (the scripts' base
// directory), run as the user and group id `user` where the server runs as root and that user
// may pass every directory down to the scripts' (else as root, see Sandbox::closed): finds the
// programs it needs on the PATH. Fails with kErrNoSandbox when "bwrap" or "node" is missing, and
// for an unknown mode or a user id outside 1 to kHighestUser with a text that names the setting.
Result<Sandbox> FindSandbox(const std::string& mode, const std::string& base_dir, Limits limits,
                            int64_t user);

// The launch of "node script.js `args`" in the script directory `dir`. Without the sandbox the
// process gets `env` (none: the server's); inside it, only what the runtime needs.
process::Launch ScriptLaunch(const Sandbox& sandbox, const std::string& dir,
                             const std::vector<std::string>& args,
                             const std::optional<std::vector<std::string>>& env);

// Runs "node -v" inside the sandbox; kErrNoSandbox (with what the sandbox said, for the log)
// when that does not work.
Status ProbeSandbox(const Sandbox& sandbox);

// What a script's directory holds.
struct DiskUsage {
  int64_t bytes = 0;      // on its file system, every entry at least one block
  bool too_deep = false;  // it holds a tree deeper than kMaxDepth
  bool moved = false;     // a directory moved while it was walked: `bytes` is what was seen
  bool Over(int64_t limit) const { return too_deep || bytes > limit; }
};

// What the directory `dir` holds; the walk stops once it has found more than `limit`.
DiskUsage DiskUse(const std::string& dir, int64_t limit);

// Removes whatever a script wrote into its directory `dir`, each entry of it through `remove`:
// all but "package.json" and "script.js", and those too when they alone pass `limit`.
void RemoveWritten(const std::string& dir, int64_t limit,
                   const std::function<Status(int dir, const std::string& name)>& remove);

// The last line of the output of a script ended over its memory limit.
std::string MemoryLimitLine(const Limits& limits);
// ... over its disk limit.
std::string DiskLimitLine(const Limits& limits);

// The line a run ended over its memory limit gets in its output, judged from its exit and the
// end of its standard error; none for any other end.
std::optional<std::string> LimitLine(const Limits& limits, bool aborted,
                                     std::string_view stderr_tail);

}  // namespace veyra::module::workflow::engine
