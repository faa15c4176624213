// A fixed-size ring of the latest bytes written to it: a script's output.
#pragma once

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace veyra::module::workflow::engine {

class LogBuffer {
 public:
  // The ring grows with what is written, up to `max_size` bytes: a script that writes little
  // holds little.
  explicit LogBuffer(size_t max_size);

  // Stores every byte; of a write longer than the ring only its last bytes remain.
  size_t Write(std::string_view bytes);
  // The content, oldest byte first.
  std::string Copy() const;

 private:
  mutable std::shared_mutex m_;
  // Oldest first until it holds `max_size_` bytes; then a ring whose oldest byte is at
  // `current_pos_`, where the next byte goes.
  std::string data_;
  size_t current_pos_ = 0;
  size_t max_size_;
};

}  // namespace veyra::module::workflow::engine
