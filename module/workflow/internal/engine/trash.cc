#include "module/workflow/internal/engine/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/files/tree.h"
#include "platform/process/child.h"

namespace veyra::module::workflow::engine {
namespace {

using boot::F;

// How many names a move tries before it removes in place: names an earlier run left are
// passed over.
constexpr int kNames = 1000;

}  // namespace

Trash::Trash(const std::string& base_dir, boot::Logger logger)
    : dir_((std::filesystem::path(base_dir) / kTrashName).string()), logger_(std::move(logger)) {}

Trash::~Trash() { Stop(Duration::zero()); }

Status Trash::Put(int dir, const std::string& name) {
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && ::mkdir(dir_.c_str(), 0700) == 0) {
    fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd >= 0) {
    process::Fd trash(fd);
    for (int attempt = 0; attempt < kNames; ++attempt) {
      std::string target;
      {
        std::lock_guard l(mu_);
        target = std::to_string(next_++);
      }
      if (::renameat2(dir, name.c_str(), fd, target.c_str(), RENAME_NOREPLACE) == 0) {
        {
          std::lock_guard l(mu_);
          pending_ = true;
        }
        cv_.notify_all();
        return Ok();
      }
      if (errno == ENOENT) return Ok();
      if (errno != EEXIST) break;
    }
  }
  // Not to be moved (another file system, a mount, a directory without write permission for
  // the server's user): removed here, however long that takes.
  return files::RemoveTree(dir, name);
}

Status Trash::Put(const std::string& path) {
  const std::filesystem::path p(path);
  int fd = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::New("open " + p.parent_path().string() + ": " + std::strerror(errno)));
  }
  process::Fd parent(fd);
  return Put(fd, p.filename().string());
}

void Trash::Start() {
  {
    std::lock_guard l(mu_);
    pending_ = true;  // what an earlier run left
  }
  thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
}

void Trash::Stop(Duration grace) {
  if (!thread_.joinable()) return;
  {
    std::unique_lock l(mu_);
    cv_.wait_for(l, grace, [this] { return !busy_ && !pending_; });
  }
  thread_.request_stop();
  thread_.join();
}

void Trash::Run(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock l(mu_);
      if (!cv_.wait(l, stop, [this] { return pending_; })) return;
      pending_ = false;
      busy_ = true;
    }
    // Until a round removes nothing: a listing that entries leave meanwhile may skip some.
    while (EmptyOnce(stop) && !stop.stop_requested()) {
    }
    {
      std::lock_guard l(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }
}

bool Trash::EmptyOnce(const std::stop_token& stop) {
  bool removed = false;
  (void)files::WalkTree(dir_, 1, [&](const files::TreeEntry& e) {  // nothing put in yet
    if (stop.stop_requested()) return files::Step::kStop;
    if (auto st = files::RemoveTree(e.dir, e.name, stop); st) {
      removed = true;
    } else if (!st.error().Is(files::kErrStopped)) {
      logger_.Error(
          "cannot remove a script's files",
          {F("directory", dir_), F("entry", std::string(e.name)), F("error", st.error())});
    }
    return files::Step::kSkip;
  });
  return removed;
}

}  // namespace veyra::module::workflow::engine
