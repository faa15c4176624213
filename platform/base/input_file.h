// A file opened for reading as a stream. The standard library's file streams open their files
// without close-on-exec; this one is opened with it, like every descriptor of the server.
#pragma once

#include <istream>
#include <memory>
#include <string>

namespace veyra {

// The file at `path`, or null with errno set.
std::unique_ptr<std::istream> OpenInputFile(const std::string& path);

// The file open as `fd`, which the stream takes over (and closes).
std::unique_ptr<std::istream> InputFileOf(int fd);

}  // namespace veyra
