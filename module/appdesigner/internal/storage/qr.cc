/*
 * Draws a text as a QR code into a grey picture in memory and encodes that as PNG into a string.
 * The modules are scaled by a whole number, so they stay sharp, and the pixels left over become
 * extra margin.
 */
#include "module/appdesigner/internal/storage/qr.h"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <vector>

namespace veyra::module::appdesigner::storage {
namespace {

constexpr int kQuietZone = 4;

void PngWrite(png_structp png, png_bytep data, png_size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), size);
}

void PngFlush(png_structp) {}

}  // namespace

Result<std::string> QrPng(std::string_view text) {
  // Version 0 lets the library pick the smallest code that holds the text; null means it could not
  // make one.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_Q),
      QRcode_free);
  if (!code) return Fail("qrcode: content too long");
  const int modules = code->width + 2 * kQuietZone;
  const int scale = kQrEdge / modules;
  if (scale < 1) return Fail("qrcode: content too long");
  // A code of 21 modules needs 29 with its quiet zone, so scale is 256 / 29 = 8 and offset is (256
  // - 232) / 2 + 4 * 8 = 44.
  const int offset = (kQrEdge - modules * scale) / 2 + kQuietZone * scale;

  std::vector<png_byte> pixels(static_cast<size_t>(kQrEdge) * kQrEdge, 255);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // The lowest bit tells a dark module; the other bits describe its role.
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        png_byte* row = pixels.data() + static_cast<size_t>(offset + y * scale + dy) * kQrEdge;
        for (int dx = 0; dx < scale; ++dx) row[offset + x * scale + dx] = 0;
      }
    }
  }

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return Fail("png: cannot start the encoder");
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so the cleanup below also serves the calls that
  // follow.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return Fail("png: cannot encode the code");
  }
  png_set_write_fn(png, &out, PngWrite, PngFlush);
  png_set_IHDR(png, info, kQrEdge, kQrEdge, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < kQrEdge; ++y)
    png_write_row(png, pixels.data() + static_cast<size_t>(y) * kQrEdge);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace veyra::module::appdesigner::storage
