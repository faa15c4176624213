// The script library: the JavaScript packages every script can load, carried inside the program
// as one zip archive and installed below the scripts' base directory, so that the runtime finds
// its "node_modules" from every script directory. An installed tree is checked by its modes, its
// version and the digest of its content; one that is missing, of another version, changed in any
// byte or in any mode or owner is installed anew.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/boot/logger/logger.h"
#include "platform/base/error.h"
#include "platform/context/context.h"

namespace veyra::module::workflow::library {

inline const Error kErrInvalidLibVersion = Error::New("invalid library version found");
inline const Error kErrModifiedLib = Error::New("modification on library detected");
inline const Error kErrLibraryNotFound =
    Error::New("ovrant-wot library not found/readable/correct");
// An archive entry that would land outside the target or is no directory or regular file.
inline const Error kErrUnsafeEntry = Error::New("unsafe archive entry");

// An archive and what its installed "node_modules" must look like.
struct Archive {
  std::string_view zip;
  std::string version;  // of "ovrant-wot/package.json"
  std::string digest;   // TreeDigest of the installed "node_modules"
};

class Provider {
 public:
  // Installs into `path` (the scripts' base directory); the packages land in "node_modules".
  Provider(std::string path, Archive archive, boot::Logger logger);

  // Success when the installed tree is there, as the provider installs it (every entry the
  // server's user's, of one name, directories 0755, files 0644 or 0755 for programs), of the
  // archive's version and of its digest; otherwise the engine's kErrNotFound,
  // kErrInvalidLibVersion, kErrModifiedLib or the walk's failure. Takes first the rights to
  // write from group and others on the base directory, so that nobody else replaces the library
  // while it is checked or installed.
  Status Verify() const;
  // Removes what the archive installs ("node_modules", "package.json", "package-lock.json",
  // whatever stands at those names) and extracts the archive into the base directory, every
  // entry new and of the library's modes whatever the file-creation mask. Refuses entries with
  // absolute names, ".." or links (kErrUnsafeEntry) before writing them. Ends with the error of
  // `stop` once it ends (a stop of the server): the tree left half-made is installed anew at the
  // next start, which finds it changed.
  Status Extract(const Context& stop) const;

 private:
  Status CloseBase() const;
  Status CheckModes() const;
  bool LibraryVersion() const;
  Status ExtractAll(const Context& stop) const;

  std::string path_;
  std::string node_path_;
  Archive archive_;
  boot::Logger logger_;
};

// The library this program carries.
const Archive& BuiltinArchive();

}  // namespace veyra::module::workflow::library
