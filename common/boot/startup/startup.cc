#include "common/boot/startup/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/boot/configuration/config.h"
#include "common/boot/configuration/configor.h"
#include "common/boot/registry/registry.h"
#include "common/boot/version/version.h"
#include "platform/base/input_limits.h"
#include "platform/base/process.h"
#include "platform/files/durable_file.h"

namespace veyra::boot {

Logger Initialize() {
  Logger logger = NewLogger();
  const Status loaded = InitializeConfig(logger);
  // The version needs no configuration: a load that lacks only a required key still answers it.
  const bool version_only =
      !loaded && loaded.error().Is(configuration::kErrRequired) && Config().Internal.Version;
  if (!loaded && !version_only) {
    logger.Fatal("error initialising configuration", {F("error", loaded.error())});
  }
  if (Config().Internal.Debug) {
    SetLevel(Level::kDebug);
    logger.Info("Debug mode is on");
  }
  if (!SetMaxNesting(Config().Internal.MaxNesting)) {
    logger.Warn("nesting limit out of range, using the default",
                {F("maxnesting", Config().Internal.MaxNesting), F("default", kDefaultMaxNesting)});
  }
  HandleVersion(logger);
  // Every connection holds a descriptor; the HTTP listeners keep a share of the limit free.
  logger.Debug("open files limit", {F("limit", RaiseDescriptorLimit())});
  ServiceRegistry();
  return logger;
}

void HandleVersion(const Logger& logger) {
  const auto& v = Version();
  logger.Info("version information", {F("version", v.version), F("platform", v.platform),
                                      F("commit", v.commit), F("built", v.built)});
  if (Config().Internal.Version) ExitProcess(0);
}

Status PrepareDataDirectory(const std::string& dir, const Logger& logger) {
  if (dir.empty()) return Ok();
  VEYRA_TRY(files::MakeDirectories(dir, files::kPassableDirectory));
  // The configured path may lead through links (an operator's choice); below it none is followed.
  char* real = ::realpath(dir.c_str(), nullptr);
  const std::string top = real != nullptr ? real : dir;
  std::free(real);
  struct stat st {};
  if (::stat(top.c_str(), &st) == 0 && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777) != files::kPassableDirectory &&
      ::chmod(top.c_str(), files::kPassableDirectory) != 0) {
    logger.Warn("the data directory could not be made private",
                {F("directory", dir), F("error", std::string(std::strerror(errno)))});
  }
  size_t failures = 0;
  std::string first, why;
  Status walked = files::MakeTreePrivate(
      top, [](std::string_view name) { return name == "workflows"; },
      [&](const std::string& path, const Error& err) {
        if (failures++ == 0) {
          first = path;
          why = err.Text();
        }
      });
  if (!walked) {
    logger.Warn("the data directory could not be made private",
                {F("directory", dir), F("error", walked.error())});
  }
  if (failures > 0) {
    logger.Warn("files of the data directory could not be made private",
                {F("files", static_cast<unsigned long long>(failures)), F("first", first),
                 F("error", why)});
  }
  return Ok();
}

}  // namespace veyra::boot
