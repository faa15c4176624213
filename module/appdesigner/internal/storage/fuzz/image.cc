// Sniffs any bytes as an uploaded image and, under every image type, decodes and resizes them
// as the thumbnails of uploads are made.
#include "module/appdesigner/internal/storage/image.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veyra::module::appdesigner::storage;
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  (void)SniffImage(content);
  for (std::string_view type : {"image/png", "image/jpeg", "image/gif", "image/bmp"}) {
    (void)ResizeImage(type, 8, content);
  }
  return 0;
}
