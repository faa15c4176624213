/*
 * Tests how bundles are written, copied and read back, down to the bytes of the gzip and tar
 * headers. Valid bundles come from testing::Bundle, while Archive builds ones with links, folders
 * or odd names through libarchive directly. The same content is read with and without limits to
 * show which rules bind uploads only and which bind the store's own bundles too. Requests go
 * through ToSources first, which turns them into the entries to write.
 */
#include "module/appdesigner/internal/storage/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <sstream>

#include "module/appdesigner/internal/storage/tests/pictures.h"
#include "platform/json/writer.h"

namespace veyra::module::appdesigner::storage {
namespace {

// The tar archive inside a gzip stream.
std::string Gunzip(const std::string& gz) {
  z_stream z{};
  // Adding 16 to the window size makes zlib expect a gzip header and trailer instead of its own
  // format.
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc;
  // Runs while inflate makes progress. Input that is cut short ends the loop with an error code,
  // and the check after it then fails the test.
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
  // An empty list is not the same as none: it still yields an entry for the resources, as the JSON
  // test below shows.
  r.Resources = std::vector<ResourceDescriptor>{};
  return r;
}

TEST(BundleTest, WritesGzipNineAroundUstarOfRegularFiles) {
  auto bundle = testing::Bundle({TextSource("res/7", "image"), TextSource("sample", "s")});
  ASSERT_TRUE(bundle) << bundle.error().Text();
  // Plain gzip header: deflate, no flags, time 0, best compression, operating system unknown.
  EXPECT_EQ(bundle->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));
  std::string tar = Gunzip(*bundle);
  // Two entries of one data block each, then the two zero blocks that end the archive.
  ASSERT_EQ(tar.size(), 6u * 512);
  // The name field starts the header; the zero after "res/7" shows that it ends there.
  EXPECT_EQ(tar.substr(0, 6), std::string("res/7\0", 6));
  EXPECT_EQ(tar.substr(100, 7), "000644 ");  // mode
  EXPECT_EQ(tar.substr(108, 7), "000000 ");  // uid
  EXPECT_EQ(tar[156], '0');                  // regular file
  EXPECT_EQ(tar.substr(257, 6), std::string("ustar\0", 6));
  EXPECT_EQ(tar[265], '\0');  // no user name
  // The first four blocks belong to the entries, so the end marker starts at 2048 and fills the
  // remaining 1024 bytes.
  EXPECT_EQ(tar.substr(4 * 512), std::string(1024, '\0'));
}

TEST(BundleTest, JsonEntriesAreCompactEscapedAndEndInALineFeed) {
  auto sources = ToSources(Request("{\n  \"pages\": [ \"<b>\" ],\n  \"a\": 1\n}"));
  ASSERT_TRUE(sources);
  auto bundle = testing::Bundle(*sources);
  ASSERT_TRUE(bundle);
  auto content = ReadBundle(*bundle);
  ASSERT_TRUE(content) << content.error().Text();
  // The whitespace is gone and the angle brackets are escaped, but "pages" still precedes "a": the
  // keys keep the order of the request and are not sorted.
  EXPECT_EQ(content->model, "{\"pages\":[\"\\u003cb\\u003e\"],\"a\":1}\n");
  ASSERT_TRUE(content->resources);
  EXPECT_TRUE(content->resources->empty());
  ASSERT_TRUE(content->descriptor);
  EXPECT_EQ((*content->descriptor)["release"].dump(),
            R"({"description":"","title":"","versionName":"first","versionNr":1})");

  // A model that is no JSON is refused while the sources are made, before a byte of the bundle is
  // written.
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
  // The tar header states the size ahead of the data. With 3 bytes of content, 5 promises too much
  // and 2 too little, and both must fail.
  liar.size = 5;
  EXPECT_FALSE(testing::Bundle({liar}));
  liar.size = 2;
  EXPECT_FALSE(testing::Bundle({liar}));
}

TEST(BundleTest, CopyReplacesNamedEntriesAndKeepsTheRestInOrder) {
  auto original = testing::Bundle({TextSource("bundle-descriptor.json", "{\"v\":1}\n"),
                                   TextSource("model.json", "{}\n"), TextSource("res/3", "pixels"),
                                   TextSource("sample", "s")});
  ASSERT_TRUE(original);
  std::istringstream input(*original);

  std::string copy;
  // The second replacement matches no entry, so it is dropped and not appended; the list of names
  // below proves it.
  Sources replacements = {TextSource("bundle-descriptor.json", "{\"v\":2}\n"),
                          TextSource("not-there.json", "ignored")};
  auto st = CopyTar(
      [&copy](std::string_view c) -> Status {
        copy.append(c);
        return Ok();
      },
      input, replacements);
  ASSERT_TRUE(st) << st.error().Text();
  auto content = ReadBundle(copy);
  ASSERT_TRUE(content) << content.error().Text();
  EXPECT_EQ(content->names,
            (std::vector<std::string>{"bundle-descriptor.json", "model.json", "res/3", "sample"}));
  EXPECT_EQ(content->media.at("res/3"), "pixels");
  // The entry named "sample" is filed under "0", the same key the store uses for a sample.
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
  // A single call has to finish the stream, which works because 600 equal letters shrink far below
  // the 1024 bytes of room.
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer to the bytes that were written; zeros left at the end would make a different
  // input.
  gz.resize(gz.size() - z.avail_out);
  deflateEnd(&z);
  EXPECT_FALSE(ReadBundle(gz));
}

// One entry of a hand-made archive: a regular file unless `type` says otherwise.
struct Entry {
  // The defaults let a case name only path and content for a regular file, and add type and link
  // where it needs them.
  Entry(std::string n, std::string d, unsigned t = AE_IFREG, std::string l = {})
      : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)) {}
  std::string name;
  std::string data;
  unsigned type;
  std::string link;  // the target of a symbolic or hard link
};

