/*
 * Runs real children in the host's control groups, through the same Find, Make, Start and Wait
 * calls a server would use. One test follows a group from its limits to its removal with a process
 * still inside; the other names a group that does not exist.
 */
#include "platform/process/cgroup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process/child.h"

namespace veyra::process {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ControlGroups, AChildRunsInsideItsGroupsLimitsAndTheyGoWithIt) {
  auto groups = ControlGroups::Find();
  if (!groups.Memory() && !groups.Processes()) GTEST_SKIP() << "no control groups here";
  auto made = groups.Make({.memory = 64 << 20, .processes = 20});
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_TRUE(*made);
  std::vector<std::string> dirs = (*made)->Dirs();
  for (const auto& dir : dirs) {
    if (std::filesystem::exists(dir + "/pids.max")) {
      EXPECT_EQ(ReadFile(dir + "/pids.max"), "20\n");
    }
    for (const char* file : {"/memory.limit_in_bytes", "/memory.max"}) {
      if (std::filesystem::exists(dir + file)) {
        // 64 << 20 is 67108864; the kernel ends the value with a newline.
        EXPECT_EQ(ReadFile(dir + file), "67108864\n");
      }
    }
  }

  // A child that leaves a process behind in groups below its own: the shell is in them from its
  // start.
  std::string script = "sleep 30 >/dev/null 2>&1 & ";
  // Moves the sleep two levels down in each hierarchy, so removal has to deal with nested groups
  // that are not empty.
  for (const auto& dir : dirs) {
    std::filesystem::create_directories(dir + "/inner/deeper");
    script += "echo $! >" + dir + "/inner/deeper/cgroup.procs; ";
  }
  Launch launch;
  launch.program = "sh";
  launch.args = {"-c", script + "cat /proc/self/cgroup"};
  launch.cgroups = dirs;
  launch.own_group = false;
  auto child = Start(launch);
  ASSERT_TRUE(child) << child.error().Text();
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = child->out.Read(buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  // Reaps only the shell; the sleep lives on, and as its output goes to /dev/null the read loop
  // above did not wait for it.
  ASSERT_TRUE(Wait(child->pid));
  const std::string name = std::filesystem::path(dirs.front()).filename().string();
  // cat stayed in the group itself, so a line of its /proc/self/cgroup ends with the group's name.
  EXPECT_NE(out.find("/" + name + "\n"), std::string::npos) << out;
  EXPECT_EQ((*made)->MemoryKills(), 0);

  // The group ends what is left in it and below it, and goes with every group below it.
  made->reset();
  // The kernel refuses to remove a group with live processes, so a missing directory also shows
  // that the sleep has ended.
  for (const auto& dir : dirs) EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

TEST(ControlGroups, AGroupThatCannotBeJoinedFailsTheStart) {
  Launch launch;
  launch.program = "true";
  launch.cgroups = {"/no/such/group"};
  auto child = Start(launch);
  ASSERT_FALSE(child);
  // Start opens cgroup.procs before it forks, so the error names the open and no child is left to
  // reap.
  EXPECT_EQ(child.error().Text(), "open /no/such/group/cgroup.procs: No such file or directory");
}

}  // namespace
}  // namespace veyra::process
