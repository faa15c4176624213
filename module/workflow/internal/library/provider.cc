/*
 * Installs the packed library below the base directory and checks an installed one. Verify narrows
 * the base directory's mode, then tests presence, owners and modes, version and content digest,
 * stopping at the first failure. Extract clears the installed names, unpacks the archive entry by
 * entry through ExtractAll and ExtractFile, and reads the version back to confirm that the library
 * arrived. Both go through CloseBase before they touch the tree, and both use LibraryVersion. The
 * rules for modes are shared too: what ExtractFile sets is what Misfit later demands.
 */
#include "module/workflow/internal/library/provider.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "common/utils/strings.h"
#include "module/workflow/internal/description/description.h"
#include "module/workflow/internal/library/digest.h"
#include "module/workflow/internal/library/version.h"
#include "platform/files/durable_file.h"
#include "platform/files/tree.h"
#include "platform/process/child.h"

namespace veyra::module::workflow::library {
namespace {

namespace fs = std::filesystem;
using boot::F;

bool TextOrNull(const nlohmann::json& v) { return v.is_null() || v.is_string(); }

// True when every member of `obj` that one of `keys` names (without regard to case) passes
// `check`.
template <typename Check>
bool Members(const nlohmann::json& obj, std::initializer_list<const char*> keys, Check check) {
  // Keys that differ only in case are each checked. `check` gets the lower-case name from `keys`,
  // so callers compare against that alone, and members not listed are ignored.
  for (const auto& [key, value] : obj.items()) {
    std::string name = utils::ToLower(key);
    for (const char* k : keys) {
      if (name == k && !check(k, value)) return false;
    }
  }
  return true;
}

// The version file read as a script description: the members of that form must hold values of
// their types. The version, or nothing when the file does not read so.
std::optional<std::string> DescriptionVersion(const nlohmann::json& doc) {
  // A document that is valid JSON but an array or a bare value has no members to check and is
  // refused here.
  if (!doc.is_object()) return std::nullopt;
  std::string version;
  bool ok = Members(
      doc, {"id", "name", "title", "version", "description", "state", "scripts", "config"},
      [&](std::string_view key, const nlohmann::json& v) {
        if (key == "state") {
          return v.is_null() ||
                 (v.is_object() && Members(v, {"status", "reason"},
                                           [](auto, const auto& m) { return TextOrNull(m); }));
        }
        if (key == "scripts") {
          if (v.is_null()) return true;
          if (!v.is_object()) return false;
          for (const auto& item : v) {
            if (!item.is_string()) return false;
          }
          return true;
        }
        if (key == "config") {
          return v.is_null() ||
                 (v.is_object() && Members(v, {"running"}, [](auto, const nlohmann::json& m) {
                    return m.is_null() || m.is_boolean();
                  }));
        }
        // Reached by the plain text members: id, name, title, version and description. A file
        // without a version still passes and yields an empty string, not nothing.
        if (!TextOrNull(v)) return false;
        if (key == "version" && v.is_string()) version = v.get<std::string>();
        return true;
      });
  if (!ok) return std::nullopt;
  return version;
}

Error ArchiveError(archive* a, const std::string& what) {
  // The library may have no text for a failure, and a null pointer must not be added to a string.
  const char* text = archive_error_string(a);
  return Error::New(what + ": " + (text ? text : "archive failure"));
}

// The destination of an entry below `target`, or kErrUnsafeEntry.
Result<fs::path> Destination(const fs::path& target, const char* name) {
  // Works on the name alone, without looking at the disk; links already on the disk are left to
  // Inside. Any ".." part is refused, even in "a/../b", which would stay below the target.
  if (name == nullptr || *name == '\0') return Fail(kErrUnsafeEntry);
  fs::path rel(name);
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) {
    return Fail(Error::WithText(kErrUnsafeEntry, std::string("unsafe archive entry ") + name));
  }
  for (const auto& part : rel) {
    if (part == "..") {
      return Fail(Error::WithText(kErrUnsafeEntry, std::string("unsafe archive entry ") + name));
    }
  }
  return (target / rel).lexically_normal();
}

// True when `path` resolves to a place inside `root` (both existing as far as they go).
bool Inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  // Resolves links in the part of the path that exists and keeps the rest as written, so a
  // destination not yet made can be tested.
  fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  // Compares whole path components, not characters: "/srv/base2" is not inside "/srv/base". The
  // path is inside when the root's components run out first.
  auto [ri, pi] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  return ri == r.end();
}

// What the archive installs in the base directory; removed whole before it is installed again.
constexpr const char* kInstalled[] = {"node_modules", "package.json", "package-lock.json"};

// The library's modes: the server's user's, directories 0755, files 0644 (programs 0755), so that
// the scripts read it and nobody else changes it.
constexpr mode_t kLibraryDirectory = 0755;
mode_t LibraryFileMode(mode_t archived) { return (archived & 0111) != 0 ? 0755 : 0644; }

