#include "module/appdesigner/internal/storage/bundle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

namespace veyra::module::appdesigner::storage {
namespace {

Result<std::string> Write(const Sources& sources) {
  std::string out;
  VEYRA_TRY(CreateTar(
      [&out](std::string_view chunk) -> Status {
        out.append(chunk);
        return Ok();
      },
      sources));
  return out;
}

// The tar archive inside a gzip stream.
std::string Gunzip(const std::string& gz) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

BundleRequest Request(std::string model) {
  BundleRequest r;
  r.Bundle.Type = "Release";
  r.Bundle.Url = "https://example.com";
  r.Bundle.App = AppDescriptor{"demo", "", "", 1, 2, 0, "id"};
  r.Bundle.Release = ReleaseDescriptor{1, "first", "", "", 0};
  r.Model = std::move(model);
  r.Resources = std::vector<ResourceDescriptor>{};
  return r;
}

TEST(BundleTest, WritesGzipNineAroundUstarOfRegularFiles) {
  auto bundle = Write({TextSource("res/7", "image"), TextSource("sample", "s")});
  ASSERT_TRUE(bundle) << bundle.error().Text();
  // Plain gzip header: deflate, no flags, time 0, best compression, operating system unknown.
  EXPECT_EQ(bundle->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));
  std::string tar = Gunzip(*bundle);
  // Two entries of one data block each, then the two zero blocks that end the archive.
  ASSERT_EQ(tar.size(), 6u * 512);
  EXPECT_EQ(tar.substr(0, 6), std::string("res/7\0", 6));
  EXPECT_EQ(tar.substr(100, 7), "000644 ");  // mode
  EXPECT_EQ(tar.substr(108, 7), "000000 ");  // uid
  EXPECT_EQ(tar[156], '0');                  // regular file
  EXPECT_EQ(tar.substr(257, 6), std::string("ustar\0", 6));
  EXPECT_EQ(tar[265], '\0');  // no user name
  EXPECT_EQ(tar.substr(4 * 512), std::string(1024, '\0'));
}

TEST(BundleTest, JsonEntriesAreCompactEscapedAndEndInALineFeed) {
  auto sources = ToSources(Request("{\n  \"pages\": [ \"<b>\" ],\n  \"a\": 1\n}"));
  ASSERT_TRUE(sources);
  auto bundle = Write(*sources);
  ASSERT_TRUE(bundle);
  auto content = ReadBundle(*bundle);
  ASSERT_TRUE(content) << content.error().Text();
  EXPECT_EQ(content->model, "{\"pages\":[\"\\u003cb\\u003e\"],\"a\":1}\n");
  ASSERT_TRUE(content->resources);
  EXPECT_TRUE(content->resources->empty());
  ASSERT_TRUE(content->descriptor);
  EXPECT_EQ((*content->descriptor)["release"].dump(),
            R"({"description":"","title":"","versionName":"first","versionNr":1})");

  auto bad = ToSources(Request("{not json"));
  EXPECT_FALSE(bad);
  // No model, no resource list: the descriptor alone.
  BundleRequest bare = Request("");
  bare.Resources.reset();
  auto only = ToSources(bare);
  ASSERT_TRUE(only);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ(only->front().name, "bundle-descriptor.json");
}

TEST(BundleTest, ASourceOfTheWrongSizeFailsTheWrite) {
  Source liar = TextSource("x", "abc");
  liar.size = 5;
  EXPECT_FALSE(Write({liar}));
  liar.size = 2;
  EXPECT_FALSE(Write({liar}));
}

TEST(BundleTest, CopyReplacesNamedEntriesAndKeepsTheRestInOrder) {
  auto original =
      Write({TextSource("bundle-descriptor.json", "{\"v\":1}\n"), TextSource("model.json", "{}\n"),
             TextSource("res/3", "pixels"), TextSource("sample", "s")});
  ASSERT_TRUE(original);
  char path[] = "/tmp/bundle-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, original->data(), original->size()),
            static_cast<ssize_t>(original->size()));
  ::close(fd);

  std::string copy;
  Sources replacements = {TextSource("bundle-descriptor.json", "{\"v\":2}\n"),
                          TextSource("not-there.json", "ignored")};
  auto st = CopyTar(
      [&copy](std::string_view c) -> Status {
        copy.append(c);
        return Ok();
      },
      path, replacements);
  ::unlink(path);
  ASSERT_TRUE(st) << st.error().Text();
  auto content = ReadBundle(copy);
  ASSERT_TRUE(content) << content.error().Text();
  EXPECT_EQ(content->names,
            (std::vector<std::string>{"bundle-descriptor.json", "model.json", "res/3", "sample"}));
  EXPECT_EQ(content->media.at("res/3"), "pixels");
  EXPECT_EQ(content->media.at("0"), "s");
  EXPECT_EQ(content->model, "{}\n");
  EXPECT_EQ((*content->descriptor)["v"], 2);
}

TEST(BundleTest, ReadingFailsOnWhatIsNoGzippedArchive) {
  EXPECT_FALSE(ReadBundle("not a bundle at all"));
  EXPECT_FALSE(ReadBundle(""));
  // A gzip stream of plain text is no archive.
  std::string text(600, 'x');
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string gz(1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(text.data());
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(gz.data());
  z.avail_out = static_cast<uInt>(gz.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  gz.resize(gz.size() - z.avail_out);
  deflateEnd(&z);
  EXPECT_FALSE(ReadBundle(gz));
}

}  // namespace
}  // namespace veyra::module::appdesigner::storage
