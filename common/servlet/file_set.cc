/*
 * Provides the two sources a file server can read from, behind the FileTree interface. Embedded
 * answers by binary search in the sorted list that FileSet's constructor prepares, and derives
 * directories from the file paths, since the list holds only files. Disk keeps nothing but its
 * root and asks the file system on each call. Both sort their listings by name, so callers see the
 * same order from either.
 */
#include "common/servlet/file_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace veyra::servlet {
namespace {

// "/a/b" -> "a/b"; "/" -> "".
std::string_view Relative(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

class Embedded : public FileTree {
 public:
  explicit Embedded(const FileSet& set) : files_(set.Files()) {}

  Stat Lookup(std::string_view path) const override {
    std::string_view rel = Relative(path);
    if (rel.empty()) return {Kind::kDir, 0};
    auto it = LowerBound(rel);
    if (it != files_.end() && it->path == rel) return {Kind::kFile, 0};
    // A directory exists when some file lies below it; "a/" sorts right before its contents.
    std::string prefix = std::string(rel) + "/";
    // Needs its own search: "a-b" sorts before "a/x", so the position found for "a" need not be
    // the start of its contents.
    it = LowerBound(prefix);
    if (it != files_.end() && it->path.starts_with(prefix)) return {Kind::kDir, 0};
    return {};
  }

  Result<std::string_view> Read(std::string_view path, std::string&) const override {
    std::string_view rel = Relative(path);
    auto it = LowerBound(rel);
    if (it == files_.end() || it->path != rel) return Fail(kErrNotExist);
    return it->data;
  }

  // Walks the files under the prefix and keeps the first segment of what remains: below "a/", the
  // path "a/b/c" yields the directory "b". An unknown directory gives an empty list, not a
  // failure.
  Result<std::vector<DirEntry>> List(std::string_view path) const override {
    std::string prefix(Relative(path));
    if (!prefix.empty()) prefix += "/";
    std::vector<DirEntry> out;
    for (auto it = LowerBound(prefix); it != files_.end() && it->path.starts_with(prefix); ++it) {
      std::string_view rest = it->path.substr(prefix.size());
      size_t slash = rest.find('/');
      DirEntry entry{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
      // Comparing with the last entry is enough, because files of one subdirectory share a prefix
      // and so stand next to each other.
      if (out.empty() || out.back().name != entry.name) out.push_back(std::move(entry));
    }
    // Path order is not name order: "b-c" comes before "b/x", but the name "b" belongs before
    // "b-c".
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

 private:
  std::span<const EmbeddedFile>::iterator LowerBound(std::string_view path) const {
    return std::lower_bound(files_.begin(), files_.end(), path,
                            [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  }
  // Must be in path order, or the binary search misses files.
  std::span<const EmbeddedFile> files_;
};

class Disk : public FileTree {
 public:
  explicit Disk(std::string root) : root_(std::move(root)) {}

  // Every failure of stat, not only absence, counts as missing, and so does anything that is
  // neither a directory nor a regular file. stat follows symbolic links, so a link is reported as
  // its target.
  Stat Lookup(std::string_view path) const override {
    struct stat st {};
    if (::stat(Join(path).c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) return {Kind::kDir, st.st_mtime};
    if (S_ISREG(st.st_mode)) return {Kind::kFile, st.st_mtime};
    return {};
  }

  Result<std::string_view> Read(std::string_view path, std::string& buffer) const override {
    int fd = ::open(Join(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // ENOTDIR arises when a file is used as a directory, as in "/a.txt/b"; for the caller that
      // is as absent as ENOENT.
      if (errno == ENOENT || errno == ENOTDIR) return Fail(kErrNotExist);
      return Fail(Error::New(std::string("open: ") + std::strerror(errno)));
    }
    buffer.clear();
    char chunk[65536];
    while (true) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, since close may overwrite errno.
        int e = errno;
        ::close(fd);
        return Fail(Error::New(std::string("read: ") + std::strerror(e)));
      }
      if (n == 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    // The view points into the caller's buffer and is valid only until that buffer changes or goes
    // away.
    return std::string_view(buffer);
  }

  Result<std::vector<DirEntry>> List(std::string_view path) const override {
    std::error_code ec;
    std::vector<DirEntry> out;
    // The error_code overloads report failures without throwing. A failure to open or advance ends
    // the loop and discards the entries gathered so far; one from is_directory merely leaves that
    // entry a non-directory, because increment then sets `ec` anew.
    for (std::filesystem::directory_iterator it(Join(path), ec), end; !ec && it != end;
         it.increment(ec)) {
      out.push_back({it->path().filename().string(), it->is_directory(ec)});
    }
    if (ec) return Fail(Error::New("list: " + ec.message()));
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

 private:
  // `path` is cleaned and absolute, so it never climbs out of the root.
  std::string Join(std::string_view path) const {
    std::string out = root_;
    // An empty root means the working directory: "/a" becomes "./a" instead of an absolute path.
    if (out.empty()) out = ".";
    out += path;
    return out;
  }
  std::string root_;
};

}  // namespace

// Entries with an empty path are dropped, as they would appear nameless in the top listing. Paths
// are expected without a leading slash, because Embedded strips it from what it looks up.
FileSet::FileSet(std::span<const EmbeddedFile> files) : files_(files.begin(), files.end()) {
  std::erase_if(files_, [](const EmbeddedFile& f) { return f.path.empty(); });
  std::sort(files_.begin(), files_.end(),
            [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; });
}

std::unique_ptr<FileTree> EmbeddedTree(const FileSet& set) {
  return std::make_unique<Embedded>(set);
}

std::unique_ptr<FileTree> DiskTree(std::string root) { return std::make_unique<Disk>(root); }

}  // namespace veyra::servlet
