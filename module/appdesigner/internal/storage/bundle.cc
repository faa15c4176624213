#include "module/appdesigner/internal/storage/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <vector>

#include "platform/json/parse.h"
#include "platform/json/writer.h"

namespace veyra::module::appdesigner::storage {
namespace {

constexpr size_t kChunk = 64 * 1024;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Error ArchiveError(struct archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return Error::New(std::string(what) + ": " + (text ? text : "archive failure"));
}

// A gzip compressor at level 9 in front of a sink, with a plain header (no name, time 0,
// operating system 255).
class Gzip {
 public:
  explicit Gzip(const Sink& out) : out_(out) {
    std::memset(&z_, 0, sizeof(z_));
    std::memset(&header_, 0, sizeof(header_));
    header_.os = 255;
    ok_ = deflateInit2(&z_, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) == Z_OK;
    ok_ = ok_ && deflateSetHeader(&z_, &header_) == Z_OK;
  }
  ~Gzip() { deflateEnd(&z_); }
  bool Ready() const { return ok_; }
  Status Write(const void* data, size_t size) { return Pump(data, size, Z_NO_FLUSH); }
  Status Finish() { return Pump(nullptr, 0, Z_FINISH); }

 private:
  Status Pump(const void* data, size_t size, int flush) {
    z_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z_.avail_in = static_cast<uInt>(size);
    unsigned char buf[kChunk];
    while (true) {
      z_.next_out = buf;
      z_.avail_out = sizeof(buf);
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return Fail("gzip: compression failed");
      size_t have = sizeof(buf) - z_.avail_out;
      if (have > 0) VEYRA_TRY(out_(std::string_view(reinterpret_cast<char*>(buf), have)));
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0) break;
    }
    return Ok();
  }

  const Sink& out_;
  z_stream z_;
  gz_header header_;
  bool ok_ = false;
};

struct WriteState {
  Gzip* gzip;
  std::optional<Error> failure;
};

la_ssize_t WriteCallback(struct archive*, void* ctx, const void* data, size_t size) {
  auto* state = static_cast<WriteState*>(ctx);
  if (auto s = state->gzip->Write(data, size); !s) {
    state->failure = s.error();
    return -1;
  }
  return static_cast<la_ssize_t>(size);
}

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;
using EntryPtr = std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)>;

// Writes an entry's data into the archive, failing unless exactly `size` bytes come.
Status WriteData(struct archive* a, const Source& source) {
  uint64_t written = 0;
  Status copied = source.copy([&](std::string_view chunk) -> Status {
    if (written + chunk.size() > source.size) return Fail("tar: write too long");
    if (archive_write_data(a, chunk.data(), chunk.size()) < 0) {
      return Fail(ArchiveError(a, "tar"));
    }
    written += chunk.size();
    return Ok();
  });
  VEYRA_TRY(copied);
  if (written != source.size)
    return Fail("tar: missed writing " + std::to_string(source.size - written) + " bytes");
  return Ok();
}

// The frame of both writers: gzip and ustar around `entries`, both closed on every way out; the
// first failure counts.
Status WriteTar(const Sink& out, const std::function<Status(struct archive*)>& entries) {
  Gzip gzip(out);
  if (!gzip.Ready()) return Fail("gzip: cannot start the compressor");
  WriteState state{&gzip, std::nullopt};
  ArchivePtr a(archive_write_new(), archive_write_free);
  if (archive_write_set_format_ustar(a.get()) != ARCHIVE_OK ||
      archive_write_add_filter_none(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &state, nullptr, WriteCallback, nullptr, nullptr) !=
          ARCHIVE_OK) {
    return Fail(ArchiveError(a.get(), "tar"));
  }
  Status written = entries(a.get());
  bool closed = archive_write_close(a.get()) == ARCHIVE_OK;
  if (!written) return written;
  if (state.failure) return Fail(*state.failure);
  if (!closed) return Fail(ArchiveError(a.get(), "tar"));
  return gzip.Finish();
}

