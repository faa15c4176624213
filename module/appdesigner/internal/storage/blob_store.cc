/*
 * Keeps the binary data of apps and templates as plain files in one folder tree: per app a `media`
 * and a `release` folder, per template a folder with its bundle. A write goes through `Writer`
 * into a file beside its key and replaces the key only on commit, so a failed write leaves the old
 * content. Bundles are built in two steps: a `Prepare...` method writes and syncs the whole file,
 * and the caller later commits the returned object or drops it. Uploaded bundles are unpacked
 * under limits, a bounded number at a time.
 */
#include "module/appdesigner/internal/storage/blob_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <system_error>
#include <thread>

#include "module/appdesigner/internal/storage/bundle.h"
#include "module/appdesigner/internal/storage/image.h"
#include "platform/base/input_file.h"
#include "platform/files/durable_file.h"
#include "platform/process/child.h"

namespace veyra::module::appdesigner::storage {
namespace {

namespace fs = std::filesystem;

// Tells an absent key from a failed access, so that callers can give it their own meaning:
// `GetSample` turns it into kErrSampleNotFound, `DeleteRelease` into success.
inline const Error kErrMissing = Error::New("blob: key does not exist");

using ResourceList = std::vector<ResourceDescriptor>;

constexpr int kThumbnailEdge = 80;
constexpr int kSampleEdge = 400;

Error Errno(std::string_view what, const std::string& path) {
  return Error::New(std::string(what) + " " + path + ": " + std::strerror(errno));
}

std::string Join(const std::string& folder, const std::string& key) { return folder + "/" + key; }

// A key is read back only as the regular file the store wrote there, opened without following a
// link or waiting on a FIFO; anything else standing there (an operator's mistake) is refused. Its
// size was bounded when it was written.
Result<std::string> ReadFile(const std::string& path) {
  auto data = files::ReadRegularFile(path, std::numeric_limits<size_t>::max());
  if (!data && data.error().Is(files::kErrNotFound)) return Fail(kErrMissing);
  return data;
}

Result<process::Fd> OpenFile(const std::string& path) {
  auto fd = files::OpenRegularFile(path, O_RDONLY);
  if (!fd && fd.error().Is(files::kErrNotFound)) return Fail(kErrMissing);
  return fd;
}

// Removes a key; a missing key is reported as kErrMissing.
Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Ok();
  return Fail(errno == ENOENT ? kErrMissing : Errno("remove", path));
}

// A file being written beside its key; it replaces the key only through `Commit` (durably: see
// files::DurableFile), and is removed when dropped uncommitted.
class Writer {
 public:
  static Result<Writer> Open(const std::string& path) {
    VEYRA_TRY_ASSIGN(file, files::DurableFile::Create(path));
    return Writer(std::move(file));
  }
  Status Write(std::string_view data) { return file_.Write(data); }
  // Syncs what was written, so that `Commit` has little left to wait for.
  Status Sync() { return file_.Sync(); }
  // Commits under another key, in the same folder.
  void Retarget(std::string path) { file_.Retarget(std::move(path)); }
  Status Commit(const Context& ctx) {
    // A cancelled context stops before the key is touched; the file written so far is removed with
    // the writer.
    if (auto err = ctx.Err()) return Fail(*err);
    return file_.Commit();
  }

 private:
  explicit Writer(files::DurableFile file) : file_(std::move(file)) {}
  files::DurableFile file_;
};

class PreparedWriter : public Prepared {
 public:
  PreparedWriter(Writer writer, Context ctx) : writer_(std::move(writer)), ctx_(std::move(ctx)) {}
  Status Commit() override { return writer_.Commit(ctx_); }

