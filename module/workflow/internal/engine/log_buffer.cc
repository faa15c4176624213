/*
 * Write fills the string, then overwrites it in place under the exclusive lock; Copy unrolls it
 * under the shared one, so readers never see half a write.
 */
#include "module/workflow/internal/engine/log_buffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace veyra::module::workflow::engine {

LogBuffer::LogBuffer(size_t max_size) : max_size_(max_size) {}

size_t LogBuffer::Write(std::string_view bytes) {
  std::unique_lock lock(m_);
  if (max_size_ == 0) return bytes.size();
  std::string_view rest = bytes;
  if (rest.size() >= max_size_) {
    // Only its last max_size_ bytes remain.
    data_.assign(rest.substr(rest.size() - max_size_));
    current_pos_ = 0;
    return bytes.size();
  }
  if (data_.size() < max_size_) {
    const size_t n = std::min(rest.size(), max_size_ - data_.size());
    // Doubling, capped at max_size_, spares small writes a reallocation each.
    if (data_.size() + n > data_.capacity()) {
      data_.reserve(std::min(max_size_, std::max(2 * data_.capacity(), data_.size() + n)));
    }
    data_.append(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  // Bytes are left only once data_ is full. With max_size_ 8 and current_pos_ 6, five bytes go to
  // 6-7, then 0-2, leaving current_pos_ at 3.
  while (!rest.empty()) {
    const size_t n = std::min(rest.size(), max_size_ - current_pos_);
    std::memcpy(data_.data() + current_pos_, rest.data(), n);
    current_pos_ = (current_pos_ + n) % max_size_;
    rest.remove_prefix(n);
  }
  return bytes.size();
}

std::string LogBuffer::Copy() const {
  std::shared_lock lock(m_);
  std::string out;
  out.reserve(data_.size());
  // Until the ring is full current_pos_ is 0, and the second append adds nothing.
  out.append(data_, current_pos_, std::string::npos);
  out.append(data_, 0, current_pos_);
  return out;
}

}  // namespace veyra::module::workflow::engine
