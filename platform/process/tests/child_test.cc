#include "platform/process/child.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

namespace veyra::process {
namespace {

std::string ReadAll(const Fd& fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = fd.Read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

Launch Sh(std::string script) {
  Launch launch;
  launch.program = "sh";
  launch.args = {"-c", std::move(script)};
  return launch;
}

TEST(Child, RunsWithItsDirectoryEnvironmentAndNullInput) {
  Launch launch = Sh("pwd; echo \"$ONLY\"; cat; echo to-err >&2; exit 3");
  launch.dir = "/tmp";
  launch.env = std::vector<std::string>{"ONLY=one", "PATH=/usr/bin:/bin"};
  auto child = Start(launch);
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_EQ(ReadAll(child->out), "/tmp\none\n");
  EXPECT_EQ(ReadAll(child->err), "to-err\n");
  auto exit = Wait(child->pid);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 3);
}

TEST(Child, GetsNoDescriptorOfTheCallerAboveItsStandardStreams) {
  // Descriptors the caller opened without close-on-exec, one of them far up.
  Fd plain(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(plain.Valid());
  Fd high(::fcntl(plain.Get(), F_DUPFD, 900));
  ASSERT_TRUE(high.Valid());
  auto run = process::Run(Sh("ls /proc/self/fd"));
  ASSERT_TRUE(run) << run.error().Text();
  // ls itself holds one more to read the directory.
  EXPECT_THAT(run->text, ::testing::MatchesRegex("0\n1\n2\n[0-9]+\n")) << run->text;

  // Passed on purpose: the child gets exactly those, in order from 3, the caller keeps its own.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto read_end = std::make_shared<Fd>(fds[0]);
  Fd write_end(fds[1]);
  ASSERT_EQ(::write(write_end.Get(), "passed", 6), 6);
  write_end.Close();
  Launch passing = Sh("cat <&4; echo; ls /proc/self/fd");
  passing.pass = {std::make_shared<Fd>(::dup(high.Get())), read_end};
  auto with = process::Run(passing);
  ASSERT_TRUE(with) << with.error().Text();
  EXPECT_THAT(with->text, ::testing::MatchesRegex("passed\n0\n1\n2\n3\n4\n[0-9]+\n")) << with->text;
  EXPECT_GE(::fcntl(read_end->Get(), F_GETFD), 0);
}

TEST(Child, RunsAsTheUserAskedForInADirectoryOutOfItsReach) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a child as another user";
  char dir[] = "/tmp/child-user-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);  // 0700: the user may not enter it by itself
  Launch launch = Sh("id -u; id -g; id -G; pwd; touch x");
  launch.dir = dir;
  launch.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  launch.user = Launch::User{65534, 65534};
  auto run = process::Run(launch);
  ::rmdir(dir);
  ASSERT_TRUE(run) << run.error().Text();
  // Its working directory, but not the rights of the caller there.
  EXPECT_EQ(run->text, "65534\n65534\n65534\n" + std::string(dir) +
                           "\ntouch: cannot touch 'x': Permission denied\n");
}

TEST(Child, RunMergesTheOutputAndReportsFailures) {
  auto run = process::Run(Sh("echo out; echo err >&2"));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->text, "out\nerr\n");
  EXPECT_TRUE(run->exit.exited);
  EXPECT_EQ(run->exit.code, 0);

  // Each failure names what is missing.
  Launch missing;
  missing.program = "no-such-program-anywhere";
  auto no_program = process::Run(missing);
  ASSERT_FALSE(no_program);
  EXPECT_EQ(no_program.error().Text(), "start no-such-program-anywhere: No such file or directory");
  Launch nowhere = Sh("true");
  nowhere.dir = "/no/such/directory";
  auto no_dir = process::Run(nowhere);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().Text(),
            "start sh: directory /no/such/directory: No such file or directory");
}

TEST(Child, KillOfTheGroupReachesGrandchildren) {
  // The grandchild keeps the output pipe open: its end only comes when the group is killed.
  auto child = Start(Sh("sleep 30 & wait"));
  ASSERT_TRUE(child);
  ASSERT_TRUE(Kill(child->pid, true));
  auto exit = Wait(child->pid);
  ASSERT_TRUE(exit);
  EXPECT_FALSE(exit->exited);
  EXPECT_EQ(exit->signal, SIGKILL);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadAll(child->out), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(Child, WaitCanEndWhatIsLeftOfTheGroup) {
  // The child ends at once and leaves a grandchild that holds its output open.
  auto child = Start(Sh("sleep 30 & echo started"));
  ASSERT_TRUE(child);
  auto exit = Wait(child->pid, true);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadAll(child->out), "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace veyra::process
