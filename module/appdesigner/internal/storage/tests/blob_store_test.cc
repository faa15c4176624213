/*
 * Tests the blob store against a real folder: images with thumbnails, samples, releases, templates
 * and imports. The tests either store through the public methods or plant files directly at the
 * keys, then check the result through the getters, ReadBundle and the file system. Many of them
 * also check what a refused or failed call leaves behind. App ids differ between the steps of a
 * test where leftovers of one step would disturb another.
 */
#include "module/appdesigner/internal/storage/blob_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "module/appdesigner/internal/storage/bundle.h"
#include "module/appdesigner/internal/storage/image.h"
#include "module/appdesigner/internal/storage/tests/pictures.h"
#include "platform/files/durable_file.h"

namespace veyra::module::appdesigner::storage {
namespace {

namespace fs = std::filesystem;
using testing::Decode;
using testing::File;

// Gives each test a store in a temporary folder of its own. The process id and the test's name are
// part of the folder name, so tests running side by side do not share files.
class BlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("blobstore-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left, since TearDown did not
    // run there.
    fs::remove_all(dir_);
    store_ = std::make_unique<BlobStore>(dir_.string(), Context::Background());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Spells out the layout on disk: "1/media/5" is image 5 of app 1, "5_" its thumbnail, "0" the
  // sample of the app, and "1/release/0" its dev release.
  fs::path Key(const std::string& rel) const { return dir_ / "appdesigner" / rel; }
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  // Goes around the store, so a test can use short texts such as "seven" where StoreImage would
  // demand a real picture.
  void WriteKey(const std::string& rel, const std::string& data) {
    fs::create_directories(Key(rel).parent_path());
    std::ofstream(Key(rel), std::ios::binary) << data;
  }

  // The ids decide which images the release must hold. The list is present even without ids, which
  // differs from a request that leaves Resources unset.
  BundleRequest Release(std::vector<std::string> ids) {
    BundleRequest r;
    r.Bundle.Type = "Release";
    r.Model = "{}";
    r.Resources = std::vector<ResourceDescriptor>{};
    for (auto& id : ids) r.Resources->push_back(ResourceDescriptor{id, "", "image/png", 1, 1, ""});
    return r;
  }

  fs::path dir_;
  std::unique_ptr<BlobStore> store_;
};

TEST_F(BlobStoreTest, MediaAreWrittenInTwoPhasesAndNeverOverwrittenUnlessAsked) {
  std::string png = testing::Png(30, 60);
  // StoreImage only prepares the files and reports type and length; Save puts them at their keys.
  auto store = store_->StoreImage(1, 5, File(png), false);
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_EQ(store->MimeType, "image/png");
  EXPECT_EQ(store->Length, png.size());
  EXPECT_FALSE(fs::exists(Key("1/media/5")));  // nothing before Save
  ASSERT_TRUE(store->Save());
  EXPECT_EQ(Mode(Key("1/media/5")), 0600u);
  EXPECT_EQ(*store_->GetImage(1, 5, false), png);
  auto thumb = Decode(*store_->GetImage(1, 5, true));
  // The 30 x 60 picture is cropped to its middle 30 x 30 and scaled up, so a thumbnail measures 80
  // x 80 whatever the shape of the upload.
  EXPECT_EQ(std::make_pair(thumb.w, thumb.h), std::make_pair(80, 80));

  auto again = store_->StoreImage(1, 5, File(testing::Jpeg(8, 8)), false);
  // The refusal comes from StoreImage itself, before any Save.
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrExistsInStorage));
  auto replace = store_->StoreImage(1, 5, File(testing::Jpeg(8, 8)), true);
  ASSERT_TRUE(replace);
  ASSERT_TRUE(replace->Save());
  EXPECT_EQ(SniffImage(*store_->GetImage(1, 5, false)), "image/jpeg");
  // The thumbnail is replaced along with the image and takes over its format, so no PNG thumbnail
  // stays beside a JPEG.
  EXPECT_EQ(SniffImage(*store_->GetImage(1, 5, true)), "image/jpeg");

  ASSERT_TRUE(store_->DeleteImage(1, 5));
  EXPECT_TRUE(store_->GetImage(1, 5, false).error().Is(kErrNotFound));
  EXPECT_TRUE(store_->DeleteImage(1, 5));  // already gone
}

