// A page's JSON made in parts, so that the first parts go out while the later ones are made.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "module/history/internal/values/page.h"
#include "platform/base/error.h"
#include "platform/base/worker_pool.h"

namespace veyra::module::history::store {

// The text of values::Encode for one page, in parts.
class PageParts {
 public:
  virtual ~PageParts() = default;
  // Appends the next part to `out`: true while more parts follow, false with the last one. A
  // failure (a record that cannot be read, a value without a JSON form) ends the text.
  virtual Result<bool> Next(std::string& out) = 0;
  // Every part in one text.
  Result<std::string> All();
};

// A text made before, given as one part.
class WholePage : public PageParts {
 public:
  explicit WholePage(std::string text) : text_(std::move(text)) {}
  Result<bool> Next(std::string& out) override;

 private:
  std::string text_;
};

// How a page is made in parallel: batches of `batch` records encoded by up to `threads` threads,
// at most `ahead` batches before the one being sent (see ParallelPage). Two threads beside the
// walk measured best: more take the cores the walk and the sending need.
// The window is walked in `slices` slices of equal time, all but the first beside it by threads
// of the pool (see BoltDBPersistence::OpenPage); 1 walks it on the page's thread alone. Four
// measured best on eight cores; on two, slices beyond two wait for the cores the encoders and
// the sending use, so the default follows the cores: half of them, two to four.
struct PageOptions {
  size_t batch = 2048;
  size_t threads = 2;
  size_t ahead = 16;
  size_t slices = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
};

// Emptied strings kept with their room for the next pages' batches. Memory freed and taken again
// page after page would be given back to the system and faulted in anew each time, which costs
// more than making the text.
class SpareBuffers {
 public:
  explicit SpareBuffers(size_t keep) : keep_(keep) {}
  // An empty string, with the room of a spare one when there is one.
  std::string Take();
  // Keeps `s` when fewer than `keep` are kept.
  void Give(std::string s);

 private:
  const size_t keep_;
  std::mutex mu_;
  std::vector<std::string> spare_;
};

// The spare buffers of one store's pages: the records copied out of the file, and the text.
struct PageBuffers {
  explicit PageBuffers(const PageOptions& options)
      : records(options.ahead + options.threads + 2), texts(options.ahead + options.threads + 2) {}
  SpareBuffers records;
  SpareBuffers texts;
};

// Records copied out of the file, each led by its length (4 bytes, this machine's order).
struct RecordBatch {
  std::string records;
  size_t count = 0;
};

// Records gathered into batches of `batch` on a thread of their own, to be handed to a page
// whole (ParallelPage::AppendBatches).
class RecordBatches {
 public:
  RecordBatches(size_t batch, std::shared_ptr<PageBuffers> buffers)
      : batch_(std::max<size_t>(batch, 1)), buffers_(std::move(buffers)) {}
  void Append(std::span<const std::string_view> records);
  size_t records() const { return records_; }
  // The batches, the last one possibly short; none are left.
  std::vector<RecordBatch> Take();

 private:
  const size_t batch_;
  const std::shared_ptr<PageBuffers> buffers_;
  std::vector<RecordBatch> batches_;
  size_t records_ = 0;
};

// A page whose samples are read as batches of records and encoded on a pool of threads, each
// batch on its own, while the batches before it are sent:
//   - the walk of the file hands over the records a span at a time (`Append`), copied into
//     batches of `options.batch`, and the queued samples at its end (`Finish`); the pool starts
//     on the first batches at once, so the encoding runs beside the walk;
//   - `Next` gives the head, then the items of each batch in order, then the queued samples
//     and the tail. Each call lets the pool start one more batch: the pool works at most
//     `options.ahead` batches before the one being sent, so the encoded text held stays a few
//     batches however long the page, and a slow client holds up the encoding rather than
//     filling memory;
//   - while the batch to give is being encoded by the pool, `Next` encodes later ones that no
//     thread has taken yet, so a busy or stopped pool slows a page down but never stalls it.
// The records are copies: the file's read transaction ends with the walk, before the first part
// is sent.
class ParallelPage : public PageParts {
 public:
  // `pool` may be gone (the store closed): every batch is then encoded by `Next`.
  ParallelPage(values::PropertyHistory page, const PageOptions& options,
               std::weak_ptr<WorkerPool> pool, std::shared_ptr<PageBuffers> buffers);
  ~ParallelPage() override;

  // The walk hands over records a span at a time.
  void Append(std::span<const std::string_view> records);
  // Records gathered elsewhere follow the ones before.
  void AppendBatches(std::vector<RecordBatch> batches);
  // The records end; `queued` follow them. The page's amount is known from here on.
  void Finish(std::vector<values::HistoricalValue> queued);
  Result<bool> Next(std::string& out) override;

 private:
  struct State;
  // Hands a batch of records over to be encoded; the pool starts on it when it is among the
  // first `options.ahead` (SubmitUpTo).
  void Queue(RecordBatch batch);
  void SubmitUpTo(size_t end);

  std::shared_ptr<State> state_;
  const PageOptions options_;
  std::weak_ptr<WorkerPool> pool_;
  values::PropertyHistory page_;  // for the head and the tail
  RecordBatch open_;              // the records being gathered
  std::vector<values::HistoricalValue> queued_;
  size_t records_ = 0;
  size_t added_ = 0;      // batches handed over by the walk
  size_t submitted_ = 0;  // batches handed to the pool
  size_t sent_ = 0;       // batches given by Next
  bool head_sent_ = false;
};

}  // namespace veyra::module::history::store