Result<std::string> Compact(const std::string& model) {
  // Ordered, so that the members keep the order the designer gave them.
  auto parsed = nlohmann::ordered_json::parse(model, nullptr, false);
  // Models are checked where they are given; one stored before that makes its app unusable
  // for releases until it is saved again.
  if (parsed.is_discarded()) {
    return Fail(Error::WithText(kErrAppInvalid, "invalid character in the model: not valid JSON"));
  }
  return json::Write(parsed, {.trailing_newline = true});
}

ArchivePtr NewReader() {
  ArchivePtr in(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  return in;
}

// An archive reader pulling from a stream in pieces.
class Input {
 public:
  explicit Input(std::istream& stream) : stream_(stream), archive_(NewReader()) {}
  Status Open() {
    if (archive_read_open(archive_.get(), this, nullptr, Read, nullptr) != ARCHIVE_OK) {
      return Fail(ArchiveError(archive_.get(), "gzip"));
    }
    return Ok();
  }
  struct archive* get() const {
    return archive_.get();
  }

 private:
  static la_ssize_t Read(struct archive* a, void* ctx, const void** buffer) {
    auto* self = static_cast<Input*>(ctx);
    self->stream_.read(self->buffer_.data(), static_cast<std::streamsize>(self->buffer_.size()));
    std::streamsize n = self->stream_.gcount();
    if (n == 0 && self->stream_.bad()) {
      archive_set_error(a, EIO, "cannot read the bundle");
      return -1;
    }
    *buffer = self->buffer_.data();
    return static_cast<la_ssize_t>(n);
  }

  std::istream& stream_;
  ArchivePtr archive_;
  std::vector<char> buffer_ = std::vector<char>(kChunk);
};

// A relative name without "..": it stays inside any folder it is joined to.
bool SafeName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// What a bundle read under limits has held so far.
struct Tally {
  uint64_t entries = 0;
  uint64_t bytes = 0;

  Status Check(struct archive_entry* entry, const Limits& limits) {
    const char* name = archive_entry_pathname(entry);
    const la_int64_t size = archive_entry_size(entry);
    if (++entries > limits.entries || archive_entry_filetype(entry) != AE_IFREG ||
        archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
        name == nullptr || !SafeName(name) || size < 0 ||
        static_cast<uint64_t>(size) > limits.entry) {
      return Fail(kErrPayloadInvalid);
    }
    bytes += static_cast<uint64_t>(size);
    if (bytes > limits.total) return Fail(kErrPayloadInvalid);
    return Ok();
  }
};

// Copies the data of the current entry into a sink; it must be as long as the header says.
Status ReadData(struct archive* in, const Sink& sink) {
  char buf[kChunk];
  while (true) {
    la_ssize_t n = archive_read_data(in, buf, sizeof(buf));
    if (n < 0) return Fail(ArchiveError(in, "tar"));
    if (n == 0) return Ok();
    VEYRA_TRY(sink(std::string_view(buf, static_cast<size_t>(n))));
  }
}

Status Walk(struct archive* in, const Limits* limits, const EntryFn& fn) {
  Tally tally;
  struct archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(in, &entry);
    if (rc == ARCHIVE_EOF) return Ok();
    if (rc != ARCHIVE_OK) return Fail(ArchiveError(in, "tar"));
    if (limits != nullptr) VEYRA_TRY(tally.Check(entry, *limits));
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_size(entry) <= 0) continue;
    const char* name = archive_entry_pathname(entry);
    const auto size = static_cast<uint64_t>(archive_entry_size(entry));
    VEYRA_TRY(fn(name != nullptr ? name : "", size, [in, size](const Sink& sink) -> Status {
      uint64_t read = 0;
      VEYRA_TRY(ReadData(in, [&](std::string_view chunk) -> Status {
        read += chunk.size();
        return sink(chunk);
      }));
      if (read != size) return Fail("tar: entry shorter than its header says");
      return Ok();
    }));
  }
}

// What the JSON entries of a bundle from outside may hold: the descriptor and the resource list
// a few values per entry of the bundle (a resource's descriptor has seven; its image and
// thumbnail are two entries), beyond a few for the descriptor's own members.
constexpr size_t kValuesPerEntry = 16;
constexpr size_t kValuesBeyondEntries = 256;

