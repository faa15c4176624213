/*
 * Checks how a request body becomes a typed record in two stages: `Body::Read` picks a decoder by
 * content type and parses, then a `Bind...` function fills the record from the parsed body. The
 * two helpers build the raw bytes and the request, so that a test can state just its fields and
 * the outcome. Failures are checked at the stage where they arise: broken JSON fails in the read,
 * a bad number in the bind. The last test stands apart and checks the quoting of download names.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "module/appdesigner/internal/router/router.h"

namespace veyra::module::appdesigner::router {
namespace {

// With `in_file` the body comes as the server hands over a large form: in a file.
Result<Body> Read(const std::string& content_type, std::string body, bool in_file = false) {
  // The request starts with an empty body when a file is used, so the bytes can reach the parser
  // only through the attached file.
  http::Request req("POST", "/", in_file ? "" : body);
  if (in_file) {
    auto file = http::BodyFile::Create("");
    if (!file || !(*file)->Append(body)) return Fail("no body file");
    req.SetBodyFile(*file);
  }
  if (!content_type.empty()) req.Headers().set("Content-Type", content_type);
  return Body::Read(req, {});
}

// The first of a pair is the text after `form-data; `, so the caller writes `name="x"` with its
// quotes and adds `filename="y"` to make the part a file. The boundary is fixed as `b`; the
// content type passed along must name the same one.
std::string Multipart(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += "--b\r\nContent-Disposition: form-data; " + name + "\r\n\r\n" + value + "\r\n";
  }
  return out + "--b--\r\n";
}

TEST(BinderTest, FormsBindByFormKeysExactFirstThenWithoutCase) {
  // `NAME` comes before `name`, so taking the first match without regard to case would give
  // `upper`; `demo` proves that the exact key wins whatever the order. The empty version number
  // binds as 0, and the unknown key is ignored.
  auto body =
      Read("multipart/form-data; boundary=b", Multipart({{"name=\"NAME\"", "upper"},
                                                         {"name=\"name\"", "demo"},
                                                         {"name=\"CreationType\"", "Empty"},
                                                         {"name=\"model\"", "{}"},
                                                         {"name=\"modelSchemaVersion\"", ""},
                                                         {"name=\"unknown\"", "x"}}));
  ASSERT_TRUE(body) << body.error().Text();
  auto r = BindAppRequest(*body);
  ASSERT_TRUE(r);
  EXPECT_EQ(
      (std::tuple{r->App.Name, r->Type, r->Model, r->App.ModelVersion}),
      (std::tuple{std::string("demo"), std::string("Empty"), std::string("{}"), uint64_t{0}}));

  auto form = Read("application/x-www-form-urlencoded", "name=a+b&modelSchemaVersion=7");
  ASSERT_TRUE(form);
  auto d = BindAppDescriptor(*form);
  EXPECT_EQ((std::tuple{d->Name, d->ModelVersion}), (std::tuple{std::string("a b"), uint64_t{7}}));
  // Text that is no number fails the whole bind instead of leaving the version at 0.
  EXPECT_FALSE(
      BindAppDescriptor(*Read("application/x-www-form-urlencoded", "modelSchemaVersion=seven")));
  // The model record has no form keys.
  EXPECT_EQ(BindModel(*Read("application/x-www-form-urlencoded", "model=x"))->Model, "");
}

TEST(BinderTest, FilePartsBindByTheirFileKey) {
  for (bool in_file : {false, true}) {
    SCOPED_TRACE(in_file ? "body in a file" : "body in memory");
    // Two file parts share the name `media`; the bytes of the first must win, in memory and from a
    // file alike.
    auto body = Read("multipart/form-data; boundary=b",
                     Multipart({{"name=\"title\"", "Logo"},
                                {"name=\"media\"; filename=\"x.png\"", "bytes"},
                                {"name=\"media\"; filename=\"y.png\"", "second"}}),
                     in_file);
    ASSERT_TRUE(body);
    auto r = BindResourceRequest(*body);
    ASSERT_TRUE(r && r->File);
    EXPECT_EQ(r->Title, "Logo");
    EXPECT_EQ(*r->File->Read(100), "bytes");
  }
  // A missing file part does not fail the bind: the request comes back with a null `File`, which a
  // caller has to test.
  EXPECT_FALSE(BindResourceRequest(
                   *Read("multipart/form-data; boundary=b", Multipart({{"name=\"title\"", "t"}})))
                   ->File);
}

TEST(BinderTest, FilePartsBeyondTheMemoryBudgetLiveInTemporaryFilesWhileReferenced) {
  namespace fs = std::filesystem;
  // The process id in the name keeps parallel runs out of each other's folder, which matters
  // because the test counts the files in it.
  fs::path dir = fs::temp_directory_path() / ("binder-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto files_in_dir = [&] { return std::distance(fs::directory_iterator(dir), {}); };
  std::string big(1000, 'b');
  big.back() = 'e';
  std::string body = Multipart(
      {{"name=\"small\"; filename=\"s.png\"", "small"}, {"name=\"big\"; filename=\"b.png\"", big}});
  http::Request req("POST", "/", body);
  req.Headers().set("Content-Type", "multipart/form-data; boundary=b");
  FilePtr kept;
  {
    auto read = Body::Read(req, {.max_memory = 600, .temp_dir = dir, .field_limit = {}});
    ASSERT_TRUE(read) << read.error().Text();
    // With a budget of 600 bytes, the 5 of `small` stay in memory and the 1000 of `big` do not
    // fit, hence exactly one file.
    EXPECT_EQ(files_in_dir(), 1);
    FilePtr small = read->File("small");
    kept = read->File("big");
    ASSERT_TRUE(small && kept);
    // `Read` gives one byte beyond its limit, so that a caller sees a larger upload.
    EXPECT_EQ((std::tuple{*small->Read(100), *small->Read(2), small->Size()}),
              (std::tuple{std::string("small"), std::string("sma"), uint64_t{5}}));
    EXPECT_EQ((std::tuple{kept->Filename(), kept->Size(), *kept->Read(5000), *kept->Read(9)}),
              (std::tuple{std::string("b.png"), uint64_t{1000}, big, big.substr(0, 10)}));
  }
  // The file outlives the body that read it, and its temporary file goes with it.
  EXPECT_EQ(*kept->Read(5000), big);
  // The body is gone and `kept` holds the last reference, so dropping it must delete the file.
  EXPECT_EQ(files_in_dir(), 1);
  kept.reset();
  EXPECT_EQ(files_in_dir(), 0);
  fs::remove_all(dir);
}

TEST(BinderTest, TheContentTypeChoosesTheDecoder) {
  auto json = Read("application/json; charset=utf-8",
                   R"({"releaseType":"Dev","VERSIONNAME":"v","unknown":[]})");
  ASSERT_TRUE(json);
  auto r = BindReleaseRequest(*json);
  EXPECT_EQ((std::tuple{r->Type, r->VersionName}),
            (std::tuple{std::string("Dev"), std::string("v")}));
  // Malformed JSON is refused by the read itself, before a binder is called.
  EXPECT_FALSE(Read("application/json", "{broken"));
  EXPECT_TRUE(Read("text/plain", "x").error().Is(kErrUnsupportedMediaType));
  EXPECT_FALSE(Read("multipart/form-data", "--b--"));
  // Without a body nothing is bound, whatever the type says.
  auto none = Read("text/plain", "");
  ASSERT_TRUE(none);
  EXPECT_EQ(BindAppRequest(*none)->App.Name, "");
}

TEST(BinderTest, TemplateRequestsBindFormsOnCreationAndJsonOnUpdate) {
  auto form = Read("multipart/form-data; boundary=b",
                   Multipart({{"name=\"name\"", "imported"},
                              {"name=\"creationType\"", "FromFile"},
                              {"name=\"sourceAppName\"", "demo"},
                              {"name=\"appModel\"", "{}"},
                              {"name=\"bundle\"; filename=\"t.ovtpl\"", "gz"}}));
  ASSERT_TRUE(form);
  auto r = BindTemplateRequest(*form);
  ASSERT_TRUE(r && r->TemplateBundle);
  EXPECT_EQ((std::tuple{r->Template.Name, r->Type, r->AppName, r->AppModel}),
            (std::tuple{std::string("imported"), std::string("FromFile"), std::string("demo"),
                        std::string("{}")}));
  EXPECT_EQ(*r->TemplateBundle->Read(10), "gz");

  // The same form that creation accepted is refused for an update.
  EXPECT_FALSE(BindTemplateUpdate(*form));
  auto json = BindTemplateUpdate(*Read("application/json", R"({"title":"New"})"));
  ASSERT_TRUE(json);
  EXPECT_EQ((std::tuple{json->Template.Name, json->Template.Title, json->Template.Description}),
            (std::tuple{std::string(), std::string("New"), std::string()}));
  EXPECT_EQ(BindTemplateUpdate(*Read("", ""))->Template.Title, "");
}

TEST(BinderTest, DownloadNamesAreQuoted) {
  // Tab and newline take their letter escapes, the byte 01 a hex one. The two bytes c3 a9 are
  // valid UTF-8 and pass unchanged, whereas the lone e9 is not and becomes a backslash followed by
  // `xe9`.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"demoTpl.ovtpl", R"("demoTpl.ovtpl")"},
           {"a\"b\\c", R"("a\"b\\c")"},
           {"tab\tnl\n\x01", R"("tab\tnl\n\x01")"},
           {"\xc3\xa9t\xe9", "\"\xc3\xa9t\\xe9\""},
       }) {
    EXPECT_EQ(QuoteFileName(in), want) << in;
  }
}

}  // namespace
}  // namespace veyra::module::appdesigner::router
