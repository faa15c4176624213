// Where the engine's removals of script directories (and of what a run wrote) go: a tree is moved
// aside at once, by a rename into "<base>/.trash", and removed there by one thread of the trash's
// own, outside every lock of the engine and of a script, so that no request, start or stop waits
// for a deep or large tree. The thread stops where it is when the engine stops; what it leaves is
// removed after the next start.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/boot/logger/logger.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace veyra::module::workflow::engine {

// The trash's directory in the scripts' base directory: no script id, nothing of the library.
inline constexpr const char* kTrashName = ".trash";

class Trash {
 public:
  Trash(const std::string& base_dir, boot::Logger logger);
  ~Trash();
  Trash(const Trash&) = delete;
  Trash& operator=(const Trash&) = delete;

  // Moves the entry `name` of the directory open at `dir` into the trash. One that cannot be
  // moved there (it is on another file system, or a directory its owner made unwritable) is
  // removed in place, on the caller's thread; one that is gone counts as removed.
  Status Put(int dir, const std::string& name);
  Status Put(const std::string& path);

  // Starts the thread that empties the trash, beginning with what an earlier run left there.
  void Start();
  // Ends the thread: it goes on for at most `grace` while it has something to remove, then
  // stops where it is.
  void Stop(Duration grace);

  const std::string& Dir() const { return dir_; }

 private:
  void Run(std::stop_token stop);
  // Removes what the trash holds; false when nothing could be removed.
  bool EmptyOnce(const std::stop_token& stop);

  const std::string dir_;
  boot::Logger logger_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;  // something was put in since the thread last looked
  bool busy_ = false;     // the thread is removing
  uint64_t next_ = 0;     // the number the next entry put in is named by
  std::jthread thread_;
};

}  // namespace veyra::module::workflow::engine
