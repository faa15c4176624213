#include "module/history/internal/store/page_parts.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <utility>

#include "module/history/internal/store/record.h"
#include "platform/base/text.h"

namespace veyra::module::history::store {

Result<std::string> PageParts::All() {
  std::string out;
  while (true) {
    VEYRA_TRY_ASSIGN(more, Next(out));
    if (!more) return out;
  }
}

Result<bool> WholePage::Next(std::string& out) {
  TakeOrAppend(out, text_);
  text_ = std::string();
  return false;
}

std::string SpareBuffers::Take() {
  std::lock_guard lock(mu_);
  if (spare_.empty()) return {};
  std::string s = std::move(spare_.back());
  spare_.pop_back();
  return s;
}

void SpareBuffers::Give(std::string s) {
  if (s.capacity() == 0) return;
  s.clear();
  std::lock_guard lock(mu_);
  if (spare_.size() < keep_) spare_.push_back(std::move(s));
}

namespace {

// The room of one record of a number (18 bytes) and its length, with a little to spare: a new
// batch starts with that much per record, so that a batch of numbers is never moved while it
// grows.
constexpr size_t kRecordRoom = sizeof(uint32_t) + 20;

// Appends the records to `to`, each led by its length, growing it once.
void AppendRecords(std::string& to, std::span<const std::string_view> records) {
  size_t bytes = 0;
  for (std::string_view r : records) bytes += sizeof(uint32_t) + r.size();
  const size_t at = to.size();
  to.resize(at + bytes);
  char* p = to.data() + at;
  for (std::string_view r : records) {
    const auto size = static_cast<uint32_t>(r.size());
    std::memcpy(p, &size, sizeof size);
    std::memcpy(p + sizeof size, r.data(), r.size());
    p += sizeof size + r.size();
  }
}

// Copies records from the front of `records` into `b` until it holds `batch`; how many it took.
// An empty batch first gets a spare string, or one with the room of `batch` records.
size_t Fill(RecordBatch& b, size_t batch, SpareBuffers& spare,
            std::span<const std::string_view> records) {
  if (b.count == 0) {
    b.records = spare.Take();
    if (b.records.capacity() == 0) b.records.reserve(batch * kRecordRoom);
  }
  const size_t take = std::min(records.size(), batch - b.count);
  AppendRecords(b.records, records.first(take));
  b.count += take;
  return take;
}

}  // namespace

void RecordBatches::Append(std::span<const std::string_view> records) {
  while (!records.empty()) {
    if (batches_.empty() || batches_.back().count == batch_) batches_.emplace_back();
    const size_t take = Fill(batches_.back(), batch_, buffers_->records, records);
    records_ += take;
    records = records.subspan(take);
  }
}

std::vector<RecordBatch> RecordBatches::Take() {
  records_ = 0;
  return std::exchange(batches_, {});
}

// What the pool's threads share with the page: the batches, each encoded by one thread.
struct ParallelPage::State {
  struct Batch {
    std::string records;  // each led by its length (4 bytes, this machine's order)
    size_t count = 0;
    std::string text;
    Status status = Ok();
    bool taken = false;  // a thread encodes it, or has
    bool done = false;
  };

  State(values::PropertyHistory p, std::shared_ptr<PageBuffers> b)
      : page(std::move(p)), buffers(std::move(b)) {}

  // Encodes batch `i` unless a thread took it already or the page was given up.
  void Encode(size_t i) {
    Batch* batch = nullptr;
    {
      std::lock_guard lock(mu);
      if (given_up || batches[i].taken) return;
      batch = &batches[i];  // stays in place while batches are added behind it
      batch->taken = true;
    }
    std::string text = buffers->texts.Take();
    // Above what a sample of a number takes, so that the text is rarely moved.
    text.reserve(batch->count * 80 + batch->records.size());
    values::PageEncoder encoder(page, text);
    encoder.ItemsBefore(i == 0 ? 0 : 1);
    Status status = Ok();
    const char* p = batch->records.data();
    for (size_t n = 0; n < batch->count; ++n) {
      uint32_t size;
      std::memcpy(&size, p, sizeof size);
      p += sizeof size;
      status = WriteSample(std::string_view(p, size), encoder);
      if (!status) break;
      p += size;
    }
    buffers->records.Give(std::move(batch->records));
    {
      std::lock_guard lock(mu);
      batch->text = std::move(text);
      batch->status = std::move(status);
      batch->done = true;
    }
    encoded.notify_all();
  }

