// A "node" on the PATH for the tests: "-v" prints the version given, anything else runs
// "script.js" as a shell script, so that a test says what a script process does without a
// JavaScript runtime. Also a scratch directory, removed at the end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace veyra::module::workflow::engine::testing {

class FakeNode {
 public:
  explicit FakeNode(const std::string& version = "v18.19.0") {
    root_ = std::filesystem::temp_directory_path() /
            ("workflow_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "bin");
    std::ofstream(root_ / "bin" / "node")
        << "#!/bin/sh\nif [ \"$1\" = -v ]; then echo " << version << "; exit 0; fi\n"
        << "exec /bin/sh \"$@\"\n";
    std::filesystem::permissions(root_ / "bin" / "node", std::filesystem::perms::owner_all);
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", ((root_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeNode() {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(root_);
  }
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  const std::filesystem::path& Root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::string old_path_;
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace veyra::module::workflow::engine::testing
