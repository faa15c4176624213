// Files built into the program: a read-only tree of paths and their bytes, made at build time by
// cmake/Embed.cmake, and the two trees the file server reads from (built-in set or a directory).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/embedded.h"
#include "platform/base/error.h"

namespace veyra::servlet {

using veyra::EmbeddedFile;

// A set of built-in files, sorted by path.
class FileSet {
 public:
  FileSet() = default;
  explicit FileSet(std::span<const EmbeddedFile> files);

  std::span<const EmbeddedFile> Files() const { return files_; }

 private:
  std::vector<EmbeddedFile> files_;
};

// An entry of a directory listing.
struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// Where the file server reads from. Paths are cleaned, absolute within the tree ("/", "/a/b").
class FileTree {
 public:
  enum class Kind { kMissing, kFile, kDir };
  struct Stat {
    Kind kind = Kind::kMissing;
    // Unix seconds of the last change; 0 when the tree keeps no times.
    int64_t modified = 0;
  };

  virtual ~FileTree() = default;
  virtual Stat Lookup(std::string_view path) const = 0;
  // The bytes of a file. Built-in files are not copied.
  virtual Result<std::string_view> Read(std::string_view path, std::string& buffer) const = 0;
  // The entries of a directory, sorted by name.
  virtual Result<std::vector<DirEntry>> List(std::string_view path) const = 0;
};

// The tree of a built-in set; the set must outlive it.
std::unique_ptr<FileTree> EmbeddedTree(const FileSet& set);
// The tree of a directory on disk, read afresh for every call.
std::unique_ptr<FileTree> DiskTree(std::string root);

inline const Error kErrNotExist = Error::New("file does not exist");

}  // namespace veyra::servlet
