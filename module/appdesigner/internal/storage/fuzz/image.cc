// Sniffs any bytes as an uploaded image, then decodes and resizes them as the thumbnails of
// uploads are made, written in the format the first byte picks.
#include "module/appdesigner/internal/storage/image.h"

#include <stb/stb_image.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veyra::module::appdesigner::storage;
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  (void)SniffImage(content);  // only crashes count
  // A few bytes may announce a picture of up to kMaxPixels, which is decoded in full: that is
  // allowed but slow, so the fuzzer sticks to pictures of at most a megapixel.
  int w = 0, h = 0, channels = 0;
  if (size == 0 || !stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &channels) ||
      static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > 1'000'000) {
    return 0;
  }
  constexpr std::string_view kTypes[] = {"image/png", "image/jpeg", "image/gif", "image/bmp"};
  (void)ResizeImage(kTypes[data[0] % 4], 8, content);  // only crashes count
  return 0;
}