 private:
  Writer writer_;
  Context ctx_;
};

Status WriteFile(const std::string& path, std::string_view data, const Context& ctx) {
  VEYRA_TRY_ASSIGN(w, Writer::Open(path));
  VEYRA_TRY(w.Write(data));
  return w.Commit(ctx);
}

// An open file as a bundle entry; a missing file is kErrMissing.
Result<Source> OpenSource(std::string name, const std::string& path) {
  VEYRA_TRY_ASSIGN(fd, OpenFile(path));
  return FileSource(std::move(name), fd.Release());
}

// The entries of an app's images ("res/<id>"), with their thumbnails ("res/<id>_") when asked,
// and its sample when it has one. A missing image is `missing`; a missing thumbnail kErrMissing.
Result<Sources> MediaSources(const std::string& media, const std::vector<ResourceDescriptor>& list,
                             bool thumbnails, const Error& missing) {
  // For the images 7 and 8 with thumbnails the order is res/7, res/7_, res/8, res/8_, then the
  // sample. The files are opened here, before bundle data is written, so an absent image is found
  // early.
  Sources sources;
  for (const auto& resource : list) {
    auto source = OpenSource("res/" + resource.ID, Join(media, resource.ID));
    if (!source) return Fail(source.error().Is(kErrMissing) ? missing : source.error());
    sources.push_back(std::move(*source));
    if (!thumbnails) continue;
    VEYRA_TRY_ASSIGN(thumbnail,
                     OpenSource("res/" + resource.ID + "_", Join(media, resource.ID + "_")));
    sources.push_back(std::move(thumbnail));
  }
  // The sample is optional: an absent one is left out, while another failure to open it fails the
  // bundle.
  auto sample = OpenSource("sample", Join(media, "0"));
  if (sample) {
    sources.push_back(std::move(*sample));
  } else if (!sample.error().Is(kErrMissing)) {
    return Fail(sample.error());
  }
  return sources;
}

// A stored bundle opened for reading; a missing one is "not found".
Result<std::unique_ptr<std::istream>> OpenBundle(const std::string& path) {
  auto fd = OpenFile(path);
  if (!fd) return Fail(fd.error().Is(kErrMissing) ? kErrNotFound : fd.error());
  return InputFileOf(fd->Release());
}

// How long an upload waits for its turn to be unpacked.
constexpr auto kUnpackWait = std::chrono::seconds(30);

}  // namespace

// A quarter of the hardware threads may unpack at once: 16 threads give 4 turns, 2 give 0 and are
// raised to 1. The same minimum serves a platform that reports 0 threads.
BlobStore::BlobStore(const std::string& data_dir, Context ctx)
    : ctx_(std::move(ctx)),
      unpacking_(std::max<std::ptrdiff_t>(1, std::thread::hardware_concurrency() / 4)) {
  fs::path base = fs::path(data_dir.empty() ? "." : data_dir) / "appdesigner";
  base_ = base.lexically_normal().string();
}

// App 12 and `media` give `<base_>/12/media`. Reads and deletes come through here too, so a folder
// not yet there needs no case of its own: the key in it is simply absent.
Result<std::string> BlobStore::Folder(uint64_t app, const char* sub) const {
  std::string folder = base_ + "/" + std::to_string(app) + "/" + sub;
  VEYRA_TRY(files::MakeDirectories(folder));
  return folder;
}

// The sample lives among the images under the key `0`, so a resource id must not be 0.
Result<std::string> BlobStore::GetSample(uint64_t app) {
  VEYRA_TRY_ASSIGN(folder, Folder(app, "media"));
  auto data = ReadFile(Join(folder, "0"));
  if (!data && data.error().Is(kErrMissing)) return Fail(kErrSampleNotFound);
  return data;
}

Status BlobStore::StoreSample(uint64_t app, const FilePtr& file) {
  VEYRA_TRY_ASSIGN(image, ReadImage(file));
  VEYRA_TRY_ASSIGN(scaled, ResizeImage(image.mime_type, kSampleEdge, image.content));
  VEYRA_TRY_ASSIGN(folder, Folder(app, "media"));
  return WriteFile(Join(folder, "0"), scaled, ctx_);
}

Status BlobStore::DeleteSample(uint64_t app) {
  VEYRA_TRY_ASSIGN(folder, Folder(app, "media"));
  auto removed = Remove(Join(folder, "0"));
  if (!removed && removed.error().Is(kErrMissing)) return Fail(kErrSampleNotFound);
  return removed;
}

Result<std::string> BlobStore::GetImage(uint64_t app, uint64_t resource, bool thumbnail) {
  VEYRA_TRY_ASSIGN(folder, Folder(app, "media"));
  auto data = ReadFile(Join(folder, std::to_string(resource) + (thumbnail ? "_" : "")));
  if (!data && data.error().Is(kErrMissing)) return Fail(kErrNotFound);
  return data;
}