  const values::PropertyHistory page;
  const std::shared_ptr<PageBuffers> buffers;
  std::mutex mu;
  std::condition_variable encoded;
  std::deque<Batch> batches;
  bool given_up = false;
};

ParallelPage::ParallelPage(values::PropertyHistory page, const PageOptions& options,
                           std::weak_ptr<WorkerPool> pool, std::shared_ptr<PageBuffers> buffers)
    : state_(std::make_shared<State>(page, std::move(buffers))),
      options_(options),
      pool_(std::move(pool)),
      page_(std::move(page)) {}

ParallelPage::~ParallelPage() {
  // Batches still queued in the pool are not encoded for nothing.
  std::lock_guard lock(state_->mu);
  state_->given_up = true;
}

void ParallelPage::Append(std::span<const std::string_view> records) {
  const size_t batch = std::max<size_t>(options_.batch, 1);
  while (!records.empty()) {
    const size_t take = Fill(open_, batch, state_->buffers->records, records);
    records_ += take;
    records = records.subspan(take);
    if (open_.count == batch) Queue(std::exchange(open_, {}));
  }
}

void ParallelPage::Queue(RecordBatch b) {
  {
    std::lock_guard lock(state_->mu);
    auto& batch = state_->batches.emplace_back();
    batch.records = std::move(b.records);
    batch.count = b.count;
  }
  ++added_;
  SubmitUpTo(options_.ahead);
}

void ParallelPage::AppendBatches(std::vector<RecordBatch> batches) {
  if (open_.count > 0) Queue(std::exchange(open_, {}));
  for (auto& b : batches) {
    if (b.count == 0) continue;
    records_ += b.count;
    Queue(std::move(b));
  }
}

void ParallelPage::Finish(std::vector<values::HistoricalValue> queued) {
  if (open_.count > 0) Queue(std::exchange(open_, {}));
  page_.Amount = static_cast<int64_t>(records_ + queued.size());
  queued_ = std::move(queued);
}

void ParallelPage::SubmitUpTo(size_t end) {
  end = std::min(end, added_);
  if (submitted_ >= end) return;
  auto pool = pool_.lock();
  if (!pool) return;
  for (; submitted_ < end; ++submitted_) {
    // A refused batch is left to Next.
    if (!pool->Submit([state = state_, i = submitted_] { state->Encode(i); })) return;
  }
}

Result<bool> ParallelPage::Next(std::string& out) {
  if (!head_sent_) {
    values::PageEncoder(page_, out).Head();
    head_sent_ = true;
  }
  if (sent_ < added_) {
    SubmitUpTo(sent_ + 1 + options_.ahead);
    // A batch no thread has taken yet (the pool is busy or stopped) is encoded here; one under
    // way is waited for. The wait is for work under way, never on anything outside.
    state_->Encode(sent_);
    std::unique_lock lock(state_->mu);
    auto& batch = state_->batches[sent_];
    state_->encoded.wait(lock, [&] { return batch.done; });
    if (!batch.status) return Fail(batch.status.error());
    // A text handed over whole is not copied; the room `out` had goes to the next batches.
    TakeOrAppend(out, batch.text);
    state_->buffers->texts.Give(std::exchange(batch.text, std::string()));
    ++sent_;
    return true;
  }
  values::PageEncoder tail(page_, out);
  tail.ItemsBefore(records_);
  for (const auto& sample : queued_) VEYRA_TRY(tail.Item(sample));
  tail.Tail();
  return false;
}

}  // namespace veyra::module::history::store