// A gzip tar archive of exactly these entries, whatever they are.
std::string Archive(const std::vector<Entry>& entries) {
  // Collects the archive as libarchive passes it to the write callback, which returns the size to
  // say that it took everything.
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_ustar(a);
  archive_write_add_filter_gzip(a);
  archive_write_open2(
      a, &out, nullptr,
      [](struct archive*, void* ctx, const void* data, size_t size) -> la_ssize_t {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
      },
      nullptr, nullptr);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    // The size goes into the header, so it must be set before archive_write_header.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    // In libarchive a hard link is a regular entry with a link target, not a file type of its own,
    // hence the test on both.
    if (e.type == AE_IFREG && !e.link.empty()) archive_entry_set_hardlink(entry, e.link.c_str());
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name;
    archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and of the gzip stream, so out is complete only after
  // this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

TEST(BundleTest, LimitsRefuseWhatABundleFromOutsideMayNotHold) {
  // Small enough to hit each limit with short texts: 10 bytes in an entry pass and 11 fail, three
  // entries of 9 bytes make 27 and exceed 25, and a fourth entry exceeds 3.
  const Limits small{.entry = 10, .total = 25, .entries = 3};
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"plain files", {{"bundle-descriptor.json", "{}"}, {"res/1", "0123456789"}}, true},
      {"an empty file", {{"model.json", ""}}, true},
      {"a parent", {{"../x", "x"}}, false},
      {"an inner parent", {{"res/../../x", "x"}}, false},
      {"an absolute name", {{"/tmp/x", "x"}}, false},
      {"a symbolic link", {{"res/1", "", AE_IFLNK, "/etc/passwd"}}, false},
      {"a hard link", {{"a", "x"}, {"res/1", "", AE_IFREG, "a"}}, false},
      {"a folder", {{"res/", "", AE_IFDIR}}, false},
      {"a device", {{"dev", "", AE_IFCHR}}, false},
      {"a large entry", {{"res/1", "01234567890"}}, false},
      {"large entries together",
       {{"a", "123456789"}, {"b", "123456789"}, {"c", "123456789"}},
       false},
      {"many entries", {{"a", "1"}, {"b", "1"}, {"c", "1"}, {"d", "1"}}, false},
  };
  for (const auto& c : cases) {
    const std::string bundle = Archive(c.entries);
    // Reading uses up a stream, so the read and the copy each get their own.
    std::istringstream read_input(bundle), copy_input(bundle);
    auto content = ReadBundle(read_input, &small, true);
    // Copying must refuse the same bundles as reading does, even though this sink throws the
    // output away.
    auto copied = CopyTar([](std::string_view) { return Ok(); }, copy_input, {}, &small);
    EXPECT_EQ(content.has_value(), c.ok) << c.what;
    EXPECT_EQ(copied.has_value(), c.ok) << c.what;
    // An accepted bundle has no error to look at.
    if (c.ok) continue;
    EXPECT_TRUE(content.error().Is(kErrPayloadInvalid)) << c.what;
    EXPECT_TRUE(copied.error().Is(kErrPayloadInvalid)) << c.what;
  }
  // Bundles of the store itself are read without them.
  auto own = ReadBundle(Archive({{"res/", "", AE_IFDIR}, {"../x", "x"}}));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->media.at("../x"), "x");
}