// Deeper than any installed package tree.
constexpr int kMaxDepth = 256;
// Larger than any package's description.
constexpr size_t kVersionFileLimit = 1 << 20;

std::string Octal(mode_t mode) {
  // Masked to 07777, a mode needs four digits and the final NUL, so eight bytes are enough.
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// Why the entry of status `st` is not as the provider installs it; empty when it is.
std::string Misfit(const struct stat& st) {
  // The mask keeps the set-user-ID, set-group-ID and sticky bits, so a file of mode 04755 does not
  // pass as 0755.
  const mode_t mode = st.st_mode & 07777;
  if (st.st_uid != ::geteuid()) return "belongs to user " + std::to_string(st.st_uid);
  if (S_ISDIR(st.st_mode)) {
    return mode == kLibraryDirectory ? "" : "has mode " + Octal(mode);
  }
  if (!S_ISREG(st.st_mode)) return "is neither a directory nor a regular file";
  // Through a second hard link the same file could be changed from outside the library's tree.
  if (st.st_nlink != 1) return "has " + std::to_string(st.st_nlink) + " names";
  // The file's own mode is mapped again and must come out unchanged: 0644 and 0755 do, while 0666
  // maps to 0644 and 0700 to 0755, so both are reported.
  return mode == LibraryFileMode(mode) ? "" : "has mode " + Octal(mode);
}

// The directories one extraction has made and found inside its target: the next entries in
// them need neither the walk up through every parent nor the look-up of links again.
using CheckedDirs = std::unordered_set<std::string>;

// Installs the entry whose header `a` has just read. Name, kind and parent are checked before
// anything is made on disk, and `checked` carries known parents from one entry to the next.
Status ExtractFile(archive* a, archive_entry* entry, const fs::path& target, CheckedDirs& checked) {
  VEYRA_TRY_ASSIGN(dest, Destination(target, archive_entry_pathname(entry)));
  const mode_t type = archive_entry_filetype(entry);
  const mode_t perm = archive_entry_perm(entry);
  // A hard link entry is recognised by its link name, not by its type, so it needs a test of its
  // own.
  if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFDIR && type != AE_IFREG)) {
    return Fail(Error::WithText(
        kErrUnsafeEntry, "unsafe archive entry " + std::string(archive_entry_pathname(entry))));
  }
  // A name ending in a slash keeps it in `dest`, so for "node_modules/x/" the parent path is the
  // directory x itself and Inside tests that one.
  const bool known_parent = checked.contains(dest.parent_path().string());
  // An existing link on the way must not lead out of the target.
  if (!known_parent && !Inside(target, dest.parent_path())) {
    return Fail(Error::WithText(kErrUnsafeEntry, "unsafe archive entry " + dest.string()));
  }
  if (type == AE_IFDIR) return files::MakeDirectories(dest.string(), kLibraryDirectory);
  // An archive may name a file without an entry for its directory. The parent is remembered only
  // once it has been checked and made.
  if (!known_parent) {
    VEYRA_TRY(files::MakeDirectories(dest.parent_path().string(), kLibraryDirectory));
    checked.insert(dest.parent_path().string());
  }

  // A new file (what stood there was removed), of its mode whatever the file-creation mask.
  const mode_t mode = LibraryFileMode(perm);
  // O_EXCL refuses a name that already exists, a link included, so an archive that holds the same
  // file twice fails here instead of overwriting the first.
  VEYRA_TRY_ASSIGN(fd, files::OpenRegularFile(dest.string(), O_WRONLY | O_CREAT | O_EXCL, mode));
  // The mode given at creation is cut by the mask: 0644 under 077 would become 0600, which
  // CheckModes would then reject.
  if (::fchmod(fd.Get(), mode) != 0) {
    return Fail("chmod " + dest.string() + ": " + std::strerror(errno));
  }
  const void* block;
  size_t size;
  la_int64_t offset;
  for (;;) {
    // Each block comes with its offset in the file, so it is written at that place and not simply
    // after the last one.
    int rc = archive_read_data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return Fail(ArchiveError(a, "read " + dest.string()));
    const char* p = static_cast<const char*>(block);
    // A write may take only part of the block; pointer, remaining size and offset move on together
    // by what was written.
    while (size > 0) {
      ssize_t n = ::pwrite(fd.Get(), p, size, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail("write " + dest.string() + ": " + std::strerror(errno));
      p += n;
      size -= static_cast<size_t>(n);
      offset += n;
    }
  }
  return Ok();
}

}  // namespace

// `archive` is held by value, but its `zip` is a view: the bytes behind it must outlive the
// provider.
Provider::Provider(std::string path, Archive archive, boot::Logger logger)
    : path_(std::move(path)),
      node_path_((fs::path(path_) / "node_modules").string()),
      archive_(std::move(archive)),
      logger_(std::move(logger)) {}