TEST_F(BlobStoreTest, OnlyAMissingSampleIsNotYetAvailable) {
  auto missing = store_->GetSample(2);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrSampleNotFound));
  EXPECT_TRUE(fs::is_directory(Key("2/media")));  // the read made the folder
  // Unlike DeleteImage, deleting a sample that is not there is an error.
  EXPECT_TRUE(store_->DeleteSample(2).error().Is(kErrSampleNotFound));

  ASSERT_TRUE(store_->StoreSample(2, File(testing::Jpeg(1000, 500))));
  auto sample = Decode(*store_->GetSample(2));
  // A sample is a square of 400 pixels, here scaled down from the middle 500 x 500 of the picture.
  EXPECT_EQ(std::make_pair(sample.w, sample.h), std::make_pair(400, 400));
  // JPEG is lossy, so the pixel is held to a bound and not to an exact value.
  EXPECT_GT(sample.At(200, 200)[1], 215);

  // A key that cannot be read is a failure of its own, not a missing sample.
  fs::create_directories(Key("3/media/0"));
  // A folder stands at the sample's key, so the key exists but cannot be read as a file.
  auto broken = store_->GetSample(3);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().Is(kErrSampleNotFound));
}

TEST_F(BlobStoreTest, AFreshReleaseHoldsTheListedImagesAndTheSample) {
  WriteKey("4/media/7", "seven");
  WriteKey("4/media/7_", "thumb");
  WriteKey("4/media/0", "sample");
  ASSERT_TRUE(store_->StoreRelease(4, 1, Release({"7"}), false));
  EXPECT_EQ(Mode(Key("4/release/1")), 0600u);
  auto content = ReadBundle(*store_->GetRelease(4, 1));
  ASSERT_TRUE(content);
  // The thumbnail "7_" stays out of a release, and the sample comes back under the key "0".
  EXPECT_EQ(content->media,
            (std::map<std::string, std::string>{{"res/7", "seven"}, {"0", "sample"}}));

  // A missing image fails the write and leaves the earlier bundle as it was.
  std::string before = *store_->GetRelease(4, 1);
  auto failed = store_->StoreRelease(4, 1, Release({"7", "8"}), false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(kErrNotFound));
  EXPECT_EQ(*store_->GetRelease(4, 1), before);
  // The folder holds the old bundle alone; a temporary file left by the failed write would make
  // the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(Key("4/release")), fs::directory_iterator()), 1);
}

TEST_F(BlobStoreTest, ACopyOfTheDevReleaseNeedsOne) {
  auto none = store_->StoreRelease(5, 1, Release({}), true);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrNotFound));
  EXPECT_FALSE(fs::exists(Key("5/release/1")));

  WriteKey("5/media/0", "sample");
  // Number 0 is the dev release, the source that the copy below reads.
  ASSERT_TRUE(store_->StoreRelease(5, 0, Release({}), false));
  // The request carries neither model nor resources, so what the copy holds of them can only come
  // from release 0.
  BundleRequest copy;
  copy.Bundle.Type = "Release";
  ASSERT_TRUE(store_->StoreRelease(5, 1, copy, true));
  auto content = ReadBundle(*store_->GetRelease(5, 1));
  ASSERT_TRUE(content);
  // The line feed was added when release 0 was written, and the copy keeps the entry as it was.
  EXPECT_EQ(content->model, "{}\n");
  // The descriptor is the entry that the copy replaces with the one of its own request.
  EXPECT_EQ((*content->descriptor)["releaseType"], "Release");
  EXPECT_EQ(content->media.at("0"), "sample");
}

TEST_F(BlobStoreTest, DeletingAnAppRemovesItsFolder) {
  WriteKey("6/media/1", "x");
  WriteKey("6/release/0", "y");
  // The id 60 begins with 6, so a deletion that matched names by prefix would take this app too.
  WriteKey("60/media/1", "other app");
  ASSERT_TRUE(store_->DeleteApp(6));
  // Nothing of the app is left for a later owner of its id.
  EXPECT_FALSE(fs::exists(Key("6")));
  EXPECT_TRUE(fs::exists(Key("60/media/1")));
  // Deleting an app or a release that does not exist succeeds, so a repeated deletion does no
  // harm.
  EXPECT_TRUE(store_->DeleteApp(99));
  EXPECT_TRUE(store_->DeleteRelease(6, 3));
}

