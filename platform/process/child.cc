#include "platform/process/child.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace veyra::process {
namespace {

Error Errno(const std::string& what, int err) {
  return Error::New(what + ": " + std::strerror(err));
}

Result<std::pair<Fd, Fd>> Pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(Errno("pipe", errno));
  return std::make_pair(Fd(fds[0]), Fd(fds[1]));
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

int Fd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ssize_t Fd::Read(char* buf, size_t size) const {
  ssize_t n;
  do {
    n = ::read(fd_, buf, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool TakeUser(const Launch::User& user) {
  return ::syscall(SYS_setgroups, 0, nullptr) == 0 &&
         ::syscall(SYS_setresgid, user.gid, user.gid, user.gid) == 0 &&
         ::syscall(SYS_setresuid, user.uid, user.uid, user.uid) == 0;
}

namespace {

// What the child does between fork and exec; only async-signal-safe calls, nothing allocated.
struct ChildSteps {
  int in, out, err;  // become 0, 1 and 2
  int report;        // close-on-exec; gets the errno of a failed step
  const char* dir;   // null: stay
  bool own_group;
  const int* groups;  // "cgroup.procs" files to join
  size_t group_count;
  const Launch::User* user;  // null: stay
  const int* pass;           // become 3, 4, ...; all above those numbers, as is `report`
  size_t pass_count;
  char* const* argv;
  char* const* envp;
  const char* const* programs;
};

[[noreturn]] void Report(const ChildSteps& c, int step, int err) {
  int report[2] = {step, err};
  (void)!::write(c.report, report, sizeof report);
  ::_exit(127);
}

enum Step { kStepSetup = 0, kStepGroup = 1, kStepDir = 2, kStepExec = 3, kStepUser = 4 };

[[noreturn]] void RunChild(const ChildSteps& c) {
  // Default handlers and an empty mask, whatever the server's threads have set.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (c.own_group && ::setpgid(0, 0) != 0) Report(c, kStepSetup, errno);
  // Joined before the program runs, so that everything it starts is inside the groups' limits.
  for (size_t i = 0; i < c.group_count; ++i) {
    if (::write(c.groups[i], "0", 1) != 1) Report(c, kStepGroup, errno);
  }
  if (::dup2(c.in, STDIN_FILENO) < 0 || ::dup2(c.out, STDOUT_FILENO) < 0 ||
      ::dup2(c.err, STDERR_FILENO) < 0) {
    Report(c, kStepSetup, errno);
  }
  if (c.dir != nullptr && ::chdir(c.dir) != 0) Report(c, kStepDir, errno);
  if (c.user != nullptr && !TakeUser(*c.user)) Report(c, kStepUser, errno);
  // The passed ones lie above their places (and the report pipe), so none is overwritten here;
  // dup2 leaves the copies open at exec.
  const unsigned first = 3 + static_cast<unsigned>(c.pass_count);
  for (size_t i = 0; i < c.pass_count; ++i) {
    if (::dup2(c.pass[i], static_cast<int>(3 + i)) < 0) Report(c, kStepSetup, errno);
  }
  // Nothing else of the server above 2 reaches the program: every such descriptor closes at exec
  // (the report pipe only then, so that a failed exec is still told).
  if (::close_range(first, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    const rlim_t top = nofile.rlim_cur == RLIM_INFINITY ? 1 << 20 : nofile.rlim_cur;
    for (rlim_t fd = first; fd < top; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  int err = ENOENT;
  bool denied = false;
  for (const char* const* p = c.programs; *p != nullptr; ++p) {
    ::execve(*p, c.argv, c.envp);
    // The next directory of the PATH is tried only when this one had no runnable program.
    if (errno == EACCES) {
      denied = true;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      err = errno;
      denied = false;
      break;
    }
  }
  if (denied) err = EACCES;
  Report(c, kStepExec, err);
}

}  // namespace

std::vector<std::string> PathCandidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
  }
  return out;
}

Result<Child> Start(const Launch& launch) {
  VEYRA_TRY_ASSIGN(out, Pipe());
  std::optional<std::pair<Fd, Fd>> err;
  if (!launch.merge_stderr) {
    VEYRA_TRY_ASSIGN(p, Pipe());
    err = std::move(p);
  }
  Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null.Valid()) return Fail(Errno("open /dev/null", errno));
  std::vector<Fd> groups;
  std::vector<int> group_fds;
  for (const std::string& dir : launch.cgroups) {
    const std::string procs = dir + "/cgroup.procs";
    groups.emplace_back(::open(procs.c_str(), O_WRONLY | O_CLOEXEC));
    if (!groups.back().Valid()) return Fail(Errno("open " + procs, errno));
    group_fds.push_back(groups.back().Get());
  }
  VEYRA_TRY_ASSIGN(report, Pipe());
  // Copies of the passed descriptors and of the report pipe's end above the places the passed
  // ones take in the child.
  const int floor = 3 + static_cast<int>(launch.pass.size());
  std::vector<Fd> passed;
  std::vector<int> pass_fds;
  for (const auto& fd : launch.pass) {
    passed.emplace_back(::fcntl(fd->Get(), F_DUPFD_CLOEXEC, floor));
    if (!passed.back().Valid()) return Fail(Errno("pass descriptor", errno));
    pass_fds.push_back(passed.back().Get());
  }
  if (!launch.pass.empty()) {
    report.second = Fd(::fcntl(report.second.Get(), F_DUPFD_CLOEXEC, floor));
    if (!report.second.Valid()) return Fail(Errno("pipe", errno));
  }

  std::vector<std::string> argv_texts{launch.program};
  argv_texts.insert(argv_texts.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv = Pointers(argv_texts);
  std::vector<std::string> env_texts = launch.env ? *launch.env : Environment();
  std::vector<char*> envp = Pointers(env_texts);
  std::vector<std::string> program_texts = PathCandidates(launch.program);
  std::vector<char*> programs = Pointers(program_texts);

  const ChildSteps steps{null.Get(),
                         out.second.Get(),
                         err ? err->second.Get() : out.second.Get(),
                         report.second.Get(),
                         launch.dir.empty() ? nullptr : launch.dir.c_str(),
                         launch.own_group,
                         group_fds.data(),
                         group_fds.size(),
                         launch.user ? &*launch.user : nullptr,
                         pass_fds.data(),
                         pass_fds.size(),
                         argv.data(),
                         envp.data(),
                         programs.data()};
  // _Fork runs no fork handlers, so the child never waits on a lock some other thread held.
  pid_t pid = ::_Fork();
  if (pid < 0) return Fail(Errno("start " + launch.program, errno));
  if (pid == 0) RunChild(steps);
  // The parent's copy of the child's ends: the output pipes end when the child's do.
  report.second.Close();
  out.second.Close();
  if (err) err->second.Close();

  int failed[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report.first.Get(), failed, sizeof failed);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    switch (failed[0]) {
      case kStepGroup:
        return Fail(Errno("start " + launch.program + ": join control group", failed[1]));
      case kStepDir:
        return Fail(Errno("start " + launch.program + ": directory " + launch.dir, failed[1]));
      case kStepUser:
        return Fail(Errno("start " + launch.program + ": user " + std::to_string(launch.user->uid),
                          failed[1]));
      default:
        return Fail(Errno("start " + launch.program, failed[1]));
    }
  }
  Child child;
  child.pid = pid;
  child.out = std::move(out.first);
  if (err) child.err = std::move(err->first);
  return child;
}

Status Kill(pid_t pid, bool group) {
  if (pid <= 0) return Fail(Error::New("no process"));
  if (::kill(group ? -pid : pid, SIGKILL) != 0) return Fail(Errno("kill", errno));
  return Ok();
}

Result<Exit> Wait(pid_t pid, bool end_group) {
  if (end_group) {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return Fail(Errno("wait", errno));
    ::kill(-pid, SIGKILL);
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Fail(Errno("wait", errno));
  Exit e;
  if (WIFEXITED(status)) {
    e.exited = true;
    e.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
  }
  return e;
}

Result<Output> Run(const Launch& launch, size_t limit) {
  Launch merged = launch;
  merged.merge_stderr = true;
  VEYRA_TRY_ASSIGN(child, Start(merged));
  Output out;
  char buf[4096];
  for (;;) {
    ssize_t n = child.out.Read(buf, sizeof buf);
    if (n <= 0) break;
    size_t room = limit - out.text.size();
    out.text.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  child.out.Close();
  VEYRA_TRY_ASSIGN(exit, Wait(child.pid));
  out.exit = exit;
  return out;
}

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace veyra::process
