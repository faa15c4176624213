#include "module/history/internal/store/influx_queue.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/files/durable_file.h"

namespace veyra::module::history::store {
namespace {
namespace layout {

constexpr std::string_view kMarker("\xff\xfeq1", 4);
constexpr size_t kHead = 12;             // marker, length, checksum
constexpr size_t kBodyHead = 6 * 8 + 4;  // the marks, the counts and the count of items
constexpr char kPlaced = 's';
constexpr char kUnplaced = 'u';
constexpr char kProperty = 'p';
constexpr char kThing = 't';
constexpr char kPlace = 'n';
// Older releases' entries: the mark that every entry up to the sequence number is done, and the
// count of dropped samples (in the sequence number's place).
constexpr char kOldSettled = 'x';
constexpr char kOldDropped = 'd';

void Put(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void PutText(std::string& out, std::string_view text) {
  Put(out, text.size(), 4);
  out += text;
}

uint64_t Get(std::string_view in, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

// Reads numbers and texts from a body; every read checks the room left.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool Number(int bytes, uint64_t& v) {
    if (s_.size() < static_cast<size_t>(bytes)) return false;
    v = Get(s_, bytes);
    s_.remove_prefix(bytes);
    return true;
  }
  bool Text(std::string& out) {
    uint64_t n = 0;
    if (!Number(4, n) || s_.size() < n) return false;
    out.assign(s_.substr(0, n));
    s_.remove_prefix(n);
    return true;
  }
  bool Byte(char& c) {
    if (s_.empty()) return false;
    c = s_.front();
    s_.remove_prefix(1);
    return true;
  }
  bool Done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// One record read back.
struct Parsed {
  uint64_t seq = 0;
  uint64_t settled = 0;
  std::optional<uint64_t> dropped;
  uint64_t first = 0;
  uint64_t samples_before = 0;
  uint64_t deletions_before = 0;
  uint64_t samples = 0;
  uint64_t deletions = 0;
  std::vector<QueueEntry> entries;
  std::vector<std::pair<uint64_t, uint32_t>> places;
};

bool ParseBody(std::string_view body, Parsed& out) {
  Reader r(body);
  uint64_t dropped = 0;
  uint64_t count = 0;
  if (!r.Number(8, out.seq) || !r.Number(8, out.settled) || !r.Number(8, dropped) ||
      !r.Number(8, out.first) || !r.Number(8, out.samples_before) ||
      !r.Number(8, out.deletions_before) || !r.Number(4, count)) {
    return false;
  }
  out.dropped = dropped;
  for (uint64_t i = 0; i < count; ++i) {
    char kind = 0;
    uint64_t seq = 0;
    if (!r.Byte(kind) || !r.Number(8, seq)) return false;
    if (kind == kPlace) {
      uint64_t place = 0;
      if (!r.Number(4, place)) return false;
      out.places.emplace_back(seq, static_cast<uint32_t>(place));
      continue;
    }
    QueueEntry e;
    e.seq = seq;
    if (!r.Number(8, e.thing)) return false;
    if (kind == kPlaced || kind == kUnplaced) {
      uint64_t place = 0;
      if (kind == kPlaced && !r.Number(4, place)) return false;
      if (kind == kPlaced) e.place = static_cast<uint32_t>(place);
      if (!r.Text(e.name) || !r.Text(e.line)) return false;
      ++out.samples;
    } else if (kind == kProperty || kind == kThing) {
      if (!r.Text(e.name)) return false;
      e.deletion = true;
      e.whole_thing = kind == kThing;
      ++out.deletions;
    } else {
      return false;
    }
    out.entries.push_back(std::move(e));
  }
  return r.Done();
}

// The record at the start of `data`; `why` says what is wrong when there is none.
bool ParseRecord(std::string_view data, Parsed& out, size_t& size, const char*& why) {
  if (data.size() < kHead) {
    why = "record cut short";
    return false;
  }
  if (data.substr(0, kMarker.size()) != kMarker) {
    why = "no record begins here";
    return false;
  }
  const uint64_t length = Get(data.substr(4), 4);
  if (length < kBodyHead) {
    why = "record too short";
  } else if (length > data.size() - kHead) {
    why = "record cut short";
  } else if (Crc32(data.substr(kHead, length)) != Get(data.substr(8), 4)) {
    why = "checksum mismatch";
  } else if (!ParseBody(data.substr(kHead, length), out)) {
    why = "record does not hold what it announces";
  } else {
    size = kHead + length;
    return true;
  }
  return false;
}

// A damaged region, and the first sequence number of the readable record after it (none when it
// runs to the end of the file).
struct Gap {
  QueueDamage damage;
  std::optional<uint64_t> before;
};

// The readable records of a file in the present layout, every damaged region skipped.
void ReadRecords(std::string_view data, const std::string& name, std::vector<Parsed>& out,
                 std::vector<Gap>& gaps) {
  // What the file's readable records up to here held.
  uint64_t samples = 0;
  uint64_t deletions = 0;
  size_t at = 0;
  while (at < data.size()) {
    Parsed record;
    size_t size = 0;
    const char* why = nullptr;
    if (!ParseRecord(data.substr(at), record, size, why)) {
      // The next record that reads whole; the marker makes the places to try few.
      Gap gap{{name, at, 0, why, std::nullopt, std::nullopt}, std::nullopt};
      size_t next = at;
      while ((next = data.find(kMarker, next + 1)) != std::string_view::npos) {
        const char* ignored = nullptr;
        record = Parsed{};
        if (ParseRecord(data.substr(next), record, size, ignored)) break;
      }
      if (next == std::string_view::npos) {
        gap.damage.bytes = data.size() - at;
        gaps.push_back(std::move(gap));
        return;
      }
      gap.damage.bytes = next - at;
      gap.damage.samples = record.samples_before - std::min(samples, record.samples_before);
      gap.damage.deletions = record.deletions_before - std::min(deletions, record.deletions_before);
      gap.before = record.first;
      gaps.push_back(std::move(gap));
      at = next;
    }
    samples = record.samples_before + record.samples;
    deletions = record.deletions_before + record.deletions;
    out.push_back(std::move(record));
    at += size;
  }
}

// A file of an older release: its records up to the first damaged one. False, and nothing read,
// when its first record is not one of that layout.
bool ReadOldRecords(std::string_view data, const std::string& name, std::vector<Parsed>& out,
                    std::vector<Gap>& gaps) {
  constexpr size_t kKey = 17;  // kind, sequence number, thing
  std::optional<Gap> torn;
  const auto records = WriteAheadLog::Parse(
      data, name, [&](const std::string&, uint64_t offset, const std::string& why) {
        torn = Gap{{name, offset, data.size() - offset, why, std::nullopt, std::nullopt},
                   std::nullopt};
      });
  if (records.empty()) return false;
  if (torn) gaps.push_back(std::move(*torn));
  for (const auto& record : records) {
    Parsed& p = out.emplace_back();
    p.seq = record.seq;
    for (const auto& [key, body] : record.entries) {
      if (key.size() < kKey) continue;
      const char kind = key[0];
      const uint64_t seq = Get(std::string_view(key).substr(1), 8);
      if (kind == kOldSettled) {
        p.settled = std::max(p.settled, seq);
        continue;
      }
      if (kind == kOldDropped) {
        p.dropped = seq;
        continue;
      }
      if (body.size() < 4) continue;
      const size_t name_size = Get(body, 4);
      if (body.size() < 4 + name_size) continue;
      QueueEntry e{seq,
                   Get(std::string_view(key).substr(9), 8),
                   body.substr(4, name_size),
                   body.substr(4 + name_size),
                   kind != kPlaced,
                   kind == kThing,
                   std::nullopt};
      // A place follows the key when it is not 0.
      if (!e.deletion) {
        e.place = key.size() >= kKey + 4 ? static_cast<uint32_t>(Get(key.substr(kKey), 4)) : 0;
      }
      p.entries.push_back(std::move(e));
    }
  }
  return true;
}

}  // namespace layout
}  // namespace

Result<std::unique_ptr<QueueLog>> QueueLog::Open(const std::string& path) {
  VEYRA_TRY_ASSIGN(files, WriteAheadLog::Open(path, files::kPrivateFile));
  return std::unique_ptr<QueueLog>(new QueueLog(std::move(files)));
}

Result<QueueReplay> QueueLog::Read(const DamageFunc& damaged) {
  std::vector<layout::Parsed> records;
  std::vector<layout::Gap> gaps;
  for (int i = 0; i < 2; ++i) {
    VEYRA_TRY_ASSIGN(data, files_->Content(i));
    // A file whose first record reads in the older layout is one of an older release.
    if (!layout::ReadOldRecords(data, FileName(i), records, gaps)) {
      layout::ReadRecords(data, FileName(i), records, gaps);
    }
  }
  // The records of both files in the order they were written; a compaction lists again entries
  // already read, with their sequence numbers.
  std::stable_sort(records.begin(), records.end(),
                   [](const layout::Parsed& a, const layout::Parsed& b) { return a.seq < b.seq; });
  QueueReplay out;
  uint64_t settled = 0;
  uint64_t last = 0;
  auto& queue = out.entries;
  for (auto& record : records) {
    next_record_ = std::max(next_record_, record.seq + 1);
    settled = std::max(settled, record.settled);
    if (record.dropped) out.dropped = *record.dropped;
    while (!queue.empty() && queue.front().seq <= settled) queue.pop_front();
    for (auto& e : record.entries) {
      if (e.seq <= last || e.seq <= settled) continue;
      last = e.seq;
      if (e.deletion) std::erase_if(queue, [&](const QueueEntry& q) { return e.Covers(q); });
      queue.push_back(std::move(e));
    }
    for (const auto& [seq, place] : record.places) {
      auto at = std::lower_bound(queue.begin(), queue.end(), seq,
                                 [](const QueueEntry& e, uint64_t s) { return e.seq < s; });
      if (at != queue.end() && at->seq == seq && !at->deletion) at->place = place;
    }
  }
  out.next_seq = std::max(last, settled) + 1;
  for (auto& gap : gaps) {
    // Records whose entries were all done lose nothing.
    if (gap.before && *gap.before <= settled + 1) gap.damage.samples = gap.damage.deletions = 0;
    if (damaged) damaged(gap.damage);
  }
  return out;
}

QueueLog::Pending& QueueLog::Room(size_t item_bytes) {
  if (pending_.empty() || (pending_.back().count > 0 &&
                           pending_.back().items.size() + item_bytes > kQueueRecordBytes)) {
    pending_.emplace_back();
  }
  return pending_.back();
}

void QueueLog::Add(const QueueEntry& e) {
  std::string item;
  item.reserve(1 + 8 + 8 + 4 + 8 + e.name.size() + e.line.size());
  const char kind = e.deletion ? (e.whole_thing ? layout::kThing : layout::kProperty)
                               : (e.place ? layout::kPlaced : layout::kUnplaced);
  item += kind;
  layout::Put(item, e.seq, 8);
  layout::Put(item, e.thing, 8);
  if (e.place && !e.deletion) layout::Put(item, *e.place, 4);
  layout::PutText(item, e.name);
  if (!e.deletion) layout::PutText(item, e.line);
  Pending& p = Room(item.size());
  p.items += item;
  ++p.count;
  ++(e.deletion ? p.deletions : p.samples);
  if (p.first == 0) p.first = e.seq;
}

void QueueLog::AddPlace(uint64_t seq, uint32_t place) {
  std::string item(1, layout::kPlace);
  layout::Put(item, seq, 8);
  layout::Put(item, place, 4);
  Pending& p = Room(item.size());
  p.items += item;
  ++p.count;
}

Status QueueLog::Write(const QueueMarks& marks) {
  if (pending_.empty()) pending_.emplace_back();
  std::string out;
  uint64_t samples = samples_;
  uint64_t deletions = deletions_;
  uint64_t record = next_record_;
  for (const auto& p : pending_) {
    std::string body;
    body.reserve(layout::kBodyHead + p.items.size());
    layout::Put(body, record++, 8);
    layout::Put(body, marks.settled, 8);
    layout::Put(body, marks.dropped, 8);
    layout::Put(body, p.first != 0 ? p.first : marks.next_seq, 8);
    layout::Put(body, samples, 8);
    layout::Put(body, deletions, 8);
    layout::Put(body, p.count, 4);
    body += p.items;
    samples += p.samples;
    deletions += p.deletions;
    out += layout::kMarker;
    layout::Put(out, body.size(), 4);
    layout::Put(out, Crc32(body), 4);
    out += body;
  }
  pending_.clear();
  next_record_ = record;
  VEYRA_TRY(files_->Append(out));
  samples_ = samples;
  deletions_ = deletions;
  bytes_ += out.size();
  return Ok();
}

Status QueueLog::Compact(const std::vector<QueueEntry>& first, const std::deque<QueueEntry>& then,
                         const QueueMarks& marks) {
  const int old = files_->Switch();
  const auto counts = std::make_tuple(samples_, deletions_, bytes_);
  samples_ = deletions_ = 0;
  bytes_ = 0;
  // A file made current again holds what a compaction before left; it is cut before it takes
  // records, and a failed cut shows in the write that follows.
  Status st = files_->Cut(1 - old);
  if (st) {
    pending_.clear();
    for (const auto& e : first) Add(e);
    for (const auto& e : then) Add(e);
    st = Write(marks);
  }
  pending_.clear();
  if (!st) {
    // The file that was current still holds the queue: it stays current.
    files_->Switch();
    std::tie(samples_, deletions_, bytes_) = counts;
    return st;
  }
  return files_->Cut(old);
}

Status QueueLog::Clear() {
  samples_ = deletions_ = 0;
  bytes_ = 0;
  pending_.clear();
  return files_->CutAll();
}

}  // namespace veyra::module::history::store