// True only when the installed description reads properly and its version equals the archive's. A
// file that is missing, too large or malformed gives false without an error in the log; only a
// version that differs or does not parse is logged as one.
bool Provider::LibraryVersion() const {
  std::string file = (fs::path(node_path_) / "ovrant-wot" / "package.json").string();
  logger_.Debug("searching for ovrant-wot library", {F("path", file)});
  auto text = files::ReadRegularFile(file, kVersionFileLimit);
  if (!text) return false;
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return false;
  auto found = DescriptionVersion(doc);
  if (!found) return false;
  auto want = ParseVersion(archive_.version);
  auto got = ParseVersion(*found);
  // The parsed versions are compared, not their text, and both must parse: two unreadable versions
  // do not count as equal.
  if (want && got && *want == *got) {
    logger_.Info("found ovrant-wot library", {F("version", *found)});
    return true;
  }
  logger_.Error("ovrant-wot library version wrong",
                {F("expected", archive_.version), F("found", *found)});
  return false;
}

Status Provider::Verify() const {
  VEYRA_TRY(CloseBase());
  std::error_code ec;
  // An error during the look-up also counts as absent, because the overload with `ec` then returns
  // false.
  if (!fs::exists(node_path_, ec)) return Fail(description::kErrNotFound);
  VEYRA_TRY(CheckModes());
  if (!LibraryVersion()) return Fail(kErrInvalidLibVersion);
  std::string failure;
  std::string digest = TreeDigest(node_path_, false, failure);
  // A finished digest has 64 digits, so an empty one can only mean a failed walk.
  if (digest.empty()) return Fail(failure);
  if (digest == archive_.digest) return Ok();
  return Fail(kErrModifiedLib);
}

Status Provider::CloseBase() const {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) {
    // No base directory yet is no error: Verify then reports the library as not found, and Extract
    // makes the directory.
    if (errno == ENOENT) return Ok();
    return Fail("stat " + path_ + ": " + std::strerror(errno));
  }
  // Clears only the write bits of group and others: 0777 and 0775 become 0755, 02775 becomes
  // 02755, and 0700 is left alone.
  if (S_ISDIR(st.st_mode) && (st.st_mode & 022) != 0 &&
      ::chmod(path_.c_str(), st.st_mode & 07755) != 0) {
    return Fail("chmod " + path_ + ": " + std::strerror(errno));
  }
  return Ok();
}

Status Provider::CheckModes() const {
  auto changed = [](const std::string& what, const std::string& why) {
    return Fail(Error::WithText(kErrModifiedLib, "library entry " + what + " " + why));
  };
  for (const char* name : kInstalled) {
    struct stat st {};
    const std::string path = (fs::path(path_) / name).string();
    if (::lstat(path.c_str(), &st) != 0) {
      // An archive need not carry all three names, so a missing one is passed over; Verify has
      // already looked for "node_modules".
      if (errno == ENOENT) continue;
      return Fail("stat " + path + ": " + std::strerror(errno));
    }
    if (std::string why = Misfit(st); !why.empty()) return changed(name, why);
  }
  std::string name, why;
  // Stops at the first misfit and keeps its name and reason; after a clean walk `why` is empty, as
  // each fitting entry sets it so.
  VEYRA_TRY(files::WalkTree(node_path_, kMaxDepth, [&](const files::TreeEntry& e) {
    why = Misfit(e.st);
    if (why.empty()) return files::Step::kDescend;
    name = e.name;
    return files::Step::kStop;
  }));
  if (!why.empty()) return changed(name, why);
  return Ok();
}

Status Provider::Extract(const Context& stop) const {
  VEYRA_TRY(CloseBase());
  // Clearing the names first lets ExtractFile insist on new files. Script directories beside them
  // stay.
  for (const char* name : kInstalled)
    VEYRA_TRY(files::RemoveTree((fs::path(path_) / name).string()));
  VEYRA_TRY(files::MakeDirectories(path_, kLibraryDirectory));
  VEYRA_TRY(ExtractAll(stop));
  // An archive can unpack without error and still lack the library, or hold another version of it.
  if (!LibraryVersion()) return Fail(kErrLibraryNotFound);
  return Ok();
}

Status Provider::ExtractAll(const Context& stop) const {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), archive_.zip.data(), archive_.zip.size()) != ARCHIVE_OK) {
    return Fail(ArchiveError(a.get(), "open library archive"));
  }
  const fs::path target(path_);
  CheckedDirs checked;
  for (;;) {
    // Asked before each entry, so a stop lets the current file finish and takes effect at the next
    // one.
    if (auto ended = stop.Err()) return Fail(*ended);
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return Ok();
    // After a warning the header is still usable, so the entry is installed; its name and kind are
    // checked all the same.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return Fail(ArchiveError(a.get(), "read library archive"));
    }
    VEYRA_TRY(ExtractFile(a.get(), entry, target, checked));
  }
}

}  // namespace veyra::module::workflow::library