// Decodes a JSON entry into `content`.
Status Decode(const std::string& name, const std::string& data, BundleContent& content) {
  if (name == "resource-descriptors.json") {
    auto j = json::Parse(data);
    if (j.is_discarded()) {
      return Fail(Error::WithText(kErrPayloadInvalid, "json: resource list is not valid JSON"));
    }
    VEYRA_TRY_ASSIGN(list, ResourceDescriptorsFromJson(j));
    content.resources = list;
  } else {
    auto j = json::Parse(data);
    if (j.is_discarded() || !j.is_object()) {
      return Fail(Error::WithText(kErrPayloadInvalid, "json: descriptor is not valid JSON"));
    }
    content.descriptor = j;
  }
  return Ok();
}

// The bytes of the JSON entries and the model that one bundle from outside may hold together.
constexpr uint64_t kJsonHeld = 2 * kModelLimit;

// The entries of a bundle as the designer uses them: JSON entries decoded, the model as text,
// media by entry name ("sample" as "0") when `media` is set. Under `limits` each entry is held to
// what it may hold: the model to kModelLimit, the JSON entries to kModelLimit bytes while they
// are read and, once the bundle's entries are known, to values in proportion to them before they
// are decoded; together they hold kJsonHeld at most, and a second entry of one of their names is
// refused as it comes. The resources that have an id have each their own.
Result<BundleContent> Collect(struct archive* in, const Limits* limits, bool media) {
  BundleContent content;
  // The JSON entries in the archive's order, decoded once every entry is known.
  std::vector<std::pair<std::string, std::string>> json_entries;
  uint64_t json_held = 0;
  VEYRA_TRY(
      Walk(in, limits, [&](const std::string& name, uint64_t size, const Pull& pull) -> Status {
        const bool json = name == "resource-descriptors.json" || name == "bundle-descriptor.json";
        if (limits != nullptr && (json || name == "model.json")) {
          const bool again =
              std::find(content.names.begin(), content.names.end(), name) != content.names.end();
          json_held += size;
          if (again || size > kModelLimit || json_held > kJsonHeld) {
            return Fail(kErrPayloadInvalid);
          }
        }
        content.names.push_back(name);
        if (!json && name != "model.json" && !media) return Ok();
        std::string data;
        data.reserve(static_cast<size_t>(size));
        VEYRA_TRY(pull([&data](std::string_view chunk) -> Status {
          data.append(chunk);
          return Ok();
        }));
        if (json) {
          json_entries.emplace_back(name, std::move(data));
        } else if (name == "model.json") {
          content.model = std::move(data);
        } else if (name == "sample") {
          content.media["0"] = std::move(data);
        } else {
          content.media[name] = std::move(data);
        }
        return Ok();
      }));
  const size_t most_values = kValuesBeyondEntries + kValuesPerEntry * content.names.size();
  for (const auto& [name, data] : json_entries) {
    if (limits != nullptr && json::CountValues(data) > most_values) {
      return Fail(kErrPayloadInvalid);
    }
    VEYRA_TRY(Decode(name, data, content));
  }
  if (content.resources) {
    std::set<std::string_view> ids;
    for (const auto& resource : *content.resources) {
      if (!resource.ID.empty() && !ids.insert(resource.ID).second) {
        return Fail(kErrPayloadInvalid);
      }
    }
  }
  return content;
}

}  // namespace

Source TextSource(std::string name, std::string content) {
  auto shared = std::make_shared<const std::string>(std::move(content));
  return Source{std::move(name), shared->size(), NowSeconds(),
                [shared](const Sink& sink) { return sink(*shared); }};
}

Result<Source> FileSource(std::string name, int fd) {
  auto owned = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(std::string("stat: ") + std::strerror(errno));
  return Source{std::move(name), static_cast<uint64_t>(st.st_size),
                static_cast<int64_t>(st.st_mtime), [owned](const Sink& sink) -> Status {
                  if (::lseek(*owned, 0, SEEK_SET) < 0) {
                    return Fail(std::string("seek: ") + std::strerror(errno));
                  }
                  char buf[kChunk];
                  while (true) {
                    ssize_t n = ::read(*owned, buf, sizeof(buf));
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) return Fail(std::string("read: ") + std::strerror(errno));
                    if (n == 0) return Ok();
                    VEYRA_TRY(sink(std::string_view(buf, static_cast<size_t>(n))));
                  }
                }};
}

