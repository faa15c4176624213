// Each script's directory as a file system of its own, the size of its disk limit
// (platform/files/disk_image.h): the image "<dir>.disk" beside the directory, mounted on it
// `nosuid,nodev` from the script's first run until the script is deleted or the server stops.
// Whatever the script holds there, named, unlinked and open, mapped, or in flight over a socket,
// is bounded by the kernel, and nothing written there runs setuid or setgid on the host.
//
// The server's own files there ("package.json", "script.js") never depend on room the script can
// take: the file system keeps blocks for root (the server; the script runs as another user), and
// each file is replaced by exchanging it with a spare of the server's in a directory only root
// reaches (".server"), so a write needs no new inode either. The file system's root belongs to
// the server (sticky, writable by the script's group), so that the script can neither rename nor
// remove the server's entries in it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/error.h"

namespace veyra::module::workflow::engine {

// Scripts are refused while the data directory's disk has no room for their disks.
inline const Error kErrNoRoom =
    Error::New("scripts cannot start: the data directory's disk has no room for the script's disk");
// ... and while no loop device is free for a script's file system.
inline const Error kErrNoLoopDevice = Error::New(
    "scripts cannot start: no free loop device for the script's file system (loop devices)");
// A program text that cannot fit under the script's disk limit.
inline const Error kErrTextTooLarge = Error::New("program text too large for the disk limit");

// The longest program text a script with the disk limit `disk` takes: a sixteenth of it, at
// most 16 MiB.
int64_t MaxScriptText(int64_t disk);

// kErrTextTooLarge, saying the bound, when `size` passes MaxScriptText(disk).
Status CheckScriptText(size_t size, int64_t disk);

// The room a script's file system keeps for the server's files: each of them twice (the old
// and the new one while it is replaced), with room to spare.
int64_t ServerRoom(int64_t disk);

// The image of the script directory `dir`.
std::string DiskImage(const std::string& dir);

// Whether scripts' directories below `base_dir` can be file systems of their own: the server is
// root, "mkfs.ext4" is there, and a small image made, mounted and dropped below `base_dir` works.
// The path of "mkfs.ext4", or why not.
Result<std::string> FindScriptDisks(const std::string& base_dir);

// Mounts a new file system at the script directory `dir` (made when missing), made by `mkfs`:
// `disk` bytes for the script and ServerRoom(disk) more kept for root, all allocated now
// (kErrNoRoom when the data directory's disk lacks them; `dir` then stays as it is). What `dir`
// held before goes; the caller writes again what should stay. `devices` is where the loop devices
// are (kErrNoLoopDevice when none is free).
Status MountScriptDisk(const std::string& dir, int64_t disk, const std::string& mkfs,
                       const std::string& devices = "/dev");

// A write of the server's file that found the data directory's disk full.
inline const Error kErrNoSpace = Error::New("no space left on the data directory's disk");

// Replaces the server's file `name` in the script's directory open as `root` (`dir` in error
// texts) with `bytes`, owned by the server with the group `gid` (none: -1) and `mode`. Everything
// is done beneath `root`, never through a link or a path the script could replace. With `spares`
// (the directory is a file system of its own, made by MountScriptDisk) the bytes go into the
// server's spare of the file in ".server" and the two are exchanged, so that neither room nor an
// inode the script took stop it; without, into a new file beside it ("<name>.tmp-<random>",
// forced to disk) that is renamed over it (kErrNoSpace when the disk is full). Whatever stood at
// `name` goes: the old file, or a link, directory, FIFO or file the script put there; so does
// whatever stands at ".server" unless it is the server's own directory, which is made anew.
Status WriteServerFile(int root, const std::string& dir, const std::string& name,
                       const std::string& bytes, gid_t gid, mode_t mode, bool spares);

// Unmounts the script directory `dir` and removes its image: whatever the script left there goes.
Status DropScriptDisk(const std::string& dir);

// Unmounts what a server that is gone left mounted below `base_dir` and removes the images of
// scripts' directories there ("<digits>.disk").
Status DropStaleScriptDisks(const std::string& base_dir);

// The room on the data directory's disk that the scripts' disks take: a script's image when it
// is made, or, for a script whose directory lies on that disk itself, its limit less what it
// holds while it runs. Either is refused (kErrNoRoom) unless the disk keeps `reserve` bytes free
// for the server beside it.
class DiskRoom {
 public:
  DiskRoom(std::string dir, int64_t reserve) : dir_(std::move(dir)), reserve_(reserve) {}

  // What a running script without a file system of its own may still write, until dropped.
  class Claim {
   public:
    ~Claim();
    // What its directory holds now, as the watch measured it.
    void Used(int64_t bytes);

   private:
    friend class DiskRoom;
    Claim(DiskRoom& room, int64_t limit) : room_(room), limit_(limit) {}
    DiskRoom& room_;
    const int64_t limit_;
    int64_t open_ = 0;  // what it may still write, counted in the room's total
  };

  // Runs `allocate`, which takes `bytes` of the disk, when the room allows it; one at a time.
  Status Allocate(int64_t bytes, const std::function<Status()>& allocate);
  // Claims `limit` less `used` for a script that starts.
  Result<std::unique_ptr<Claim>> Take(int64_t limit, int64_t used);
  int64_t Reserve() const { return reserve_; }

 private:
  // kErrNoRoom unless `bytes` more leave the reserve free. With mu_ held.
  Status Check(int64_t bytes) const;

  const std::string dir_;
  const int64_t reserve_;
  std::mutex mu_;
  int64_t claimed_ = 0;  // what the running scripts' claims may still write
};

}  // namespace veyra::module::workflow::engine
