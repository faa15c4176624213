// Bundles: a gzip stream (level 9; no name, time 0, operating system "unknown") around a POSIX
// ustar archive of regular files. Release bundles carry "bundle-descriptor.json", "model.json",
// "resource-descriptors.json", "res/<id>" per used image and "sample"; template bundles also
// "res/<id>_", the thumbnail of each image.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/appdesigner/internal/records.h"

namespace veyra::module::appdesigner::storage {

inline const Error kErrBundleRequest = Error::New("could not process bundle request");

// Where a bundle's bytes go, in order.
using Sink = std::function<Status(std::string_view)>;

// The source of one entry: its size and time, and a copy of exactly `size` bytes into a sink.
struct Source {
  std::string name;
  uint64_t size = 0;
  int64_t mtime = 0;  // Unix seconds
  std::function<Status(const Sink&)> copy;
};
using Sources = std::vector<Source>;

// An entry whose bytes are `content`, dated now.
Source TextSource(std::string name, std::string content);
// An entry whose bytes are those of the open file `fd` (taken over and closed with the source).
Result<Source> FileSource(std::string name, int fd);

// The JSON entries of a bundle: the descriptor, the model (compacted, when not empty) and the
// resource list (when present). A model that is not valid JSON fails.
Result<Sources> ToSources(const BundleRequest& request);
Result<Sources> ToSources(const TemplateBundleRequest& request);

// What a bundle from outside may hold. A bundle read under these limits holds only regular files
// with relative names free of ".." (no links, devices or folders), none larger than `entry`
// bytes, at most `total` bytes together in at most `entries` entries; reading stops at the first
// entry that breaks them, with "payload is invalid".
struct Limits {
  uint64_t entry = 50'000'000;
  uint64_t total = 256ull << 20;
  uint64_t entries = 10'000;
};
inline constexpr Limits kUploadLimits{};

// Writes a new bundle of exactly `sources`.
Status CreateTar(const Sink& out, const Sources& sources);
// Writes the bundle read from `input` again with the contents of the entries that `replacements`
// names replaced; other entries, and their order, stay. With `limits`, the input must keep them.
Status CopyTar(const Sink& out, std::istream& input, const Sources& replacements,
               const Limits* limits = nullptr);

// Copies the content of the entry being read into a sink.
using Pull = std::function<Status(const Sink&)>;
// Called for every regular entry with content, in the archive's order; content that it does not
// pull is skipped.
using EntryFn = std::function<Status(const std::string& name, uint64_t size, const Pull& pull)>;
// Reads a bundle entry by entry, holding none of them; with `limits`, the input must keep them.
Status WalkBundle(std::istream& input, const Limits* limits, const EntryFn& fn);

struct BundleContent {
  std::string model;
  std::optional<nlohmann::json> descriptor;
  std::optional<std::vector<ResourceDescriptor>> resources;
  // Media by entry name; "sample" is filed as "0".
  std::map<std::string, std::string> media;
  // Entry names in the archive's order.
  std::vector<std::string> names;
};

// Reads a bundle's regular non-empty entries: the JSON entries and the model always, the media
// only with `media` set. With `limits`, the input must keep them.
Result<BundleContent> ReadBundle(std::istream& input, const Limits* limits, bool media);
// Reads a bundle held in memory, media included.
Result<BundleContent> ReadBundle(std::string_view bytes);

}  // namespace veyra::module::appdesigner::storage