// Reads and scales the upload now but writes nothing: the files are stored when the caller runs
// `Save` from the result. An upload that cannot be read or scaled as an image thus fails before
// that.
Result<Store> BlobStore::StoreImage(uint64_t app, uint64_t resource, const FilePtr& file,
                                    bool overwrite) {
  VEYRA_TRY_ASSIGN(image, ReadImage(file));
  VEYRA_TRY_ASSIGN(thumbnail, ResizeImage(image.mime_type, kThumbnailEdge, image.content));
  VEYRA_TRY_ASSIGN(folder, Folder(app, "media"));
  const std::string key = Join(folder, std::to_string(resource));
  if (!overwrite) {
    struct stat st {};
    if (::stat(key.c_str(), &st) == 0) return Fail(kErrExistsInStorage);
    // Only ENOENT proves the key free; after another error its existence is unknown.
    if (errno != ENOENT) return Fail(Errno("stat", key));
  }
  Store store;
  store.MimeType = image.mime_type;
  // The length is taken before the content is moved away below.
  store.Length = image.content.size();
  // Shared pointers let copies of `Save` use one set of bytes; with the path and context captured
  // by value, the closure needs nothing of the store.
  auto content = std::make_shared<std::string>(std::move(image.content));
  auto thumb = std::make_shared<std::string>(std::move(thumbnail));
  store.Save = [key, content, thumb, ctx = ctx_]() -> Status {
    VEYRA_TRY(WriteFile(key, *content, ctx));
    return WriteFile(key + "_", *thumb, ctx);
  };
  return store;
}

Status BlobStore::DeleteImage(uint64_t app, uint64_t resource) {
  VEYRA_TRY_ASSIGN(folder, Folder(app, "media"));
  const std::string key = Join(folder, std::to_string(resource));
  auto removed = Remove(key);
  if (!removed && !removed.error().Is(kErrMissing)) return removed;
  // The thumbnail goes with its image; whether it could be removed changes nothing.
  (void)Remove(key + "_");  // changes nothing
  return Ok();
}

Result<std::string> BlobStore::GetRelease(uint64_t app, uint64_t version) {
  VEYRA_TRY_ASSIGN(folder, Folder(app, "release"));
  auto data = ReadFile(Join(folder, std::to_string(version)));
  if (!data && data.error().Is(kErrMissing)) return Fail(kErrNotFound);
  return data;
}

// Writes the request's entries together with either the contents of the dev bundle, kept under the
// key `0`, or the app's images and sample. The version's key stays as it was until the returned
// object is committed; a failure before that drops the writer and its file with it.
Result<std::unique_ptr<Prepared>> BlobStore::PrepareRelease(uint64_t app, uint64_t version,
                                                            const BundleRequest& request,
                                                            bool copy_from_dev) {
  VEYRA_TRY_ASSIGN(folder, Folder(app, "release"));
  VEYRA_TRY_ASSIGN(entries, ToSources(request));
  VEYRA_TRY_ASSIGN(writer, Writer::Open(Join(folder, std::to_string(version))));
  // The sink refers to the local writer, so it may be used only until the writer is moved into the
  // result.
  Sink sink = [&writer](std::string_view chunk) { return writer.Write(chunk); };
  if (copy_from_dev) {
    VEYRA_TRY_ASSIGN(dev, OpenBundle(Join(folder, "0")));
    VEYRA_TRY(CopyTar(sink, *dev, entries));
    VEYRA_TRY(writer.Sync());
    return std::unique_ptr<Prepared>(new PreparedWriter(std::move(writer), ctx_));
  }
  VEYRA_TRY_ASSIGN(media, Folder(app, "media"));
  // The `false` leaves thumbnails out. A request without resources means an empty list, though the
  // sample is still looked for.
  VEYRA_TRY_ASSIGN(
      files, MediaSources(media, request.Resources.value_or(ResourceList{}), false, kErrNotFound));
  Sources sources = std::move(entries);
  for (auto& file : files) sources.push_back(std::move(file));
  VEYRA_TRY(CreateTar(sink, sources));
  VEYRA_TRY(writer.Sync());
  return std::unique_ptr<Prepared>(new PreparedWriter(std::move(writer), ctx_));
}

