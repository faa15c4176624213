// A log capture for tests: while it lives, every line the process's loggers write is kept here
// instead of going to standard output; its end restores standard output. Death tests send the
// lines to standard error instead, where EXPECT_EXIT reads them.
#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/boot/logger/logger.h"
#include "platform/testing/wait.h"

namespace veyra::boot::testing {

class LogCapture {
 public:
  LogCapture() {
    SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetSinkForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written so far.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Everything written so far, one line feed after each line.
  std::string Text() const {
    std::string out;
    for (const auto& line : Lines()) out += line + "\n";
    return out;
  }
  // The number of lines that contain `part`.
  size_t Count(std::string_view part) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& line : lines_) n += line.find(part) != std::string::npos;
    return n;
  }
  bool Contains(std::string_view part) const { return Count(part) > 0; }
  // Waits, with a bound, until a line contains `part`.
  bool WaitFor(std::string_view part,
               std::chrono::milliseconds limit = veyra::testing::kWaitLimit) const {
    return veyra::testing::WaitUntil([&] { return Contains(part); }, limit);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// For the child of a death test: from now on every line goes to standard error (and to `on_line`
// when given), for the rest of the process.
inline void LinesToStderr(std::function<void(std::string_view line)> on_line = nullptr) {
  SetSinkForTesting([on_line = std::move(on_line)](std::string_view line) {
    std::cerr << line << '\n' << std::flush;
    if (on_line) on_line(line);
  });
}

}  // namespace veyra::boot::testing
