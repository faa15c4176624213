// File systems of a fixed size kept in image files: an ext4 file system made in a sparse file,
// attached to a free loop device that detaches itself once the file system is unmounted, and
// mounted `nosuid,nodev`. What is written there, named or not (a file unlinked while a
// descriptor of it is held anywhere, passed over a socket included), is bounded by the image's
// size: a write beyond fails with ENOSPC. Needs the right to mount (root in the host's mount
// namespace) and loop devices.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.h"

namespace veyra::files {

// Makes the image file `image` of `bytes` anew (a sparse file: it takes from its file system what
// is written) with an empty ext4 file system, made by the program `mkfs` ("mkfs.ext4", run
// without a shell): no blocks kept for root and no journal (the image does not outlive the
// server's run) and one inode per 16 KiB.
Status MakeImage(const std::string& image, int64_t bytes, const std::string& mkfs);

// Mounts the file system of `image` at the directory `dir`, `nosuid,nodev,noatime`, through a free
// loop device that is detached once the file system is unmounted. An empty "lost+found" at its
// root (mkfs makes one) goes.
Status MountImage(const std::string& image, const std::string& dir);

// Unmounts what is mounted at `dir`, at once for new users, the file system itself once nothing
// uses it any more. Nothing mounted there counts as unmounted.
Status Unmount(const std::string& dir);

// Unmounts everything mounted below the directory `dir` (not `dir` itself), deepest first: what a
// process that is gone left mounted there.
Status UnmountBelow(const std::string& dir);

// Whether `dir` is the root of a mount.
bool IsMountPoint(const std::string& dir);

}  // namespace veyra::files
