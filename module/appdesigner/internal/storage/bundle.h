// Bundles: a gzip stream (level 9; no name, time 0, operating system "unknown") around a POSIX
// ustar archive of regular files. Release bundles carry "bundle-descriptor.json", "model.json",
// "resource-descriptors.json", "res/<id>" per used image and "sample".
#pragma once

#include <cstdint>
#include <functional>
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

// The JSON entries of a release bundle: the descriptor, the model (compacted, when not empty) and
// the resource list (when present). A model that is not valid JSON fails.
Result<Sources> ToSources(const BundleRequest& request);

// Writes a new bundle of exactly `sources`.
Status CreateTar(const Sink& out, const Sources& sources);
// Writes the bundle at `input` (a file) again with the contents of the entries that
// `replacements` names replaced; other entries, and their order, stay.
Status CopyTar(const Sink& out, const std::string& input, const Sources& replacements);

struct BundleContent {
  std::string model;
  std::optional<nlohmann::json> descriptor;
  std::optional<std::vector<ResourceDescriptor>> resources;
  // Media by entry name; "sample" is filed as "0".
  std::map<std::string, std::string> media;
  // Entry names in the archive's order.
  std::vector<std::string> names;
};

// Reads a bundle held in memory; regular non-empty entries only.
Result<BundleContent> ReadBundle(std::string_view bytes);

}  // namespace veyra::module::appdesigner::storage
