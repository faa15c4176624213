/*
 * Checks the multipart form reader from the outside: each test builds a body as a string, parses
 * it through ParseForm or takes the boundary from a content type, and compares values, files and
 * error texts. Bodies come from Body and FilePart, and reach the parser either through BytesSource
 * or one byte at a time through Trickle. Both sources only view the string, so it must outlive the
 * parse. The fixture gives a test its own temporary directory, which lets the tests count the
 * files that a form leaves on disk.
 */
#include "platform/multipart/form.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>

namespace veyra::multipart {
namespace {

// The boundary here must match the "--XyZ" that Body writes, or no part would be found.
constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

// A body of parts given as (headers, content), with the boundary "XyZ".
std::string Body(const std::vector<std::pair<std::string, std::string>>& parts,
                 const std::string& nl = "\r\n") {
  // Text before the first boundary and after the last is not part of the form, so each body also
  // checks that it is skipped.
  std::string out = "preamble" + nl;
  for (const auto& [headers, content] : parts) {
    // The line end after the content belongs to the boundary that follows it, which is why the
    // tests can expect a file's size to equal the content's exactly.
    out += "--XyZ" + nl + headers + nl + nl + content + nl;
  }
  return out + "--XyZ--" + nl + "epilogue";
}

std::string FilePart(const std::string& name, const std::string& filename) {
  return "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename + "\"";
}

std::string Content(const FileHeader& f) {
  auto in = f.Open();
  EXPECT_TRUE(in) << in.error().Text();
  // The first dereference opens the result, the second the stream pointer; the empty braces make
  // the end-of-stream iterator.
  return std::string(std::istreambuf_iterator<char>(**in), {});
}

// A source that hands out the bytes one at a time, so that every boundary straddles two reads.
Source Trickle(std::string_view bytes) {
  // The captured view is the read position. The lambda is mutable so that it can shrink the view
  // by one byte a call, until an empty view reports the end with 0.
  return [bytes](std::span<char> buffer) mutable -> Result<size_t> {
    if (bytes.empty() || buffer.empty()) return size_t{0};
    buffer[0] = bytes.front();
    bytes.remove_prefix(1);
    return size_t{1};
  };
}

size_t FilesIn(const std::filesystem::path& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

class FormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test runs going on at once apart; a shared directory would upset the
    // counts taken by FilesIn.
    dir_ = std::filesystem::temp_directory_path() /
           ("form_test-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  Options Opts(uint64_t limit = 1 << 20, uint64_t max_memory = 1 << 20) const {
    // The empty field_limit leaves plain fields bounded by max_memory alone.
    return Options{.limit = limit, .max_memory = max_memory, .temp_dir = dir_, .field_limit = {}};
  }
  std::filesystem::path dir_;
};

TEST_F(FormTest, FieldsAndFilesWhateverTheReadSize) {
  // Content that holds line ends and what begins like a boundary.
  const std::string csv = "thing;type\r\n--XyZ-not\r\n--Xy\r\n\r\n--";
  // The line ends around headers and boundaries vary, while those inside the CSV stay "\r\n" and
  // must come back unchanged. In it, "--XyZ-not" has the whole boundary but goes on with neither a
  // line end nor "--", and "--Xy" stops short of it.
  for (const std::string nl : {"\r\n", "\n"}) {
    std::string body = Body({{"Content-Disposition: form-data; name=\"note\"", "hello"},
                             {FilePart("file", "things.csv") + nl + "Content-Type: text/csv", csv},
                             {"Content-Disposition: form-data; name=\"empty\"", ""},
                             {"Content-Disposition: form-data", "nameless, dropped"}},
                            nl);
    for (bool trickle : {false, true}) {
      auto form = ParseForm(kType, trickle ? Trickle(body) : BytesSource(body), Opts());
      ASSERT_TRUE(form) << form.error().Text();
      // An empty field is still kept, as one empty value, whereas the part without a name leaves
      // no entry.
      EXPECT_EQ(form->values, (std::map<std::string, std::vector<std::string>>{{"note", {"hello"}},
                                                                               {"empty", {""}}}));
      auto file = form->File("file");
      ASSERT_TRUE(file);
      EXPECT_EQ((*file)->Filename(), "things.csv");
      EXPECT_EQ((*file)->Headers().at("content-type"), "text/csv");
      EXPECT_EQ((*file)->Size(), csv.size());
      EXPECT_FALSE((*file)->OnDisk());
      EXPECT_EQ(Content(**file), csv);
    }
  }
}

TEST_F(FormTest, ContentTypes) {
  // The type matches in any case, and a semicolon within quotes does not end the parameter.
  EXPECT_EQ(*Boundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b;c\""), "a b;c");
  EXPECT_TRUE(Boundary("text/plain; boundary=x").error().SameAs(kErrNotMultipart));
  EXPECT_TRUE(Boundary("multipart/form-data").error().SameAs(kErrNoBoundary));
  EXPECT_TRUE(Boundary("multipart/form-data; boundary=").error().SameAs(kErrNoBoundary));
}

TEST_F(FormTest, MissingFile) {
  std::string body = Body({{"Content-Disposition: form-data; name=\"file\"", "a value"},
                           {FilePart("other", "x.csv"), "data"}});
  auto form = ParseForm(kType, BytesSource(body), Opts());
  ASSERT_TRUE(form);
  // A plain field called "file" exists, but File looks among uploaded files only.
  EXPECT_TRUE(form->File("file").error().SameAs(kErrMissingFile));
  EXPECT_EQ(form->File("file").error().Text(), "http: no such file");
  EXPECT_TRUE(form->File("other"));
}

TEST_F(FormTest, LargeFilesGoToTemporaryFilesRemovedWithTheForm) {
  std::string big(5000, 'x');
  // The replacement is as long as what it replaces, 7 bytes, so the content stays at 5000 here and
  // ends at 5006, beyond the 4096 kept in memory. An "x" follows the embedded boundary, so it must
  // not end the part.
  big.replace(100, 7, "\r\n--XyZ");
  big += "\r\n--Xy";
  std::string body = Body({{FilePart("small", "s"), "12345678"}, {FilePart("file", "b"), big}});
  {
    auto form = ParseForm(kType, Trickle(body), Opts(1 << 20, 4096));
    ASSERT_TRUE(form) << form.error().Text();
    auto file = form->File("file");
    ASSERT_TRUE(file);
    EXPECT_TRUE((*file)->OnDisk());
    EXPECT_EQ((*file)->Size(), big.size());
    EXPECT_EQ(Content(**file), big);
    EXPECT_FALSE((*form->File("small"))->OnDisk());
    EXPECT_EQ(FilesIn(dir_), 1u);
    Form moved = std::move(*form);
    // Moving the form hands over its temporary file, so the content must still be readable through
    // the new owner.
    EXPECT_EQ(Content(**moved.File("file")), big);
  }
  EXPECT_EQ(FilesIn(dir_), 0u);
  // A form that fails after a file went to disk leaves nothing behind.
  auto cut = ParseForm(kType, BytesSource(body), Opts(body.size() - 100, 4096));
  // Only 19 bytes follow the big content, so cutting 100 off the body stops 81 bytes before that
  // content ends. By then 4925 of its bytes have been read, more than the 4096 that fit in memory,
  // so a temporary file already existed.
  ASSERT_FALSE(cut);
  EXPECT_EQ(FilesIn(dir_), 0u);
}

TEST_F(FormTest, ReadGivesTheStartOfTheContentFromMemoryAndFromDisk) {
  const std::string small = "12345678";
  std::string big(5000, 'y');
  // A distinct last byte tells a read of 4999 bytes from one of all 5000.
  big[4999] = 'z';
  std::string body = Body({{FilePart("small", "s"), small}, {FilePart("big", "b"), big}});
  auto form = ParseForm(kType, BytesSource(body), Opts(1 << 20, 4096));
  ASSERT_TRUE(form) << form.error().Text();
  for (const auto& [name, content] : {std::pair{"small", small}, std::pair{"big", big}}) {
    const FileHeader& file = **form->File(name);
    EXPECT_EQ(file.OnDisk(), name == std::string("big"));
    // The largest value checks that a maximum far beyond the size gives just the content.
    for (uint64_t max : {uint64_t{0}, uint64_t{3}, uint64_t{content.size() - 1},
                         uint64_t{content.size()}, std::numeric_limits<uint64_t>::max()}) {
      auto got = file.Read(max);
      ASSERT_TRUE(got) << name << " " << max << ": " << got.error().Text();
      EXPECT_EQ(*got,
                content.substr(0, static_cast<size_t>(std::min<uint64_t>(max, content.size()))))
          << name << " " << max;
    }
  }
}

TEST_F(FormTest, Limit) {
  const std::string file_head = FilePart("file", "x.csv");
  const std::string body = Body({{file_head, std::string(1000, 'a')}});
  const size_t content_start = body.find("aaa");
  // The closing boundary is 7 bytes long: a limit of closing + 7 just admits it, and the epilogue
  // after it is not needed. One byte less leaves the end of the content undecided, so that case
  // fails as a cut inside content.
  const size_t closing = body.find("--XyZ--");
  struct Case {
    const char* name;
    uint64_t limit;
    const char* want;  // empty: parsed
  } cases[] = {
      {"the whole body", body.size(), ""},
      {"up to the last boundary", closing + 7, ""},
      {"inside the content", content_start + 500, "http: request body too large"},
      {"just before the last boundary ends", closing + 6, "http: request body too large"},
      {"inside the part headers", content_start - 20,
       "multipart: inside part headers: http: request body too large"},
  };
  for (const auto& c : cases) {
    auto form = ParseForm(kType, BytesSource(body), Opts(c.limit));
    if (std::strlen(c.want) == 0) {
      EXPECT_TRUE(form) << c.name << ": " << form.error().Text();
      continue;
    }
    ASSERT_FALSE(form) << c.name;
    EXPECT_EQ(form.error().Text(), c.want) << c.name;
    // Only a cut inside content is the plain failure a caller answers as too large.
    EXPECT_EQ(form.error().SameAs(kErrBodyTooLarge),
              std::string_view(c.want) == kErrBodyTooLarge.Text())
        << c.name;
  }
}

// What the kept parts cost besides their contents counts against `max_memory` too: a form of
// many empty parts is bounded as one of large contents is; parts without a name are dropped free.
TEST_F(FormTest, NamesAndHeadersOfKeptPartsCountAgainstMemory) {
  const std::string field = "Content-Disposition: form-data; name=\"f\"";
  // At 53 bytes a part this body is about 106000 bytes, well under the limit of 1 << 20, so only
  // the memory budget can refuse it.
  std::vector<std::pair<std::string, std::string>> empty_fields(2000, {field, ""});
  std::vector<std::pair<std::string, std::string>> nameless(2000, {"X-A: b", ""});
  std::vector<std::pair<std::string, std::string>> empty_files(2000, {FilePart("f", "a"), ""});
  struct Case {
    const char* name;
    std::string body;
    bool fits;
  } cases[] = {
      {"few empty fields", Body({{field, ""}, {field, ""}}), true},
      {"many empty fields", Body(empty_fields), false},
      {"many empty files", Body(empty_files), false},
      {"many parts without a name", Body(nameless), true},
  };
  for (const auto& c : cases) {
    // The budget of 65536 bytes leaves about 32 for each of 2000 parts. With empty contents,
    // refusal can come only from what is charged for names, headers and places in the form.
    auto form = ParseForm(kType, BytesSource(c.body), Opts(1 << 20, 64 << 10));
    EXPECT_EQ(static_cast<bool>(form), c.fits) << c.name;
    if (!c.fits) {
      EXPECT_EQ(form.error().Text(), "multipart: form fields too large") << c.name;
    }
  }
}

TEST_F(FormTest, EachPlainFieldIsBoundByItsNamesLimitFilesAreNot) {
  auto field = [](const std::string& name) {
    return "Content-Disposition: form-data; name=\"" + name + "\"";
  };
  Options opts = Opts();
  // "model" may hold 100 bytes and other names 10, so the cases sit exactly at a limit or one byte
  // past it.
  opts.field_limit = [](std::string_view name) -> uint64_t { return name == "model" ? 100 : 10; };
  struct Case {
    const char* name;
    std::string body;
    bool fits;
  } cases[] = {
      {"fields at their limits",
       Body({{field("title"), std::string(10, 'x')}, {field("model"), std::string(100, 'm')}}),
       true},
      {"a title past its limit", Body({{field("title"), std::string(11, 'x')}}), false},
      {"a model past its limit", Body({{field("model"), std::string(101, 'm')}}), false},
      {"a file larger than any field", Body({{FilePart("title", "a.png"), std::string(500, 'f')}}),
       true},
  };
  for (const auto& c : cases) {
    // Read a byte at a time too: the bound holds across the pieces of a part.
    for (bool trickle : {false, true}) {
      auto form = ParseForm(kType, trickle ? Trickle(c.body) : BytesSource(c.body), opts);
      EXPECT_EQ(static_cast<bool>(form), c.fits) << c.name;
      if (!c.fits) {
        EXPECT_EQ(form.error().Text(), "multipart: form field too large") << c.name;
      }
    }
  }
}

TEST_F(FormTest, MalformedBodies) {
  const std::string head = FilePart("file", "x.csv");
  const char* cases[] = {
      "",
      "no boundary at all\r\n",
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
      "--XyZ\r\nno colon\r\n\r\nx\r\n--XyZ--",
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n",
  };
  for (const char* body : cases) {
    auto form = ParseForm(kType, BytesSource(body), Opts());
    ASSERT_FALSE(form) << body;
    // Is is used rather than SameAs because the text differs with what is wrong in the body.
    EXPECT_TRUE(form.error().Is(kErrMalformed)) << body << ": " << form.error().Text();
  }
  // No parts at all is an empty form.
  auto empty = ParseForm(kType, BytesSource("--XyZ--\r\n"), Opts());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->values.empty() && empty->files.empty());
}

}  // namespace
}  // namespace veyra::multipart
