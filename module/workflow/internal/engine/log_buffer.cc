#include "module/workflow/internal/engine/log_buffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace veyra::module::workflow::engine {

LogBuffer::LogBuffer(size_t max_size) : data_(max_size), max_size_(max_size) {}

size_t LogBuffer::Write(std::string_view bytes) {
  std::unique_lock lock(m_);
  if (max_size_ == 0) return bytes.size();
  // Only the last max_size_ bytes of a long write can remain; they land where byte-by-byte
  // writing would have put them.
  std::string_view rest = bytes;
  if (rest.size() > max_size_) {
    size_t skipped = rest.size() - max_size_;
    current_pos_ = (current_pos_ + skipped) % max_size_;
    length_ = max_size_;
    rest.remove_prefix(skipped);
  }
  while (!rest.empty()) {
    size_t n = std::min(rest.size(), max_size_ - current_pos_);
    std::memcpy(data_.data() + current_pos_, rest.data(), n);
    current_pos_ += n;
    length_ = std::max(length_, current_pos_);
    if (current_pos_ == max_size_) current_pos_ = 0;
    rest.remove_prefix(n);
  }
  return bytes.size();
}

std::string LogBuffer::Copy() const {
  std::shared_lock lock(m_);
  std::string out;
  out.reserve(length_);
  if (length_ == max_size_) out.append(data_.data() + current_pos_, max_size_ - current_pos_);
  out.append(data_.data(), length_ == max_size_ ? current_pos_ : length_);
  return out;
}

}  // namespace veyra::module::workflow::engine