namespace {

template <typename Request>
Result<Sources> JsonEntries(const Request& request) {
  Sources out;
  out.push_back(TextSource("bundle-descriptor.json",
                           json::Write(ToJson(request.Bundle), {.trailing_newline = true})));
  if (!request.Model.empty()) {
    VEYRA_TRY_ASSIGN(model, Compact(request.Model));
    out.push_back(TextSource("model.json", model));
  }
  if (request.Resources) {
    out.push_back(TextSource("resource-descriptors.json",
                             json::Write(ToJson(*request.Resources), {.trailing_newline = true})));
  }
  return out;
}

}  // namespace

Result<Sources> ToSources(const BundleRequest& request) { return JsonEntries(request); }
Result<Sources> ToSources(const TemplateBundleRequest& request) { return JsonEntries(request); }

Status CreateTar(const Sink& out, const Sources& sources) {
  return WriteTar(out, [&](struct archive* a) -> Status {
    for (const auto& source : sources) {
      EntryPtr entry(archive_entry_new(), archive_entry_free);
      archive_entry_set_pathname(entry.get(), source.name.c_str());
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(source.size));
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_perm(entry.get(), 0644);
      archive_entry_set_mtime(entry.get(), source.mtime, 0);
      archive_entry_set_uid(entry.get(), 0);
      archive_entry_set_gid(entry.get(), 0);
      if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return Fail(ArchiveError(a, "tar"));
      VEYRA_TRY(WriteData(a, source));
    }
    return Ok();
  });
}

Status CopyTar(const Sink& out, std::istream& input, const Sources& replacements,
               const Limits* limits) {
  Input in(input);
  VEYRA_TRY(in.Open());
  return WriteTar(out, [&](struct archive* a) -> Status {
    Tally tally;
    struct archive_entry* entry = nullptr;
    while (true) {
      int rc = archive_read_next_header(in.get(), &entry);
      if (rc == ARCHIVE_EOF) return Ok();
      if (rc != ARCHIVE_OK) return Fail(ArchiveError(in.get(), "tar"));
      if (limits != nullptr) VEYRA_TRY(tally.Check(entry, *limits));
      const char* path = archive_entry_pathname(entry);
      const Source* replacement = nullptr;
      for (const auto& r : replacements) {
        if (path != nullptr && r.name == path) replacement = &r;
      }
      if (replacement != nullptr) {
        archive_entry_set_size(entry, static_cast<la_int64_t>(replacement->size));
        archive_entry_set_mtime(entry, replacement->mtime, 0);
      }
      if (archive_write_header(a, entry) != ARCHIVE_OK) return Fail(ArchiveError(a, "tar"));
      if (replacement != nullptr) {
        VEYRA_TRY(WriteData(a, *replacement));
        continue;
      }
      VEYRA_TRY(ReadData(in.get(), [a](std::string_view chunk) -> Status {
        if (archive_write_data(a, chunk.data(), chunk.size()) < 0) {
          return Fail(ArchiveError(a, "tar"));
        }
        return Ok();
      }));
    }
  });
}

Status WalkBundle(std::istream& input, const Limits* limits, const EntryFn& fn) {
  Input in(input);
  VEYRA_TRY(in.Open());
  return Walk(in.get(), limits, fn);
}

Result<BundleContent> ReadBundle(std::istream& input, const Limits* limits, bool media) {
  Input in(input);
  Status opened = in.Open();
  Result<BundleContent> content =
      opened ? Collect(in.get(), limits, media) : Result<BundleContent>(Fail(opened.error()));
  // An upload that is no gzip or tar archive is the client's mistake.
  if (!content && limits != nullptr && !content.error().Is(kErrPayloadInvalid)) {
    return Fail(Error::WithText(kErrPayloadInvalid, content.error().Text()));
  }
  return content;
}

Result<BundleContent> ReadBundle(std::string_view bytes) {
  ArchivePtr in = NewReader();
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Fail(ArchiveError(in.get(), "gzip"));
  }
  return Collect(in.get(), nullptr, true);
}

}  // namespace veyra::module::appdesigner::storage
