// The identity of this build, fixed when the program is built.
#pragma once

#include <string>

namespace veyra::boot {

struct VersionRecord {
  std::string version;   // the release, "v4.1.1"
  std::string platform;  // operating system and processor of the build, "linux/amd64"
  std::string commit;    // short id of the source revision, "unknown" outside git
  std::string built;     // build time, day.month.year hours:minutes:seconds
};

const VersionRecord& Version();

}  // namespace veyra::boot
