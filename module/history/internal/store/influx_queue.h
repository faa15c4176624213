// The queue of the InfluxDB store as it is kept on disk: what the server has not taken yet
// survives the end of the process, a kill included, and a damaged region of its files loses only
// the records it touches.
//
// Two files ("<path>.0" and "<path>.1", written through WriteAheadLog) take turns: records are
// appended to the current one; a compaction writes the live entries to the other one and then
// empties the first.
//
// Record: the marker FF FE 71 31, the length of the body (4 bytes), the CRC-32 of the body
// (4 bytes), the body; numbers big-endian. Body: the record's sequence number, the sequence
// number up to which every entry is done ("settled"), the samples dropped and not yet counted in
// a log line, the sequence number of the record's first entry (the next one to be given when it
// has none), the samples and the deletions that the records before it in its file hold (8 bytes
// each), the count of items (4 bytes), then the items: a kind byte and a sequence number
// (8 bytes), then by kind: a sample ('s' placed, 'u' without a place yet): thing (8), for 's'
// its place (4), property name and line (each a 4-byte length and the bytes); a deletion ('p' of
// a property, 't' of a whole thing): thing (8), property name (length and bytes); a place given
// to a sample logged before ('n'): the place (4). A record holds at most kQueueRecordBytes of
// items unless one item alone is longer. Every record carries the marks, so that a damaged one
// takes none of them along, and the counts tell how many samples and deletions a damaged region
// between two readable records held.
//
// Files written by older releases (WriteAheadLog's records: a file whose first record reads
// whole in that layout) are read as they are, up to their first damaged record; the next
// compaction writes them afresh.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "module/history/internal/store/write_ahead_log.h"
#include "platform/base/error.h"

namespace veyra::module::history::store {

// A sample's line, or the deletion of a property or of the whole thing.
struct QueueEntry {
  uint64_t seq = 0;  // in queueing order
  uint64_t thing = 0;
  std::string name;  // the property
  std::string line;  // a sample's line, its time in milliseconds; empty for a deletion
  bool deletion = false;
  bool whole_thing = false;  // a deletion of every property of the thing
  // A sample's nanoseconds within its millisecond, once given (before its first request).
  std::optional<uint32_t> place;
  // Its share of the queue's bound in bytes.
  size_t Cost() const { return sizeof(QueueEntry) + name.size() + line.size(); }
  // A deletion that removes what `e` is about.
  bool Covers(const QueueEntry& e) const {
    return deletion && e.thing == thing && (whole_thing || (!e.whole_thing && e.name == name));
  }
};

// What every record carries besides its items.
struct QueueMarks {
  uint64_t settled = 0;   // every entry up to it is done
  uint64_t dropped = 0;   // samples dropped and not yet counted in a log line
  uint64_t next_seq = 1;  // of the next entry
};

// A region of a file that could not be read: its records are skipped.
struct QueueDamage {
  std::string file;
  uint64_t offset = 0;
  uint64_t bytes = 0;
  std::string why;
  // The samples and deletions its records held, 0 when the records after it show all of them
  // done (a few done ones may be counted where the region also holds some that are not);
  // unknown for a region that runs to the end of its file (a write the process did not finish,
  // mostly) and in files of older releases.
  std::optional<uint64_t> samples;
  std::optional<uint64_t> deletions;
};

// What the files held.
struct QueueReplay {
  // The entries not done yet, in their order, without those a later deletion covers.
  std::deque<QueueEntry> entries;
  uint64_t next_seq = 1;
  uint64_t dropped = 0;  // samples the last run dropped and did not count in a log line
};

// Items of one record, unless one alone is longer.
inline constexpr size_t kQueueRecordBytes = size_t{32} << 10;

class QueueLog {
 public:
  // Opens both files, creating them (0600) when missing; a link, a directory, a FIFO or a file
  // of several names at either path fails it.
  static Result<std::unique_ptr<QueueLog>> Open(const std::string& path);

  // Reads both files back; every region that cannot be read goes to `damaged`. Compact or Clear
  // follows before anything is added.
  using DamageFunc = std::function<void(const QueueDamage&)>;
  Result<QueueReplay> Read(const DamageFunc& damaged);

  // Adds an entry, or the place given to a sample logged before, to the records of the next
  // Write.
  void Add(const QueueEntry& e);
  void AddPlace(uint64_t seq, uint32_t place);
  // Appends the records added since the last Write, each with `marks`, in one write without a
  // disk flush; with nothing added, one record of the marks alone. A failed write leaves the
  // files as they were.
  Status Write(const QueueMarks& marks);
  // Replaces the content with the entries (the other file is written first, so that a kill
  // meanwhile leaves one of them whole).
  Status Compact(const std::vector<QueueEntry>& first, const std::deque<QueueEntry>& then,
                 const QueueMarks& marks);
  // Empties both files.
  Status Clear();

  // Bytes appended since the files were last emptied or compacted.
  size_t bytes() const { return bytes_; }
  std::string FileName(int index) const { return files_->FileName(index); }

 private:
  explicit QueueLog(std::unique_ptr<WriteAheadLog> files) : files_(std::move(files)) {}
  struct Pending {
    std::string items;
    uint32_t count = 0;
    uint64_t samples = 0;
    uint64_t deletions = 0;
    uint64_t first = 0;  // the sequence number of its first entry; 0: none
  };
  Pending& Room(size_t item_bytes);

  std::unique_ptr<WriteAheadLog> files_;
  std::vector<Pending> pending_;
  uint64_t next_record_ = 1;
  // What the records of the current file hold, for the counts of the next record.
  uint64_t samples_ = 0;
  uint64_t deletions_ = 0;
  size_t bytes_ = 0;
};

}  // namespace veyra::module::history::store