TEST_F(BlobStoreTest, ATemplateCarriesImagesThumbnailsAndSampleAndFeedsNewApps) {
  WriteKey("3/media/7", "image7");
  WriteKey("3/media/7_", "thumb7");
  WriteKey("3/media/0", "sample");
  TemplateBundleRequest request;
  request.Bundle.Name = "tpl";
  request.Model = "{}";
  request.Resources = std::vector<ResourceDescriptor>{{"7", "", "image/png", 6, 1, ""}};
  ASSERT_TRUE(store_->StoreTemplate(9, 3, request));
  EXPECT_EQ(Mode(Key("templates/9/9")), 0600u);
  auto stored = ReadBundle(*store_->GetTemplate(9));
  ASSERT_TRUE(stored);
  // A template takes the thumbnails along, which a release leaves out, so new apps need not
  // compute them again.
  EXPECT_EQ(stored->media, (std::map<std::string, std::string>{
                               {"res/7", "image7"}, {"res/7_", "thumb7"}, {"0", "sample"}}));

  // The media go to the new ids only; what names no pair stays out.
  auto content = store_->ExtractFromTemplate(9);
  ASSERT_TRUE(content);
  EXPECT_TRUE(content->media.empty());
  EXPECT_EQ(content->resources->front().ID, "7");
  // Each pair goes from the template's id to the app's new id. Resource 7 becomes 12 with
  // thumbnail 12_, while 8 is not in the template, so no file 13 appears. The sample comes along
  // without being named.
  ASSERT_TRUE(store_->AddResourcesFromTemplate(4, 9, {{7, 12}, {8, 13}}));
  std::vector<std::string> keys;
  for (const auto& f : fs::directory_iterator(Key("4/media"))) {
    keys.push_back(f.path().filename().string());
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "12", "12_"}));
  EXPECT_EQ(*store_->GetImage(4, 12, true), "thumb7");
  EXPECT_EQ(*store_->GetSample(4), "sample");
  // One template resource becomes one resource of the app: a second new id for it is refused
  // before anything is written.
  EXPECT_TRUE(
      store_->AddResourcesFromTemplate(5, 9, {{7, 14}, {7, 15}}).error().Is(kErrPayloadInvalid));
  EXPECT_FALSE(fs::exists(Key("5/media/14")));

  // A missing image or thumbnail fails the template and leaves no file.
  request.Resources->push_back({"8", "", "image/png", 1, 1, ""});
  EXPECT_TRUE(store_->StoreTemplate(10, 3, request).error().Is(kErrMediaNotFound));
  // Now the image is there but its thumbnail "8_" is not, which fails the template with a
  // different error than a missing image.
  WriteKey("3/media/8", "image8");
  auto no_thumbnail = store_->StoreTemplate(10, 3, request);
  ASSERT_FALSE(no_thumbnail);
  EXPECT_FALSE(no_thumbnail.error().Is(kErrMediaNotFound));
  // Neither failed attempt left a template behind, so both ways of reading it report it as not
  // found.
  EXPECT_TRUE(store_->GetTemplate(10).error().Is(kErrNotFound));
  EXPECT_TRUE(store_->ExtractFromTemplate(10).error().Is(kErrNotFound));

  ASSERT_TRUE(store_->DeleteTemplate(9));
  EXPECT_TRUE(store_->GetTemplate(9).error().Is(kErrNotFound));
  EXPECT_TRUE(store_->DeleteTemplate(9));
}

