// Uploaded images: the type sniffed from the content, and the square that fills an edge of N
// pixels (thumbnails and samples), written in the format of the upload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "module/appdesigner/internal/records.h"

namespace veyra::module::appdesigner::storage {

inline constexpr uint64_t kMaxImageSize = 50'000'000;
// The largest picture that is decoded: 40 megapixels, 160 MB of pixels in memory.
inline constexpr uint64_t kMaxPixels = 40'000'000;

// One of "image/bmp", "image/gif", "image/png", "image/jpeg", or empty for anything else.
std::string SniffImage(std::string_view content);

struct Image {
  std::string content;
  std::string mime_type;
};

// The upload's bytes and sniffed type: "payload is invalid" without a file, when empty, larger
// than kMaxImageSize or of another type; "resource cannot be read" when it cannot be read.
Result<Image> ReadImage(const FilePtr& file);

// The largest centred square of the picture, resampled to `edge` x `edge` (Catmull-Rom), in the
// format that `mime_type` names: JPEG at quality 95, GIF with at most 256 colours, PNG, BMP.
Result<std::string> ResizeImage(std::string_view mime_type, int edge, std::string_view content);

}  // namespace veyra::module::appdesigner::storage
