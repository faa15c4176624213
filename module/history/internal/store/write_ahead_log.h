// The history's write-ahead log: batches of samples appended, one write each, to a file beside
// the key-value file, so that a batch survives the end of the process without waiting for a
// disk flush; the batches reach the key-value file later in larger groups, after which their
// file is cut.
//
// Two files ("<path>.0" and "<path>.1") take turns: batches go to the current one; `Switch`
// makes the other current while the batches of the first are written to the key-value file, and
// `Cut` empties the first afterwards, so that appending never waits for that write.
//
// Record: payload length (4 bytes), CRC-32 of the payload (4 bytes), payload: sequence number
// of the batch (8 bytes), count of entries (4 bytes), then per entry the key's length (2 bytes),
// the key, the record's length (4 bytes) and the record; numbers big-endian. A record cut short
// or damaged (a write the process did not finish, a crash of the machine) ends the readable
// part of its file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace veyra::module::history::store {

// One batch read back from the log.
struct LogRecord {
  uint64_t seq = 0;
  std::vector<std::pair<std::string, std::string>> entries;  // key, record
};

// Builds one record in a buffer kept for the next.
class LogRecordBuilder {
 public:
  void Begin(uint64_t seq);
  void Add(std::string_view key, std::string_view record);
  // The whole record, its length and checksum filled in.
  const std::string& Finish();

 private:
  std::string buf_;
  uint32_t count_ = 0;
};

// The CRC-32 (IEEE, reflected; zlib's) of `data`.
uint32_t Crc32(std::string_view data);

class WriteAheadLog {
 public:
  // Opens both files, creating them with `mode` when missing. The caller holds the lock of the
  // key-value file the log belongs to.
  static Result<std::unique_ptr<WriteAheadLog>> Open(const std::string& path, unsigned mode);
  ~WriteAheadLog();
  WriteAheadLog(const WriteAheadLog&) = delete;
  WriteAheadLog& operator=(const WriteAheadLog&) = delete;

  // Where the readable part of a file ends before its end: the file, the offset, why.
  using TornFunc =
      std::function<void(const std::string& file, uint64_t offset, const std::string& why)>;
  // The readable records of both files, in the order of their sequence numbers.
  Result<std::vector<LogRecord>> Read(const TornFunc& torn) const;
  // The readable records of `data`, the content of the file `name`, in their order: up to the
  // first record cut short or damaged, which goes to `torn`.
  static std::vector<LogRecord> Parse(std::string_view data, const std::string& name,
                                      const TornFunc& torn);
  // The whole content of file `index` (0 or 1).
  Result<std::string> Content(int index) const;
  // Appends `record` (LogRecordBuilder::Finish) to the current file in one write, without
  // forcing it to disk. A record the file took only in part is cut off again.
  Status Append(std::string_view record);
  // Makes the other file current; the index of the one that was.
  int Switch();
  // Empties file `index` (0 or 1).
  Status Cut(int index);
  Status CutAll();

  std::string FileName(int index) const;

 private:
  WriteAheadLog(std::string path, int fd0, int fd1);
  std::string path_;
  int fds_[2];
  uint64_t sizes_[2];  // where each file's last whole record ends
  int current_ = 0;
};

}  // namespace veyra::module::history::store
