#include "module/appdesigner/internal/storage/blob_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "module/appdesigner/internal/storage/bundle.h"
#include "module/appdesigner/internal/storage/image.h"

namespace veyra::module::appdesigner::storage {
namespace {

namespace fs = std::filesystem;

inline const Error kErrMissing = Error::New("blob: key does not exist");

constexpr int kThumbnailEdge = 80;
constexpr int kSampleEdge = 400;

Error Errno(std::string_view what, const std::string& path) {
  return Error::New(std::string(what) + " " + path + ": " + std::strerror(errno));
}

std::string Join(const std::string& folder, const std::string& key) { return folder + "/" + key; }

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errno == ENOENT ? kErrMissing : Errno("open", path));
  std::string out;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Errno("read", path);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Removes a key; a missing key is reported as kErrMissing.
Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Ok();
  return Fail(errno == ENOENT ? kErrMissing : Errno("remove", path));
}

// A file being written beside its key; it replaces the key only through `Commit`, and is removed
// when dropped uncommitted.
class Writer {
 public:
  static Result<Writer> Open(const std::string& path) {
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmp.data());  // mode 0600
    if (fd < 0) return Fail(Errno("create", tmp));
    return Writer(path, std::move(tmp), fd);
  }
  Writer(Writer&& o) noexcept : path_(std::move(o.path_)), tmp_(std::move(o.tmp_)), fd_(o.fd_) {
    o.fd_ = -1;
  }
  Writer(const Writer&) = delete;
  ~Writer() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(tmp_.c_str());
    }
  }
  Status Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Errno("write", tmp_));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
  Status Commit(const Context& ctx) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (::fsync(fd_) != 0) return Fail(Errno("sync", tmp_));
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      ::unlink(tmp_.c_str());
      return Fail(Errno("close", tmp_));
    }
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
      Error e = Errno("rename", tmp_);
      ::unlink(tmp_.c_str());
      return Fail(e);
    }
    return Ok();
  }

 private:
  Writer(std::string path, std::string tmp, int fd)
      : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
  std::string path_;
  std::string tmp_;
  int fd_;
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errno == ENOENT ? kErrMissing : Errno("open", path));
  return FileSource(std::move(name), fd);
}

}  // namespace

BlobStore::BlobStore(const std::string& data_dir, Context ctx) : ctx_(std::move(ctx)) {
  fs::path base = fs::path(data_dir.empty() ? "." : data_dir) / "appdesigner";
  base_ = base.lexically_normal().string();
}

Result<std::string> BlobStore::Folder(uint64_t app, const char* sub) const {
  std::string folder = base_ + "/" + std::to_string(app) + "/" + sub;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Fail("create folder " + folder + ": " + ec.message());
  return folder;
}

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

Result<Store> BlobStore::StoreImage(uint64_t app, uint64_t resource, const FilePtr& file,
                                    bool overwrite) {
  VEYRA_TRY_ASSIGN(image, ReadImage(file));
  VEYRA_TRY_ASSIGN(thumbnail, ResizeImage(image.mime_type, kThumbnailEdge, image.content));
  VEYRA_TRY_ASSIGN(folder, Folder(app, "media"));
  const std::string key = Join(folder, std::to_string(resource));
  if (!overwrite) {
    struct stat st {};
    if (::stat(key.c_str(), &st) == 0) return Fail(kErrExistsInStorage);
    if (errno != ENOENT) return Fail(Errno("stat", key));
  }
  Store store;
  store.MimeType = image.mime_type;
  store.Length = image.content.size();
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
  (void)Remove(key + "_");
  return Ok();
}

Result<std::string> BlobStore::GetRelease(uint64_t app, uint64_t version) {
  VEYRA_TRY_ASSIGN(folder, Folder(app, "release"));
  auto data = ReadFile(Join(folder, std::to_string(version)));
  if (!data && data.error().Is(kErrMissing)) return Fail(kErrNotFound);
  return data;
}

Result<std::unique_ptr<Prepared>> BlobStore::PrepareRelease(uint64_t app, uint64_t version,
                                                            const BundleRequest& request,
                                                            bool copy_from_dev) {
  VEYRA_TRY_ASSIGN(folder, Folder(app, "release"));
  VEYRA_TRY_ASSIGN(entries, ToSources(request));
  VEYRA_TRY_ASSIGN(writer, Writer::Open(Join(folder, std::to_string(version))));
  Sink sink = [&writer](std::string_view chunk) { return writer.Write(chunk); };
  if (copy_from_dev) {
    const std::string dev = Join(folder, "0");
    if (::access(dev.c_str(), F_OK) != 0) {
      return Fail(errno == ENOENT ? kErrNotFound : Errno("open", dev));
    }
    VEYRA_TRY(CopyTar(sink, dev, entries));
    return std::unique_ptr<Prepared>(new PreparedWriter(std::move(writer), ctx_));
  }
  VEYRA_TRY_ASSIGN(media, Folder(app, "media"));
  Sources sources = std::move(entries);
  const std::vector<ResourceDescriptor> none;
  for (const auto& resource : request.Resources ? *request.Resources : none) {
    auto source = OpenSource("res/" + resource.ID, Join(media, resource.ID));
    if (!source) return Fail(source.error().Is(kErrMissing) ? kErrNotFound : source.error());
    sources.push_back(std::move(*source));
  }
  auto sample = OpenSource("sample", Join(media, "0"));
  if (sample) {
    sources.push_back(std::move(*sample));
  } else if (!sample.error().Is(kErrMissing)) {
    return Fail(sample.error());
  }
  VEYRA_TRY(CreateTar(sink, sources));
  return std::unique_ptr<Prepared>(new PreparedWriter(std::move(writer), ctx_));
}

Status BlobStore::DeleteRelease(uint64_t app, uint64_t version) {
  VEYRA_TRY_ASSIGN(folder, Folder(app, "release"));
  auto removed = Remove(Join(folder, std::to_string(version)));
  if (!removed && removed.error().Is(kErrMissing)) return Ok();
  return removed;
}

Status BlobStore::DeleteApp(uint64_t app) {
  const std::string folder = base_ + "/" + std::to_string(app);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Fail("create folder " + folder + ": " + ec.message());
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return Fail("list " + folder + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail("list " + folder + ": " + ec.message());
    std::error_code ignored;
    if (it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
  }
  return Ok();
}

}  // namespace veyra::module::appdesigner::storage
