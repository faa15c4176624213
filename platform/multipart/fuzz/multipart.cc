// Reads any bytes as a "multipart/form-data" body under a small memory budget (so that files also
// go to disk) and a body limit, and reads back every file it kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/multipart/form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veyra;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  multipart::Options options;
  options.max_memory = 64;
  options.limit = 1 << 16;
  auto form = multipart::ParseForm("multipart/form-data; boundary=XyZ",
                                   multipart::BytesSource(body), options);
  if (!form) return 0;
  for (const auto& [name, files] : form->files) {
    for (const auto& file : files) {
      auto content = file.Read(file.Size() + 1);
      if (!content || content->size() != file.Size()) std::abort();
    }
  }
  return 0;
}