Status BlobStore::DeleteRelease(uint64_t app, uint64_t version) {
  VEYRA_TRY_ASSIGN(folder, Folder(app, "release"));
  auto removed = Remove(Join(folder, std::to_string(version)));
  if (!removed && removed.error().Is(kErrMissing)) return Ok();
  return removed;
}

Status BlobStore::DeleteApp(uint64_t app) {
  // The whole folder goes: media, sample and releases, so that nothing of the app is left for a
  // later owner of the folder.
  const std::string folder = base_ + "/" + std::to_string(app);
  std::error_code ec;
  // The error_code overload reports instead of throwing, and a folder that does not exist is no
  // error, so deleting twice succeeds.
  fs::remove_all(folder, ec);
  if (ec) return Fail("remove " + folder + ": " + ec.message());
  return Ok();
}

// --- templates ----------------------------------------------------------------------------------

Result<std::string> BlobStore::TemplateKey(uint64_t id) const {
  // Template 5 is the file `<base_>/templates/5/5`; with a folder for each template,
  // `DeleteTemplate` can remove it whole.
  const std::string name = std::to_string(id);
  const std::string folder = base_ + "/templates/" + name;
  VEYRA_TRY(files::MakeDirectories(folder));
  return Join(folder, name);
}

Result<std::string> BlobStore::GetTemplate(uint64_t id) {
  VEYRA_TRY_ASSIGN(key, TemplateKey(id));
  auto data = ReadFile(key);
  if (!data && data.error().Is(kErrMissing)) return Fail(kErrNotFound);
  return data;
}

Result<BundleContent> BlobStore::ExtractFromTemplate(uint64_t id) {
  VEYRA_TRY_ASSIGN(key, TemplateKey(id));
  VEYRA_TRY_ASSIGN(in, OpenBundle(key));
  // A stored bundle is read with no limits passed and without waiting for a turn, both of which
  // apply to uploads.
  return ReadBundle(*in, nullptr, false);
}

Status BlobStore::AddResourcesFromTemplate(uint64_t app, uint64_t id, const IdPairs& ids) {
  // Each template resource becomes one resource of the app: an entry is written once, through
  // one writer at a time.
  std::map<std::string, uint64_t> new_ids;
  for (const auto& [old_id, new_id] : ids) {
    // A template id listed twice is refused here, before a file is written.
    if (!new_ids.emplace(std::to_string(old_id), new_id).second) return Fail(kErrPayloadInvalid);
  }
  VEYRA_TRY_ASSIGN(media, Folder(app, "media"));
  VEYRA_TRY_ASSIGN(key, TemplateKey(id));
  VEYRA_TRY_ASSIGN(in, OpenBundle(key));
  return WalkBundle(
      *in, nullptr, [&](const std::string& name, uint64_t, const Pull& pull) -> Status {
        // The key comes from the new id alone; the entry's name only selects it.
        std::string key;
        if (name == "sample" || name == "0") {
          key = "0";
        } else {
          // With the pair 7 to 31, the entry `res/7_` loses its prefix, then its underscore, is
          // found as `7` and is written to `31_`.
          std::string short_name = name.rfind("res/", 0) == 0 ? name.substr(4) : name;
          const bool thumbnail = short_name.ends_with('_');
          if (thumbnail) short_name.pop_back();
          auto found = new_ids.find(short_name);
          // Entries that `ids` does not name are skipped without an error.
          if (found == new_ids.end()) return Ok();
          key = std::to_string(found->second) + (thumbnail ? "_" : "");
        }
        VEYRA_TRY_ASSIGN(writer, Writer::Open(Join(media, key)));
        VEYRA_TRY(pull([&writer](std::string_view chunk) { return writer.Write(chunk); }));
        // Each entry is committed by itself, so those already stored stay when a later one fails.
        return writer.Commit(ctx_);
      });
}

Result<BlobStore::Turn> BlobStore::AwaitUnpacking() {
  if (!unpacking_.try_acquire_for(kUnpackWait)) {
    // The text repeats the value of kUnpackWait; change both together.
    return Fail("bundle: no turn to unpack it within 30 s");
  }
  // The deleter gives the slot back, so a caller must keep the turn in a named variable for as
  // long as it unpacks, and the store must outlive it.
  return Turn(&unpacking_, [](std::counting_semaphore<>* s) { s->release(); });
}