// The JSON entries and the model of a bundle from outside hold what they may: the model up to the
// REST API's limit, the resource list values in proportion to the entries beside it, and unique
// resource ids (also in the store's own bundles).
TEST(BundleTest, EntriesAreHeldToWhatTheyMayHold) {
  // Builds a list of 2001 empty objects, far more values than a bundle with a single entry may
  // bring.
  std::string many = "[";
  for (int i = 0; i < 2000; ++i) many += "{},";
  many += "{}]";
  const std::string two = R"([{"id":"1","title":"a"},{"id":"2","title":"b"}])";
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    bool ok;
  };
  // The model at the limit consists of spaces only and still passes, so reading checks its length
  // but does not parse it. The list past the limit is kModelLimit + 2 bytes long with its
  // brackets.
  const std::vector<Case> cases = {
      {"a list and its images", {{"resource-descriptors.json", two}, {"res/1", "x"}}, true},
      {"a model at the limit", {{"model.json", std::string(kModelLimit, ' ')}}, true},
      {"a model past the limit", {{"model.json", std::string(kModelLimit + 1, ' ')}}, false},
      {"a list past the limit",
       {{"resource-descriptors.json", "[" + std::string(kModelLimit, ' ') + "]"}},
       false},
      {"a list of more values than its bundle's entries",
       {{"resource-descriptors.json", many}},
       false},
      {"duplicate ids",
       {{"resource-descriptors.json", R"([{"id":"1"},{"id":"1"}])"}, {"res/1", "x"}},
       false},
  };
  for (const auto& c : cases) {
    std::istringstream input(Archive(c.entries));
    auto content = ReadBundle(input, &kUploadLimits, false);
    EXPECT_EQ(content.has_value(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_TRUE(content.error().Is(kErrPayloadInvalid)) << c.what;
    }
  }
  // Duplicate ids are refused even without limits, whereas the long list is then accepted, as the
  // last line shows.
  auto own = ReadBundle(Archive({{"resource-descriptors.json", R"([{"id":"1"},{"id":"1"}])"}}));
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().Is(kErrPayloadInvalid));
  EXPECT_TRUE(ReadBundle(Archive({{"resource-descriptors.json", many}})));
}

TEST(BundleTest, TemplateEntriesAndReadingWithoutMedia) {
  TemplateBundleRequest request;
  request.Bundle.Name = "tpl";
  request.Model = "{ }";
  auto sources = ToSources(request);
  ASSERT_TRUE(sources);
  // Media are not part of what ToSources returns; they are added behind the JSON entries, as
  // further sources.
  Sources all = *sources;
  all.push_back(TextSource("res/4", "image"));
  all.push_back(TextSource("sample", "s"));
  auto bundle = testing::Bundle(all);
  ASSERT_TRUE(bundle);
  std::istringstream input(*bundle);
  // The last argument leaves out the media. The names still list all four entries, so a caller can
  // see which images a bundle has without holding them in memory.
  auto content = ReadBundle(input, &kUploadLimits, false);
  ASSERT_TRUE(content) << content.error().Text();
  // Fields the request did not set still appear, with empty or false values, so the text shows the
  // full shape of a template descriptor.
  EXPECT_EQ(json::Write(*content->descriptor),
            R"({"description":"","descriptorFormat":"Template","name":"tpl","title":"",)"
            R"("usedMediaResources":[],"valid":false})");
  EXPECT_EQ(content->model, "{}\n");
  // The request had no resource list, so no entry was written for it, and the reader reports none
  // instead of an empty one.
  EXPECT_FALSE(content->resources);
  EXPECT_TRUE(content->media.empty());
  EXPECT_EQ(content->names.size(), 4u);
}

}  // namespace
}  // namespace veyra::module::appdesigner::storage
