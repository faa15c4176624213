/*
 * Checks how uploaded images are recognised, accepted and cropped to a square. The type is told
 * from the content, an upload has to pass checks for presence, size and type, and resizing cuts
 * out the centre and encodes it in the requested format. The pictures come from band generators
 * whose green centre makes a wrong crop show up as red or blue. Resized output goes back through
 * the sniffer and a decoder, so both its format and its pixels are checked on the encoded bytes.
 */
#include "module/appdesigner/internal/storage/image.h"

#include <gtest/gtest.h>

#include "module/appdesigner/internal/storage/tests/pictures.h"

namespace veyra::module::appdesigner::storage {
namespace {

using testing::Decode;
using testing::File;

TEST(ImageTest, SniffsTheFourTypesByContentAlone) {
  // An empty type means the content is not recognised. The four-byte case states its length
  // because a plain literal would end at its leading zero byte and test an empty string.
  struct Case {
    std::string content;
    std::string type;
  };
  for (const auto& c : std::vector<Case>{
           {"BM....", "image/bmp"},
           {"GIF87a..", "image/gif"},
           {"GIF89a..", "image/gif"},
           {std::string("\x89PNG\r\n\x1a\n..", 10), "image/png"},
           {"\xff\xd8\xff\xe0", "image/jpeg"},
           {"RIFF\0\0\0\0WEBPVP8 ", ""},
           {"<svg xmlns='http://www.w3.org/2000/svg'/>", ""},
           {"II*\0", ""},
           {std::string("\0\0\1\0", 4), ""},
           {"GIF88a", ""},
       }) {
    EXPECT_EQ(SniffImage(c.content), c.type) << c.content;
  }
}

TEST(ImageTest, UploadsAreCheckedForPresenceSizeAndType) {
  // The filler after the signature is no picture, yet the file is accepted, so ReadImage does not
  // decode. With 8 bytes of signature, kMaxImageSize - 8 bytes of filler meet the limit exactly;
  // one more is refused.
  const std::string png_head("\x89PNG\r\n\x1a\n", 8);
  struct Case {
    FilePtr file;
    const Error* err;  // null: accepted
  };
  const std::vector<Case> cases = {
      {nullptr, &kErrPayloadInvalid},
      {File(""), &kErrPayloadInvalid},
      {File("plain text"), &kErrPayloadInvalid},
      {File(png_head + std::string(kMaxImageSize - png_head.size(), 'x')), nullptr},
      {File(png_head + std::string(kMaxImageSize - png_head.size() + 1, 'x')), &kErrPayloadInvalid},
      {std::make_shared<testing::Upload>("BM", true), &kErrUnreadable},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto image = ReadImage(cases[i].file);
    if (cases[i].err == nullptr) {
      ASSERT_TRUE(image) << i;
      EXPECT_EQ(image->mime_type, "image/png");
      // The one accepted case sits exactly at the limit, so its full size must come back uncut.
      EXPECT_EQ(image->content.size(), kMaxImageSize);
    } else {
      ASSERT_FALSE(image) << i;
      EXPECT_TRUE(image.error().Is(*cases[i].err)) << i << ": " << image.error().Text();
    }
  }
}

TEST(ImageTest, FillsTheSquareFromTheCentreInTheUploadsFormat) {
  // A tall and a wide picture: only the green centre may show.
  for (const auto& [input, type] :
       std::vector<std::pair<std::string, std::string>>{{testing::Png(30, 60), "image/png"},
                                                        {testing::Jpeg(1000, 500), "image/jpeg"},
                                                        {testing::Png(30, 60), "image/gif"},
                                                        {testing::Png(30, 60), "image/bmp"}}) {
    // Png(30, 60) is green in rows 15 to 44 and Jpeg(1000, 500) in columns 250 to 749, so one is
    // enlarged and the other shrunk. The GIF and BMP cases are fed PNG bytes: the type names the
    // output format, not the input's.
    auto out = ResizeImage(type, 80, input);
    ASSERT_TRUE(out) << type << ": " << out.error().Text();
    EXPECT_EQ(SniffImage(*out), type);
    auto d = Decode(*out);
    ASSERT_EQ(std::make_pair(d.w, d.h), std::make_pair(80, 80)) << type;
    for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {40, 40}, {79, 79}, {0, 79}}) {
      auto px = d.At(x, y);
      // The margins of 40 leave room for lossy encoding and resampling. The corners lie beside the
      // cut, where a crop that is off shows red or blue first.
      EXPECT_LT(px[0], 40) << type << " " << x << "," << y;
      EXPECT_GT(px[1], 215) << type << " " << x << "," << y;
      EXPECT_LT(px[2], 40) << type << " " << x << "," << y;
    }
  }
}

TEST(ImageTest, APictureOfTheEdgeKeepsItsPixels) {
  // An 80 x 80 picture needs neither cropping nor scaling and PNG is lossless, so the pixels can
  // be compared exactly.
  std::string png = testing::Png(80, 80);
  // Bytes after the end chunk are not read, whatever they look like.
  auto out = ResizeImage("image/png", 80, png + std::string("\xff\xff\xff\xffIDATtrailing", 16));
  ASSERT_TRUE(out);
  EXPECT_EQ(Decode(*out).rgba, Decode(png).rgba);
}

TEST(ImageTest, UndecodableContentAndOtherFormatsCannotBeRead) {
  std::string garbage = std::string("\x89PNG\r\n\x1a\n", 8) + "garbage";
  // A PNG whose header announces 10,000 x 10,000 pixels.
  std::string huge = testing::Png(1, 1);
  // Width and height are big-endian 32-bit numbers after the 8-byte signature and the first
  // chunk's length and name, hence offset 16; 0x2710 is 10,000.
  huge.replace(16, 8, std::string("\0\0\x27\x10\0\0\x27\x10", 8));
  // A PNG whose data chunk announces 1 GiB (refused before the decoder reserves room for it).
  std::string overlong = testing::Png(4, 4);
  // A chunk's length stands in the four bytes before its name; 0x40000000 bytes are 1 GiB.
  overlong.replace(overlong.find("IDAT") - 4, 4, std::string("\x40\0\0\0", 4));
  // The WebP case carries a valid PNG, so it is the requested type that gets it refused.
  for (const auto& [type, content] :
       std::vector<std::pair<std::string, std::string>>{{"image/png", garbage},
                                                        {"image/png", huge},
                                                        {"image/png", overlong},
                                                        {"image/webp", testing::Png(4, 4)},
                                                        {"text/plain", "x"}}) {
    auto out = ResizeImage(type, 80, content);
    ASSERT_FALSE(out) << type;
    EXPECT_TRUE(out.error().Is(kErrUnreadable)) << type;
  }
}

}  // namespace
}  // namespace veyra::module::appdesigner::storage
