// A fixed-size ring of the latest bytes written to it: a script's output.
#pragma once

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::module::workflow::engine {

class LogBuffer {
 public:
  // The ring's room is taken at once; writes never allocate.
  explicit LogBuffer(size_t max_size);

  // Stores every byte; of a write longer than the ring only its last bytes remain.
  size_t Write(std::string_view bytes);
  // The content, oldest byte first.
  std::string Copy() const;

 private:
  mutable std::shared_mutex m_;
  std::vector<char> data_;
  size_t length_ = 0;
  size_t current_pos_ = 0;
  size_t max_size_;
};

}  // namespace veyra::module::workflow::engine
