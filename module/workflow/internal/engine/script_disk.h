// Each script's directory as a file system of its own, the size of its disk limit
// (platform/files/disk_image.h): the image "<dir>.disk" beside the directory, mounted on it
// `nosuid,nodev` from the script's first run until the script is deleted or the server stops.
// Whatever the script holds there, named, unlinked and open, mapped, or in flight over a socket,
// is bounded by the kernel, and nothing written there runs setuid or setgid on the host.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.h"

namespace veyra::module::workflow::engine {

// The image of the script directory `dir`.
std::string DiskImage(const std::string& dir);

// Whether scripts' directories below `base_dir` can be file systems of their own: the server is
// root, "mkfs.ext4" is there, and a small image made, mounted and dropped below `base_dir` works.
// The path of "mkfs.ext4", or why not.
Result<std::string> FindScriptDisks(const std::string& base_dir);

// Mounts a new file system of `bytes` at the script directory `dir` (made when missing), made by
// `mkfs`. What `dir` held before goes; the caller writes again what should stay.
Status MountScriptDisk(const std::string& dir, int64_t bytes, const std::string& mkfs);

// Unmounts the script directory `dir` and removes its image: whatever the script left there goes.
Status DropScriptDisk(const std::string& dir);

// Unmounts what a server that is gone left mounted below `base_dir` and removes the images of
// scripts' directories there ("<digits>.disk").
Status DropStaleScriptDisks(const std::string& base_dir);

}  // namespace veyra::module::workflow::engine
