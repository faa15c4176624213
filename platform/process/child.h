// Child processes: started without a shell, with close-on-exec pipes, standard input on the null
// device, no other descriptor of the server (everything above 2 is closed at exec, but for those
// passed on purpose) and, if asked,
// in a process group of their own so that a kill also reaches what they started, and in control
// groups whose limits hold from the program's first instruction, and as another user if asked.
// Waiting and killing are separate calls, so that one thread can wait for the end while another
// kills.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace veyra::process {

// An owned file descriptor; closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();
  void Close();

  // Reads up to `size` bytes, retrying after signals; 0 at the end, -1 with errno on failure.
  ssize_t Read(char* buf, size_t size) const;

 private:
  int fd_ = -1;
};

struct Launch {
  std::string program;            // searched on the PATH when it holds no "/"
  std::vector<std::string> args;  // the arguments after the program's name
  std::string dir;                // working directory; empty: the caller's
  // "NAME=value" entries; none: the caller's environment.
  std::optional<std::vector<std::string>> env;
  bool own_group = true;      // a process group of its own, led by the child
  bool merge_stderr = false;  // standard error into the standard output pipe
  // Control-group directories the child joins before the program runs.
  std::vector<std::string> cgroups;
  // The user and group the program runs as, without supplementary groups; none: the caller's.
  // Taken after the control groups and the working directory, so that both may be out of the
  // user's reach.
  struct User {
    uid_t uid;
    gid_t gid;
  };
  std::optional<User> user;
  // Descriptors the program gets, as 3, 4, ... in this order (a filter program the sandbox reads,
  // say), held open as long as the launch.
  std::vector<std::shared_ptr<const Fd>> pass;
};

// A started child and the read ends of its output pipes (`err` is invalid with merge_stderr).
struct Child {
  pid_t pid = -1;
  Fd out;
  Fd err;
};

// How a child ended.
struct Exit {
  bool exited = false;  // ended by itself; `code` holds its exit code
  int code = 0;
  int signal = 0;  // the signal that ended it, when not `exited`
};

// Where a program is looked for: the program itself when it names a path, otherwise in each
// directory of the caller's PATH in order, as execvp does.
std::vector<std::string> PathCandidates(const std::string& program);

// Makes the calling thread `user`, without supplementary groups, groups first while the right to
// change them is still held. Raw system calls: they change this thread alone (the library's
// wrappers would reach every thread) and are safe between fork and exec. False with errno set.
bool TakeUser(const Launch::User& user);

// Starts the child. The child gets an empty signal mask and default signal handlers whatever the
// calling thread has set.
Result<Child> Start(const Launch& launch);

// Sends SIGKILL to the child, or to its whole process group when it leads one.
Status Kill(pid_t pid, bool group);

// Waits for the child's end and reaps it. With `end_group`, whatever is left of the child's
// process group is killed first, while the unreaped child still holds the group's id, so the kill
// never reaches a process that got the id afterwards.
Result<Exit> Wait(pid_t pid, bool end_group = false);

// Starts the child, reads its output (at most `limit` bytes kept) and waits for its end.
struct Output {
  Exit exit;
  std::string text;
};
Result<Output> Run(const Launch& launch, size_t limit = 64 * 1024);

// The caller's environment as "NAME=value" entries.
std::vector<std::string> Environment();

}  // namespace veyra::process
