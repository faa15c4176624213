// File systems of a fixed size kept in image files: an ext4 file system made in a file whose
// blocks are allocated on its own file system when it is made (never sparse), attached to a free
// loop device that detaches itself once the file system is unmounted, and mounted `nosuid,nodev`.
// What is written there, named or not (a file unlinked while a descriptor of it is held anywhere,
// passed over a socket included), is bounded by the image's size: a write beyond fails with ENOSPC.
// Needs the right to mount (root in the host's mount namespace) and loop devices.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.h"

namespace veyra::files {

// The image's own file system has no room for it.
inline const Error kErrNoRoom = Error::New("no room for the image");
// No loop device is free, or the one the kernel offers has no device file.
inline const Error kErrNoLoopDevice = Error::New("no free loop device");

// Makes the image file `image` of `bytes` anew, all its blocks allocated at once (kErrNoRoom when
// its file system lacks them: what is written into it later never needs room there), with an
// empty ext4 file system, made by the program `mkfs` ("mkfs.ext4", run without a shell): of it
// `reserved` bytes (rounded up to whole blocks) are kept for root, no journal (the image does not
// outlive the server's run) and one inode per 16 KiB.
Status MakeImage(const std::string& image, int64_t bytes, const std::string& mkfs,
                 int64_t reserved = 0);

// Mounts the file system of `image` at the directory `dir`, `nosuid,nodev,noatime`, through a free
// loop device (found through `devices`/loop-control and opened as `devices`/loop<n>;
// kErrNoLoopDevice when there is none) that is detached once the file system is unmounted. An
// empty "lost+found" at its root (mkfs makes one) goes.
Status MountImage(const std::string& image, const std::string& dir,
                  const std::string& devices = "/dev");

// Unmounts what is mounted at `dir`, at once for new users, the file system itself once nothing
// uses it any more. Nothing mounted there counts as unmounted.
Status Unmount(const std::string& dir);

// Unmounts everything mounted below the directory `dir` (not `dir` itself), deepest first: what a
// process that is gone left mounted there.
Status UnmountBelow(const std::string& dir);

// Whether `dir` is the root of a mount.
bool IsMountPoint(const std::string& dir);

}  // namespace veyra::files
