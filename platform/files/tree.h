// Directory trees that someone else may change while they are walked or removed (a script's
// directory while the script runs), taken with bounded descriptors and memory whatever their
// depth and size: one directory is open at a time, no path is kept (only the current entry's
// name and, per level above the current directory, its identity and where its listing stands),
// links are never followed, and every step back up is checked against the directory it came
// from, so that a directory moved meanwhile cannot lead the walk outside the tree.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <stop_token>
#include <string>

#include "platform/base/error.h"

namespace veyra::files {

inline const Error kErrMoved = Error::New("a directory was moved while its tree was walked");
inline const Error kErrTooDeep = Error::New("the directory tree is too deep");
inline const Error kErrStopped = Error::New("the removal of a directory tree was stopped");

// What a walk does after an entry.
enum class Step { kDescend, kSkip, kStop };

// An entry met by WalkTree.
struct TreeEntry {
  int dir;           // the open directory that holds it
  const char* name;  // its name there
  const struct stat& st;
  int depth;  // 1 for the entries of the top directory
};

// Hands every entry of the tree below the directory `top` to `visit` (depth first, a directory
// before its entries), which may descend into a directory, pass over it (after removing it, say)
// or end the walk. Fails with kErrTooDeep on an entry deeper than `max_depth`, with kErrMoved when
// a directory it is in was moved; what was visited up to then stays visited. Entries that vanish
// meanwhile are passed over.
Status WalkTree(const std::string& top, int max_depth,
                const std::function<Step(const TreeEntry&)>& visit);

// Removes the entry `name` of the directory open at `dir` with everything below it, in time linear
// in the number of entries. One that does not exist counts as removed, and so does one that
// another removal (of this process or another) takes meanwhile: two removals of one tree never
// fail each other. Fails with kErrStopped, leaving the rest, once `stop` is requested.
Status RemoveTree(int dir, const std::string& name, std::stop_token stop = {});
Status RemoveTree(const std::string& path, std::stop_token stop = {});

}  // namespace veyra::files
