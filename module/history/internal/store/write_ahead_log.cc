/*
 * Frames batches of keys and records as checksummed records, appends them to one of two files and
 * reads them back at a start. LogRecordBuilder makes the bytes in the order Begin, Add for each
 * entry, Finish; Append writes them unchanged, and Parse undoes the framing through PayloadReader,
 * stopping at a file's first bad record. WriteAheadLog owns both descriptors: current_ says which
 * file takes appends, and sizes_ holds the length a failed append falls back to. Open starts with
 * file 0, and Cut resets the size of the file it empties.
 */
#include "module/history/internal/store/write_ahead_log.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "platform/files/durable_file.h"

namespace veyra::module::history::store {
namespace {

constexpr size_t kRecordHeader = 8;  // length, checksum
constexpr size_t kPayloadHead = 12;  // sequence number, count

void PutNumber(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Overwrites bytes already in the buffer, for fields known only once the payload is whole. The
// highest byte comes first, as in PutNumber: 300 in 4 bytes becomes 00 00 01 2c.
void SetNumber(std::string& out, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out[at + i] = static_cast<char>((v >> (8 * (bytes - 1 - i))) & 0xff);
  }
}

// Reads big-endian numbers and byte strings from a payload; every read checks the room left.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view s) : s_(s) {}
  bool Big(int bytes, uint64_t& v) {
    if (s_.size() < static_cast<size_t>(bytes)) return false;
    v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(s_[i]);
    s_.remove_prefix(bytes);
    return true;
  }
  bool Bytes(size_t n, std::string& out) {
    if (s_.size() < n) return false;
    out.assign(s_.substr(0, n));
    s_.remove_prefix(n);
    return true;
  }
  bool Done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// The payload's batch; false when the payload does not hold exactly what it announces.
bool ParsePayload(std::string_view payload, LogRecord& out) {
  PayloadReader r(payload);
  uint64_t count = 0;
  if (!r.Big(8, out.seq) || !r.Big(4, count)) return false;
  // The count needs no check against the payload's size: an entry takes at least 6 bytes, so a
  // count too high fails a read once the bytes run out. On failure `out` may already hold some
  // entries; Parse then drops the record.
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t key_size = 0;
    uint64_t record_size = 0;
    std::string key;
    std::string record;
    if (!r.Big(2, key_size) || !r.Bytes(key_size, key) || !r.Big(4, record_size) ||
        !r.Bytes(record_size, record)) {
      return false;
    }
    out.entries.emplace_back(std::move(key), std::move(record));
  }
  return r.Done();
}

Result<std::string> ReadAll(int fd, const std::string& name) {
  std::string out;
  char buf[1 << 16];
  // pread takes its own offset, so an interrupted call is simply repeated at the same `at`; 0
  // bytes mean the end of the file.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read " + name + ": " + std::strerror(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace

uint32_t Crc32(std::string_view data) {
  return static_cast<uint32_t>(
      ::crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

void LogRecordBuilder::Begin(uint64_t seq) {
  // Room for length and checksum, and below for the count: Finish fills in all three.
  buf_.assign(kRecordHeader, '\0');
  PutNumber(buf_, seq, 8);
  PutNumber(buf_, 0, 4);
  count_ = 0;
}

void LogRecordBuilder::Add(std::string_view key, std::string_view record) {
  PutNumber(buf_, key.size(), 2);
  buf_ += key;
  PutNumber(buf_, record.size(), 4);
  buf_ += record;
  ++count_;
}

const std::string& LogRecordBuilder::Finish() {
  // The count goes in before the checksum is taken, as the checksum covers it. One entry with a
  // 2-byte key and a 3-byte record gives a payload of 12 + 2 + 2 + 4 + 3 = 23 bytes, a whole
  // record of 31. The next Begin overwrites the buffer returned here.
  SetNumber(buf_, kRecordHeader + 8, count_, 4);
  std::string_view payload(buf_);
  payload.remove_prefix(kRecordHeader);
  SetNumber(buf_, 0, payload.size(), 4);
  SetNumber(buf_, 4, Crc32(payload), 4);
  return buf_;
}

WriteAheadLog::WriteAheadLog(std::string path, int fd0, int fd1)
    : path_(std::move(path)), fds_{fd0, fd1} {
  for (int i = 0; i < 2; ++i) {
    off_t end = ::lseek(fds_[i], 0, SEEK_END);
    sizes_[i] = end > 0 ? static_cast<uint64_t>(end) : 0;
  }
}

WriteAheadLog::~WriteAheadLog() {
  for (int fd : fds_) ::close(fd);
}

std::string WriteAheadLog::FileName(int index) const { return path_ + "." + std::to_string(index); }

Result<std::unique_ptr<WriteAheadLog>> WriteAheadLog::Open(const std::string& path, unsigned mode) {
  // Read back at the start: a link, a directory or a FIFO there stops the start, naming it.
  process::Fd fds[2];
  for (int i = 0; i < 2; ++i) {
    VEYRA_TRY_ASSIGN(
        fd, files::OpenRegularFile(path + "." + std::to_string(i), O_RDWR | O_APPEND | O_CREAT,
                                   static_cast<mode_t>(mode)));
    fds[i] = std::move(fd);
  }
  return std::unique_ptr<WriteAheadLog>(
      new WriteAheadLog(path, fds[0].Release(), fds[1].Release()));
}

Result<std::string> WriteAheadLog::Content(int index) const {
  return ReadAll(fds_[index], FileName(index));
}

std::vector<LogRecord> WriteAheadLog::Parse(std::string_view data, const std::string& name,
                                            const TornFunc& torn) {
  std::vector<LogRecord> out;
  std::string_view rest(data);
  while (!rest.empty()) {
    const uint64_t offset = data.size() - rest.size();
    const char* why = nullptr;
    LogRecord record;
    uint64_t size = 0;
    uint64_t sum = 0;
    PayloadReader head(rest.substr(0, kRecordHeader));
    if (!head.Big(4, size) || !head.Big(4, sum)) {
      why = "record header cut short";
    } else if (size < kPayloadHead) {
      // Zero bytes in place of a header announce a payload of 0 bytes and end here.
      why = "record too short";
    } else if (size > rest.size() - kRecordHeader) {
      why = "record cut short";
    } else if (Crc32(rest.substr(kRecordHeader, size)) != sum) {
      why = "checksum mismatch";
    } else if (!ParsePayload(rest.substr(kRecordHeader, size), record)) {
      why = "record does not hold what it announces";
    }
    if (why != nullptr) {
      // Reported at most once per file: the lengths chain the records, so behind a bad one there
      // is no known place to go on from. After one good record of 31 bytes the offset is 31.
      if (torn) torn(name, offset, why);
      break;
    }
    out.push_back(std::move(record));
    rest.remove_prefix(kRecordHeader + size);
  }
  return out;
}

Result<std::vector<LogRecord>> WriteAheadLog::Read(const TornFunc& torn) const {
  std::vector<LogRecord> out;
  for (int i = 0; i < 2; ++i) {
    VEYRA_TRY_ASSIGN(data, Content(i));
    auto records = Parse(data, FileName(i), torn);
    std::move(records.begin(), records.end(), std::back_inserter(out));
  }
  // The files take turns, so file 1 may hold older batches than file 0: 5, 6 in file 0 and 3, 4 in
  // file 1 come out as 3, 4, 5, 6. Equal numbers stay in file order.
  std::stable_sort(out.begin(), out.end(),
                   [](const LogRecord& a, const LogRecord& b) { return a.seq < b.seq; });
  return out;
}

Status WriteAheadLog::Append(std::string_view record) {
  const int fd = fds_[current_];
  const size_t whole = record.size();
  while (!record.empty()) {
    ssize_t n = ::write(fd, record.data(), record.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is made first, since ftruncate may change errno.
      std::string err = "write " + FileName(current_) + ": " + std::strerror(errno);
      // A record written in part would end the readable part of the file before the records
      // that follow it: it goes again.
      if (record.size() < whole) {
        // With sizes_ at 500 and 60 of 100 bytes taken, 40 remain here and the file goes back to
        // 500.
        while (::ftruncate(fd, static_cast<off_t>(sizes_[current_])) != 0 && errno == EINTR) {
        }
      }
      return Fail(err);
    }
    record.remove_prefix(static_cast<size_t>(n));
  }
  // Grows only once the whole record is in, so that a later failure does not cut this record off.
  sizes_[current_] += whole;
  return Ok();
}

// Empties nothing: the files are open with O_APPEND, so new batches go behind whatever the other
// file still holds.
int WriteAheadLog::Switch() {
  int was = current_;
  current_ = 1 - current_;
  return was;
}

Status WriteAheadLog::Cut(int index) {
  while (::ftruncate(fds_[index], 0) != 0) {
    if (errno != EINTR) return Fail("cut " + FileName(index) + ": " + std::strerror(errno));
  }
  // With the old size kept, a later append failing midway would stretch the file back to that
  // length with zero bytes.
  sizes_[index] = 0;
  return Ok();
}

Status WriteAheadLog::CutAll() {
  VEYRA_TRY(Cut(0));
  return Cut(1);
}

}  // namespace veyra::module::history::store