TEST_F(BlobStoreTest, AnImportReplacesTheDescriptorAndKeepsTheRest) {
  auto upload = [](const Sources& sources) { return File(*testing::Bundle(sources)); };
  FilePtr good = upload({TextSource("bundle-descriptor.json", "{\"name\":\"old\"}"),
                         TextSource("model.json", "{\"a\":1}"), TextSource("res/5", "img")});
  auto read = store_->ExtractFromBundle(good);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ((*read->descriptor)["name"], "old");
  // Reading returns the model exactly as uploaded, without the line feed that the store adds to
  // the JSON it writes.
  EXPECT_EQ(read->model, "{\"a\":1}");

  TemplateBundleRequest request;
  request.Bundle.Name = "new";
  request.Model = "{\"b\":2}";
  // The request also has a model, so model.json is replaced along with the descriptor; res/5
  // passes through, and the order of the entries stays.
  ASSERT_TRUE(store_->ImportTemplate(2, good, request));
  auto stored = ReadBundle(*store_->GetTemplate(2));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->names,
            (std::vector<std::string>{"bundle-descriptor.json", "model.json", "res/5"}));
  EXPECT_EQ((*stored->descriptor)["name"], "new");
  EXPECT_EQ(stored->model, "{\"b\":2}\n");
  EXPECT_EQ(stored->media.at("res/5"), "img");

  FilePtr hostile = upload({TextSource("bundle-descriptor.json", "{}"), TextSource("../x", "x")});
  EXPECT_TRUE(store_->ExtractFromBundle(hostile).error().Is(kErrPayloadInvalid));
  // The import checks names too and does not rely on an earlier ExtractFromBundle; the next line
  // shows that nothing was stored.
  EXPECT_TRUE(store_->ImportTemplate(3, hostile, request).error().Is(kErrPayloadInvalid));
  EXPECT_FALSE(fs::exists(Key("templates/3/3")));
  EXPECT_FALSE(store_->ExtractFromBundle(File("not a bundle")));
  EXPECT_TRUE(store_->ExtractFromBundle(nullptr).error().Is(kErrPayloadInvalid));
}

TEST_F(BlobStoreTest, AKeyIsReadOnlyAsTheRegularFileTheStoreWrote) {
  // What stands at a key instead of the store's file is refused: a link is not followed, a FIFO
  // (no writer ever comes) does not hold up the read.
  const fs::path outside = dir_ / "outside";
  fs::create_directories(dir_);
  std::ofstream(outside) << "not the store's";
  BundleRequest copy;
  copy.Bundle.Type = "Release";
  struct Read {
    const char* what;
    const char* key;
    std::function<Status()> read;
  };
  // Covers three ways to a file at a key: reading an image, collecting images for a fresh release,
  // and opening the dev release for a copy.
  const std::vector<Read> reads = {
      {"an image", "8/media/3",
       [&] {
         auto got = store_->GetImage(8, 3, false);
         return got ? Status() : Status(Fail(got.error()));
       }},
      {"an image for a release", "8/media/3",
       [&] { return store_->StoreRelease(8, 1, Release({"3"}), false); }},
      {"the dev release for a copy", "8/release/0",
       [&] { return store_->StoreRelease(8, 1, copy, true); }},
  };
  for (const char* kind : {"link", "fifo"}) {
    for (const auto& r : reads) {
      // Starts each of the six rounds with an empty folder, since creating a link or FIFO fails
      // where something already stands.
      fs::remove_all(Key("8"));
      fs::create_directories(Key(r.key).parent_path());
      if (std::string(kind) == "link") {
        fs::create_symlink(outside, Key(r.key));
      } else {
        ASSERT_EQ(::mkfifo(Key(r.key).c_str(), 0600), 0);
      }
      Status st = r.read();
      ASSERT_FALSE(st) << kind << ": " << r.what;
      EXPECT_TRUE(st.error().Is(files::kErrNotRegular)) << kind << ": " << st.error().Text();
      // The target release must not exist either: the refused source may not leave a partial
      // bundle.
      EXPECT_FALSE(fs::exists(Key("8/release/1"))) << kind << ": " << r.what;
    }
  }
}

TEST(BlobStoreBaseTest, TheBaseFolderLiesBelowTheDataDirectory) {
  // An empty data directory gives a relative path, and the second path is normalised:
  // "./data//x/../" shrinks to "data".
  EXPECT_EQ(BlobStore("", Context::Background()).Base(), "appdesigner");
  EXPECT_EQ(BlobStore("./data//x/../", Context::Background()).Base(), "data/appdesigner");
}

}  // namespace
}  // namespace veyra::module::appdesigner::storage
