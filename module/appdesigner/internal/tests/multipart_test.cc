/*
 * Checks the reading of multipart/form-data: first the boundary out of a content type, then the
 * body split at that boundary into values and files. Bodies are put together in memory with a
 * fixed boundary and parsed directly, without any HTTP request. The tests also cover where file
 * content lives: small parts stay in memory, while larger ones go to temporary files that last as
 * long as the parsed form.
 */
#include "module/appdesigner/internal/multipart.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace veyra::module::appdesigner::multipart {
namespace {

namespace fs = std::filesystem;

// Joins header block and content of each part with a blank line. The line break after the content
// belongs to the next delimiter, so an empty content still parses as "". The preamble before the
// first delimiter must be skipped by the parser.
std::string Body(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string out = "preamble\r\n";
  for (const auto& [head, content] : parts) {
    out += "--XyZ\r\n" + head + "\r\n\r\n" + content + "\r\n";
  }
  return out + "--XyZ--\r\n";
}

TEST(MultipartTest, ReadsTheBoundaryOfFormDataOnly) {
  EXPECT_EQ(*Boundary("multipart/form-data; boundary=abc"), "abc");
  // Inside quotes a space and a semicolon are part of the boundary, so the parameters cannot
  // simply be split at semicolons.
  EXPECT_EQ(*Boundary("Multipart/Form-Data; charset=x; boundary=\"a b;c\""), "a b;c");
  for (const char* bad : {"multipart/mixed; boundary=a", "multipart/form-data",
                          "multipart/form-data; boundary=", "application/json"}) {
    EXPECT_FALSE(Boundary(bad)) << bad;
  }
}

TEST(MultipartTest, ValuesAndFilesKeepTheirOrder) {
  // Holds a zero byte and the start of a delimiter, "\r\n--X", which must not end the part. The
  // explicit length keeps the zero byte.
  std::string binary("\0\r\n--X\xff", 7);
  auto form = Parse(Body({{"Content-Disposition: form-data; name=\"title\"", "Logo"},
                          {"content-disposition: form-data; name=\"title\"", "Second"},
                          {"Content-Disposition: form-data; name=\"media\"; filename=\"a.png\"\r\n"
                           "Content-Type: image/png",
                           binary},
                          {"Content-Disposition: form-data; name=\"empty\"", ""},
                          {"Content-Type: text/plain", "no name"}}),
                    "XyZ");
  ASSERT_TRUE(form) << form.error().Text();
  EXPECT_EQ(form->values.at("title"), (std::vector<std::string>{"Logo", "Second"}));
  EXPECT_EQ(form->values.at("empty"), std::vector<std::string>{""});
  ASSERT_EQ(form->files.at("media").size(), 1u);
  const auto& file = form->files.at("media").front();
  EXPECT_EQ(file->Filename(), "a.png");
  EXPECT_EQ(*file->Read(100), binary);
  EXPECT_EQ(*file->Read(3), binary.substr(0, 4));  // one byte beyond the limit shows it is larger
  // Three names: "title" and "empty" among the values, "media" among the files. The part without a
  // name is dropped without failing the form.
  EXPECT_EQ(form->values.size() + form->files.size(), 3u);
}

TEST(MultipartTest, PartsBeyondTheMemoryBudgetLiveInTemporaryFilesUntilDropped) {
  fs::path dir = fs::temp_directory_path() / ("multipart-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string big(1000, 'b');
  // With a budget of 100 bytes, the 5 bytes of "a" stay in memory and the 1000 of "b" go to the
  // one file counted below.
  auto form = Parse(Body({{"Content-Disposition: form-data; name=\"a\"; filename=\"a\"", "small"},
                          {"Content-Disposition: form-data; name=\"b\"; filename=\"b\"", big}}),
                    "XyZ", Options{.memory_limit = 100, .temp_dir = dir.string()});
  ASSERT_TRUE(form);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_EQ(*form->files.at("b").front()->Read(5000), big);
  EXPECT_EQ(form->files.at("b").front()->Size(), 1000u);
  // Overwriting the result destroys the form and the files it owns, which must delete the
  // temporary file.
  form = Fail("dropped");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 0);
  fs::remove_all(dir);
}

TEST(MultipartTest, MalformedBodiesFail) {
  // In turn: no delimiter, headers without their closing blank line, content without a closing
  // delimiter, and a delimiter followed by other text.
  for (const std::string& body :
       {std::string("no delimiter at all"), std::string("--XyZ\r\nContent-Disposition: x\r\n"),
        std::string("--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nunterminated"),
        std::string("--XyZgarbage")}) {
    EXPECT_FALSE(Parse(body, "XyZ")) << body;
  }
}

}  // namespace
}  // namespace veyra::module::appdesigner::multipart
