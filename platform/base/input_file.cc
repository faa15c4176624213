/*
 * Wraps a descriptor in an input stream that owns it, using the GNU library's descriptor-backed
 * buffer.
 */
#include "platform/base/input_file.h"

#include <fcntl.h>

#include <ext/stdio_filebuf.h>

namespace veyra {
namespace {

class InputFile : public std::istream {
 public:
  // The base is constructed before buf_, so it starts without a buffer; rdbuf then attaches it and
  // clears the error state.
  explicit InputFile(int fd) : std::istream(nullptr), buf_(fd, std::ios::in | std::ios::binary) {
    rdbuf(&buf_);
  }

 private:
  __gnu_cxx::stdio_filebuf<char> buf_;  // owns the descriptor
};

}  // namespace

std::unique_ptr<std::istream> OpenInputFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return InputFileOf(fd);
}

std::unique_ptr<std::istream> InputFileOf(int fd) { return std::make_unique<InputFile>(fd); }

}  // namespace veyra
