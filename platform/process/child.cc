#include "platform/process/child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace veyra::process {
namespace {

Error Errno(const std::string& what, int err) {
  return Error::New(what + ": " + std::strerror(err));
}

// The pieces of a spawn call, released in every case.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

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

Result<Child> Start(const Launch& launch) {
  VEYRA_TRY_ASSIGN(out, Pipe());
  std::optional<std::pair<Fd, Fd>> err;
  if (!launch.merge_stderr) {
    VEYRA_TRY_ASSIGN(p, Pipe());
    err = std::move(p);
  }
  Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null.Valid()) return Fail(Errno("open /dev/null", errno));

  SpawnSetup setup;
  // The targets of dup2 lose close-on-exec; every other descriptor of the server keeps it.
  posix_spawn_file_actions_adddup2(setup.actions(), null.Get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(setup.actions(), out.second.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(setup.actions(), err ? err->second.Get() : out.second.Get(),
                                   STDERR_FILENO);
  if (!launch.dir.empty())
    posix_spawn_file_actions_addchdir_np(setup.actions(), launch.dir.c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(setup.attr(), &none);
  posix_spawnattr_setsigdefault(setup.attr(), &all);
  if (launch.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(setup.attr(), 0);
  }
  posix_spawnattr_setflags(setup.attr(), flags);

  std::vector<std::string> argv_texts{launch.program};
  argv_texts.insert(argv_texts.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv = Pointers(argv_texts);
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  char** env = environ;
  if (launch.env) {
    env_texts = *launch.env;
    envp = Pointers(env_texts);
    env = envp.data();
  }

  pid_t pid = -1;
  int rc =
      posix_spawnp(&pid, launch.program.c_str(), setup.actions(), setup.attr(), argv.data(), env);
  if (rc != 0) {
    // A directory that cannot be entered fails the spawn like a program that is missing.
    std::error_code ec;
    if (!launch.dir.empty() && !std::filesystem::is_directory(launch.dir, ec)) {
      return Fail(Errno("start " + launch.program + ": directory " + launch.dir, rc));
    }
    return Fail(Errno("start " + launch.program, rc));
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
