// The designer's file store below "<data dir>/appdesigner": per app the media folder (images by
// resource id, thumbnails by id followed by "_", the sample as "0") and the release folder
// (bundles by release number, 0 the dev release); per template "templates/<id>/<id>", its
// bundle. Keys come from database ids only. A file is
// written to a temporary file beside its key, synced and renamed over the key, so a reader sees
// the old or the new file whole; files are 0600, folders are made on first use. A deleted app's
// folder goes with it, and a new app starts with an empty one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

#include "module/appdesigner/internal/records.h"
#include "module/appdesigner/internal/storage/bundle.h"
#include "platform/context/context.h"

namespace veyra::module::appdesigner::storage {

inline const Error kErrExistsInStorage = Error::New("resource already exists in storage");

// A prepared write of one media resource: the sniffed type and size of the upload, and `Save`,
// which writes the image and then its thumbnail.
struct Store {
  std::string MimeType;
  uint64_t Length = 0;
  std::function<Status()> Save;
};

// A file written and synced beside its key; `Commit` puts it under the key. Dropped uncommitted,
// the file goes and the key keeps what it had.
class Prepared {
 public:
  virtual ~Prepared() = default;
  virtual Status Commit() = 0;
};

// A template bundle written and synced in the templates' folder; `Commit` puts it under the key
// of template `id`. Dropped uncommitted, the file goes.
class PreparedTemplate {
 public:
  virtual ~PreparedTemplate() = default;
  virtual Status Commit(uint64_t id) = 0;
};

// What the repositories use of the file store.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual Result<std::string> GetSample(uint64_t app) = 0;
  virtual Status StoreSample(uint64_t app, const FilePtr& file) = 0;
  virtual Status DeleteSample(uint64_t app) = 0;
  virtual Result<std::string> GetImage(uint64_t app, uint64_t resource, bool thumbnail) = 0;
  virtual Result<Store> StoreImage(uint64_t app, uint64_t resource, const FilePtr& file,
                                   bool overwrite) = 0;
  virtual Status DeleteImage(uint64_t app, uint64_t resource) = 0;
  virtual Result<std::string> GetRelease(uint64_t app, uint64_t version) = 0;
  // Writes the release bundle of that version, fresh or copied from the dev release, without
  // putting it under its key yet.
  virtual Result<std::unique_ptr<Prepared>> PrepareRelease(uint64_t app, uint64_t version,
                                                           const BundleRequest& request,
                                                           bool copy_from_dev) = 0;
  Status StoreRelease(uint64_t app, uint64_t version, const BundleRequest& request,
                      bool copy_from_dev) {
    VEYRA_TRY_ASSIGN(prepared, PrepareRelease(app, version, request, copy_from_dev));
    return prepared->Commit();
  }
  virtual Status DeleteRelease(uint64_t app, uint64_t version) = 0;
  virtual Status DeleteApp(uint64_t app) = 0;

  // A resource of a template, by its id in the template, and the id of its copy in an app.
  using IdPairs = std::vector<std::pair<uint64_t, uint64_t>>;

  virtual Result<std::string> GetTemplate(uint64_t id) = 0;
  // The model, descriptor and resource list of a stored template; its media stay on disk.
  virtual Result<BundleContent> ExtractFromTemplate(uint64_t id) = 0;
  // Streams the media of a stored template into an app's media folder: "res/<old>" and
  // "res/<old>_" to the new id of each pair, the sample to the app's sample.
  virtual Status AddResourcesFromTemplate(uint64_t app, uint64_t id, const IdPairs& ids) = 0;
  // The model and descriptor of an uploaded bundle, read under the upload limits.
  virtual Result<BundleContent> ExtractFromBundle(const FilePtr& file) = 0;
  // Writes an uploaded bundle as a template's bundle, with the entries the request makes
  // replaced, without putting it under a template's key yet; the upload must keep the upload
  // limits.
  virtual Result<std::unique_ptr<PreparedTemplate>> PrepareImport(
      const FilePtr& file, const TemplateBundleRequest& request) = 0;
  Status ImportTemplate(uint64_t id, const FilePtr& file, const TemplateBundleRequest& request) {
    VEYRA_TRY_ASSIGN(prepared, PrepareImport(file, request));
    return prepared->Commit(id);
  }
  // Writes a template bundle of the request's entries and the app's images, thumbnails and
  // sample, without putting it under a template's key yet.
  virtual Result<std::unique_ptr<PreparedTemplate>> PrepareTemplate(
      uint64_t app, const TemplateBundleRequest& request) = 0;
  Status StoreTemplate(uint64_t id, uint64_t app, const TemplateBundleRequest& request) {
    VEYRA_TRY_ASSIGN(prepared, PrepareTemplate(app, request));
    return prepared->Commit(id);
  }
  virtual Status DeleteTemplate(uint64_t id) = 0;
};

class BlobStore : public Storage {
 public:
  // `data_dir` empty: the working directory. Nothing is touched until the first call.
  BlobStore(const std::string& data_dir, Context ctx);

  const std::string& Base() const { return base_; }

  Result<std::string> GetSample(uint64_t app) override;
  Status StoreSample(uint64_t app, const FilePtr& file) override;
  Status DeleteSample(uint64_t app) override;
  Result<std::string> GetImage(uint64_t app, uint64_t resource, bool thumbnail) override;
  Result<Store> StoreImage(uint64_t app, uint64_t resource, const FilePtr& file,
                           bool overwrite) override;
  Status DeleteImage(uint64_t app, uint64_t resource) override;
  Result<std::string> GetRelease(uint64_t app, uint64_t version) override;
  Result<std::unique_ptr<Prepared>> PrepareRelease(uint64_t app, uint64_t version,
                                                   const BundleRequest& request,
                                                   bool copy_from_dev) override;
  Status DeleteRelease(uint64_t app, uint64_t version) override;
  // Removes the app's whole folder.
  Status DeleteApp(uint64_t app) override;
  Result<std::string> GetTemplate(uint64_t id) override;
  Result<BundleContent> ExtractFromTemplate(uint64_t id) override;
  Status AddResourcesFromTemplate(uint64_t app, uint64_t id, const IdPairs& ids) override;
  Result<BundleContent> ExtractFromBundle(const FilePtr& file) override;
  Result<std::unique_ptr<PreparedTemplate>> PrepareImport(
      const FilePtr& file, const TemplateBundleRequest& request) override;
  Result<std::unique_ptr<PreparedTemplate>> PrepareTemplate(
      uint64_t app, const TemplateBundleRequest& request) override;
  Status DeleteTemplate(uint64_t id) override;
  // The template's bundle file, its folder made.
  Result<std::string> TemplateKey(uint64_t id) const;

 private:
  // A template bundle to be written through `sink` before it is committed.
  struct Prepare {
    std::unique_ptr<PreparedTemplate> bundle;
    Sink sink;
    // Syncs what the sink wrote, before any transaction waits for it.
    std::function<Status()> sync;
  };
  Result<Prepare> PrepareBundle() const;

  Result<std::string> Folder(uint64_t app, const char* sub) const;

  // A turn to unpack an upload, given back when it goes. Uploads are unpacked a few at a time (a
  // quarter of the processors), so that clients sending bundles leave processors to the other
  // requests.
  using Turn = std::unique_ptr<std::counting_semaphore<>, void (*)(std::counting_semaphore<>*)>;
  Result<Turn> AwaitUnpacking();

  std::string base_;
  Context ctx_;
  std::counting_semaphore<> unpacking_;
};

}  // namespace veyra::module::appdesigner::storage