Result<BundleContent> BlobStore::ExtractFromBundle(const FilePtr& file) {
  if (!file) return Fail(kErrPayloadInvalid);
  VEYRA_TRY_ASSIGN(in, file->Open());
  // `turn` is not read again after the check but holds the slot until the bundle has been read.
  auto turn = AwaitUnpacking();
  if (!turn) return Fail(turn.error());
  return ReadBundle(*in, &kUploadLimits, false);
}

namespace {

// A template bundle being written in the templates' folder, put under its template's key later.
class PreparedBundle : public PreparedTemplate {
 public:
  PreparedBundle(Writer writer, const BlobStore& store, Context ctx)
      : writer_(std::move(writer)), store_(store), ctx_(std::move(ctx)) {}
  Status Commit(uint64_t id) override {
    VEYRA_TRY_ASSIGN(key, store_.TemplateKey(id));
    // The id is known only now. The file was begun under the key `new`, which is not committed
    // itself, since the key is changed here first.
    writer_.Retarget(std::move(key));
    return writer_.Commit(ctx_);
  }
  Writer& Target() { return writer_; }

 private:
  Writer writer_;
  // Held by reference: the store must outlive a prepared template.
  const BlobStore& store_;
  Context ctx_;
};

}  // namespace

Result<BlobStore::Prepare> BlobStore::PrepareBundle() const {
  const std::string folder = base_ + "/templates";
  VEYRA_TRY(files::MakeDirectories(folder));
  VEYRA_TRY_ASSIGN(writer, Writer::Open(Join(folder, "new")));
  Prepare out;
  out.bundle = std::make_unique<PreparedBundle>(std::move(writer), *this, ctx_);
  // The pointer goes to the writer in its final place on the heap, so it stays valid when
  // `Prepare` is moved. Sink and sync must not be called once the bundle is gone.
  Writer* w = &static_cast<PreparedBundle&>(*out.bundle).Target();
  out.sink = [w](std::string_view chunk) { return w->Write(chunk); };
  out.sync = [w] { return w->Sync(); };
  return out;
}

Result<std::unique_ptr<PreparedTemplate>> BlobStore::PrepareImport(
    const FilePtr& file, const TemplateBundleRequest& request) {
  if (!file) return Fail(kErrPayloadInvalid);
  VEYRA_TRY_ASSIGN(entries, ToSources(request));
  VEYRA_TRY_ASSIGN(in, file->Open());
  VEYRA_TRY_ASSIGN(prepare, PrepareBundle());
  // The turn is taken last, so that no slot is held while the entries, the upload and the output
  // are opened; it then covers copying and syncing until the return.
  auto turn = AwaitUnpacking();
  if (!turn) return Fail(turn.error());
  VEYRA_TRY(CopyTar(prepare.sink, *in, entries, &kUploadLimits));
  VEYRA_TRY(prepare.sync());
  return std::move(prepare.bundle);
}

Result<std::unique_ptr<PreparedTemplate>> BlobStore::PrepareTemplate(
    uint64_t app, const TemplateBundleRequest& request) {
  VEYRA_TRY_ASSIGN(entries, ToSources(request));
  VEYRA_TRY_ASSIGN(media, Folder(app, "media"));
  // Unlike a release built from the app's media, a template bundle takes the thumbnails along, and
  // `AddResourcesFromTemplate` later copies them into an app.
  VEYRA_TRY_ASSIGN(files, MediaSources(media, request.Resources.value_or(ResourceList{}), true,
                                       kErrMediaNotFound));
  Sources sources = std::move(entries);
  for (auto& file : files) sources.push_back(std::move(file));
  // The output is opened only after the images were found, so a missing one leaves no bundle
  // begun.
  VEYRA_TRY_ASSIGN(prepare, PrepareBundle());
  VEYRA_TRY(CreateTar(prepare.sink, sources));
  VEYRA_TRY(prepare.sync());
  return std::move(prepare.bundle);
}

Status BlobStore::DeleteTemplate(uint64_t id) {
  // The template's whole folder goes, as an app's does.
  const std::string folder = base_ + "/templates/" + std::to_string(id);
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return Fail("remove " + folder + ": " + ec.message());
  return Ok();
}

}  // namespace veyra::module::appdesigner::storage
