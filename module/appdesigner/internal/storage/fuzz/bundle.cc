// Reads any bytes as an uploaded bundle (gzip around tar) under the upload limits, with and
// without its media, and copies it with one entry replaced.
#include "module/appdesigner/internal/storage/bundle.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veyra::module::appdesigner::storage;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)ReadBundle(bytes);  // only crashes count
  {
    std::istringstream in(bytes);
    (void)ReadBundle(in, &kUploadLimits, false);  // only crashes count
  }
  {
    std::istringstream in(bytes);
    size_t written = 0;
    const Sink sink = [&written](std::string_view piece) {
      written += piece.size();
      return veyra::Ok();
    };
    (void)CopyTar(sink, in, {TextSource("model.json", "{}")},  // only crashes count
                  &kUploadLimits);
  }
  return 0;
}
