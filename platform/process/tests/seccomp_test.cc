#include "platform/process/seccomp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/testing/temp_dir.h"

namespace veyra::process {
namespace {

// Runs `step` in a child under the program that refuses the setuid and setgid bits, and gives
// back the child's exit code: which of its checks failed, one bit each.
int UnderFilter(int (*step)(const char* dir), const std::string& dir) {
  const std::string program = RefuseModeBits(S_ISUID | S_ISGID);
  pid_t pid = ::fork();
  if (pid == 0) {
    sock_fprog prog{static_cast<unsigned short>(program.size() / sizeof(sock_filter)),
                    reinterpret_cast<sock_filter*>(const_cast<char*>(program.data()))};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
      ::_exit(255);
    }
    ::_exit(step(dir.c_str()));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
}

// Refused: each way of giving a file or directory the setuid or setgid bit. Allowed: the same
// calls with other bits, and what leaves modes alone.
int Checks(const char* dir) {
  int failed = 0;
  int at = ::open(dir, O_RDONLY | O_DIRECTORY);
  auto refused = [](long rc) { return rc == -1 && errno == EPERM; };
  if (::mkdirat(at, "plain", 0755) != 0) failed |= 1;
  if (!refused(::mkdirat(at, "setgid", 02755))) failed |= 2;
  int fd = ::openat(at, "file", O_WRONLY | O_CREAT, 0755);
  if (fd < 0) failed |= 4;
  if (!refused(::fchmod(fd, 04755)) || ::fchmod(fd, 0700) != 0) failed |= 8;
  if (!refused(::fchmodat(at, "file", 02755, 0)) || ::fchmodat(at, "file", 0755, 0) != 0) {
    failed |= 16;
  }
  if (!refused(::syscall(452, at, "file", 06755, 0))) failed |= 32;  // fchmodat2
  if (!refused(::openat(at, "created", O_WRONLY | O_CREAT, 04700)) ||
      !refused(::mknodat(at, "node", S_IFREG | 02700, 0))) {
    failed |= 64;
  }
  if (::syscall(SYS_openat2, at, "file", nullptr, 0) != -1 || errno != ENOSYS) failed |= 128;
  return failed;
}

TEST(Seccomp, RefusesTheBitsItIsGivenAndNothingElse) {
  veyra::testing::TempDir dir;
  EXPECT_EQ(UnderFilter(Checks, dir.path().string()), 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_NE(::stat(dir.File("created").c_str(), &st), 0);
}

}  // namespace
}  // namespace veyra::process
