/*
 * Recognises an uploaded picture by its leading bytes and turns a picture into a square of a given
 * edge, encoded as BMP, GIF, PNG or JPEG. ReadImage pairs the bytes of an upload with the sniffed
 * type. ResizeImage checks the format name, the PNG chunk lengths and the announced dimensions
 * before it decodes to RGBA, then crops, scales and encodes. That order matters, because the
 * checks bound what the decoder reserves. The encoders hand their output to callbacks that append
 * it to a string.
 */
#include "module/appdesigner/internal/storage/image.h"

#include <gif_lib.h>
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace veyra::module::appdesigner::storage {
namespace {

// A string shorter than the prefix is no match: substr cuts to what is there, and the comparison
// then fails.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void Append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size);
}

// Whether every chunk of a PNG file lies within it. The decoder reserves room for a chunk's
// announced length before reading it, so a few bytes could make it reserve gigabytes.
bool PngChunksFit(std::string_view content) {
  constexpr size_t kSignature = 8, kFrame = 12;  // length, type and CRC around the data
  for (size_t at = kSignature; at + kFrame <= content.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(content.data() + at);
    const uint64_t length =
        uint64_t{p[0]} << 24 | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 8 | p[3];
    // The loop condition keeps this subtraction from wrapping. In a file of 60 bytes the first
    // chunk, at 8, may announce up to 60 - 8 - 12 = 40 bytes; 41 is refused.
    if (length > content.size() - at - kFrame) return false;
    if (content.substr(at + 4, 4) == "IEND") break;  // what follows is not read
    at += kFrame + length;
  }
  return true;
}

// giflib compares the returned count with the size it passed, so any other number would count as a
// write error.
int GifWrite(GifFileType* gif, const GifByteType* data, int size) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), size);
  return size;
}

Result<std::string> EncodeGif(const unsigned char* rgba, int edge) {
  const size_t n = static_cast<size_t>(edge) * edge;
  std::vector<GifByteType> r(n), g(n), b(n), indexed(n);
  for (size_t i = 0; i < n; ++i) {
    r[i] = rgba[4 * i];
    g[i] = rgba[4 * i + 1];
    b[i] = rgba[4 * i + 2];
  }
  int colours = 256;
  // GifMakeMapObject takes only a power of two as its count, so the palette stays at 256 entries
  // even when the quantizer lowers colours.
  std::vector<GifColorType> palette(256);
  if (GifQuantizeBuffer(edge, edge, &colours, r.data(), g.data(), b.data(), indexed.data(),
                        palette.data()) != GIF_OK) {
    return Fail("gif: cannot quantize the picture");
  }
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, GifWrite, &err);
  if (gif == nullptr) return Fail(std::string("gif: ") + GifErrorString(err));
  ColorMapObject* map = GifMakeMapObject(256, palette.data());
  bool ok = map != nullptr && EGifPutScreenDesc(gif, edge, edge, 8, 0, map) == GIF_OK &&
            EGifPutImageDesc(gif, 0, 0, edge, edge, false, nullptr) == GIF_OK;
  for (int y = 0; ok && y < edge; ++y) {
    ok = EGifPutLine(gif, indexed.data() + static_cast<size_t>(y) * edge, edge) == GIF_OK;
  }
  // Closing frees gif, so its error code has to be read first.
  int gif_err = gif->Error;
  if (map != nullptr) GifFreeMapObject(map);
  // Closing also writes the trailer, so a failure here fails the picture even though its lines
  // went out.
  if (EGifCloseFile(gif, &err) != GIF_OK) ok = false;
  if (!ok) return Fail(std::string("gif: ") + GifErrorString(gif_err ? gif_err : err));
  return out;
}

}  // namespace

std::string SniffImage(std::string_view content) {
  if (StartsWith(content, "BM")) return "image/bmp";
  if (StartsWith(content, "GIF87a") || StartsWith(content, "GIF89a")) return "image/gif";
  if (StartsWith(content, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (StartsWith(content, "\xff\xd8\xff")) return "image/jpeg";
  return {};
}

Result<Image> ReadImage(const FilePtr& file) {
  if (!file) return Fail(kErrPayloadInvalid);
  auto content = file->Read(kMaxImageSize);
  if (!content) return Fail(kErrUnreadable);
  if (content->empty() || content->size() > kMaxImageSize) return Fail(kErrPayloadInvalid);
  std::string type = SniffImage(*content);
  if (type.empty()) return Fail(kErrPayloadInvalid);
  return Image{std::move(*content), std::move(type)};
}

Result<std::string> ResizeImage(std::string_view mime_type, int edge, std::string_view content) {
  if (!StartsWith(mime_type, "image/")) return Fail(kErrUnreadable);
  std::string_view format = mime_type.substr(6);
  if (format != "bmp" && format != "gif" && format != "png" && format != "jpeg") {
    return Fail(kErrUnreadable);
  }
  // Goes by the content and not by mime_type, because the decoder too picks its format from the
  // bytes.
  if (SniffImage(content) == "image/png" && !PngChunksFit(content)) return Fail(kErrUnreadable);
  int w = 0, h = 0, channels = 0;
  // A small file may announce a huge picture: its size is checked before anything is decoded.
  if (!stbi_info_from_memory(reinterpret_cast<const unsigned char*>(content.data()),
                             static_cast<int>(content.size()), &w, &h, &channels) ||
      static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kMaxPixels) {
    return Fail(kErrUnreadable);
  }
  std::unique_ptr<unsigned char, void (*)(void*)> pixels(
      stbi_load_from_memory(reinterpret_cast<const unsigned char*>(content.data()),
                            static_cast<int>(content.size()), &w, &h, &channels, 4),
      stbi_image_free);
  if (!pixels || w <= 0 || h <= 0) return Fail(kErrUnreadable);

  // Centres the crop: 1000 x 500 gives side 500, x0 250 and y0 0. The pointer to the square is its
  // first pixel, while its rows stay w pixels apart.
  const int side = std::min(w, h);
  const int x0 = (w - side) / 2, y0 = (h - side) / 2;
  const unsigned char* square = pixels.get() + (static_cast<size_t>(y0) * w + x0) * 4;
  std::vector<unsigned char> out(static_cast<size_t>(edge) * edge * 4);
  // A square that already has the right size is copied without resampling, row by row because
  // source rows are w pixels long and target rows only edge.
  if (side == edge) {
    for (int y = 0; y < edge; ++y) {
      std::memcpy(out.data() + static_cast<size_t>(y) * edge * 4,
                  square + static_cast<size_t>(y) * w * 4, static_cast<size_t>(edge) * 4);
    }
  } else if (!stbir_resize_uint8_generic(
                 square, side, side, w * 4, out.data(), edge, edge, edge * 4, 4, 3, 0,
                 STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr)) {
    return Fail("image: cannot resize the picture");
  }

  std::string encoded;
  int ok = 1;
  if (format == "png") {
    ok = stbi_write_png_to_func(Append, &encoded, edge, edge, 4, out.data(), edge * 4);
  } else if (format == "bmp") {
    ok = stbi_write_bmp_to_func(Append, &encoded, edge, edge, 4, out.data());
  } else if (format == "jpeg") {
    ok = stbi_write_jpg_to_func(Append, &encoded, edge, edge, 4, out.data(), 95);
  } else {
    // Returns directly because EncodeGif reports its own errors and does not use the buffer above.
    return EncodeGif(out.data(), edge);
  }
  if (!ok) return Fail("image: cannot encode the picture");
  return encoded;
}

}  // namespace veyra::module::appdesigner::storage
