// Pictures for the tests: three bands across the longer side (red, then green over the centred
// square, then blue), encoded in memory, and a decoder that gives their pixels back; uploads
// held in memory and bundles written into memory.
#pragma once

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "module/appdesigner/internal/records.h"
#include "module/appdesigner/internal/storage/bundle.h"

namespace veyra::module::appdesigner::storage::testing {

inline std::vector<unsigned char> Bands(int w, int h) {
  std::vector<unsigned char> p(static_cast<size_t>(w) * h * 4);
  const bool wide = w > h;
  const int side = wide ? h : w, len = wide ? w : h, lo = (len - side) / 2, hi = lo + side;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int t = wide ? x : y;
      unsigned char* px = &p[(static_cast<size_t>(y) * w + x) * 4];
      px[0] = t < lo ? 255 : 0;
      px[1] = t >= lo && t < hi ? 255 : 0;
      px[2] = t >= hi ? 255 : 0;
      px[3] = 255;
    }
  }
  return p;
}

inline void AppendTo(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size);
}

inline std::string Png(int w, int h) {
  std::string out;
  auto pixels = Bands(w, h);
  stbi_write_png_to_func(AppendTo, &out, w, h, 4, pixels.data(), w * 4);
  return out;
}

inline std::string Jpeg(int w, int h) {
  std::string out;
  auto pixels = Bands(w, h);
  stbi_write_jpg_to_func(AppendTo, &out, w, h, 4, pixels.data(), 90);
  return out;
}

struct Decoded {
  int w = 0, h = 0;
  std::vector<unsigned char> rgba;
  // The colour channel values of the pixel at (x, y).
  std::vector<int> At(int x, int y) const {
    const unsigned char* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
    return {p[0], p[1], p[2]};
  }
};

inline Decoded Decode(std::string_view data) {
  Decoded d;
  int channels = 0;
  unsigned char* p = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(data.data()),
                                           static_cast<int>(data.size()), &d.w, &d.h, &channels, 4);
  if (p != nullptr) {
    d.rgba.assign(p, p + static_cast<size_t>(d.w) * d.h * 4);
    stbi_image_free(p);
  }
  return d;
}

// An upload held in memory.
class Upload : public FileHeader {
 public:
  explicit Upload(std::string data, bool fails = false) : data_(std::move(data)), fails_(fails) {}
  const std::string& Filename() const override { return name_; }
  uint64_t Size() const override { return data_.size(); }
  Result<std::string> Read(uint64_t limit) const override {
    if (fails_) return Fail("read failed");
    return data_.substr(0, limit + 1);
  }
  Result<std::unique_ptr<std::istream>> Open() const override {
    if (fails_) return Fail("open failed");
    return std::unique_ptr<std::istream>(std::make_unique<std::istringstream>(data_));
  }

 private:
  std::string name_ = "upload";
  std::string data_;
  bool fails_;
};

inline FilePtr File(std::string data) { return std::make_shared<Upload>(std::move(data)); }

// A new bundle of exactly `sources`, in memory.
inline Result<std::string> Bundle(const Sources& sources) {
  std::string out;
  VEYRA_TRY(CreateTar(
      [&out](std::string_view chunk) -> Status {
        out.append(chunk);
        return Ok();
      },
      sources));
  return out;
}

}  // namespace veyra::module::appdesigner::storage::testing
