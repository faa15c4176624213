#include "common/boot/startup/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

namespace {

// The files the server makes at the top of its data directory: the history's (the "bolt" store)
// and the InfluxDB store's queue and deletions, each also as the temporary file of a replacement
// ("<name>.tmp-<random>"). Beside them it makes the app designer's tree and the scripts' tree.
constexpr std::string_view kMadeFiles[] = {
    "history.db",     "history.db-lock", "history.wal.0",        "history.wal.1",
    "influx-queue.0", "influx-queue.1",  "influx-deletions.json"};

// What the start narrows in the data directory, by path below it: what the server makes there,
// nothing an operator put beside it. In the scripts' tree the library keeps the modes its provider
// gives it (readable by the scripts), each script's own directory is the script's, and the trash
// is narrowed itself (nobody else passes it) while what it holds goes at once.
files::Narrowing Made(std::string_view rel) {
  using files::Narrowing;
  const size_t slash = rel.find('/');
  const std::string_view top = rel.substr(0, slash);
  if (slash == std::string_view::npos) {
    for (std::string_view name : kMadeFiles) {
      if (rel == name || (rel.starts_with(name) && rel.substr(name.size()).starts_with(".tmp-"))) {
        return Narrowing::kEntryOnly;
      }
    }
    return top == "appdesigner" || top == "workflows" ? Narrowing::kEntryAndBelow
                                                      : Narrowing::kNone;
  }
  if (top != "workflows") return Narrowing::kEntryAndBelow;
  const std::string_view below = rel.substr(slash + 1);
  if (below.find('/') != std::string_view::npos) return Narrowing::kEntryAndBelow;
  if (below == "node_modules" || below == "package.json" || below == "package-lock.json" ||
      below.find_first_not_of("0123456789") == std::string_view::npos) {
    return Narrowing::kNone;
  }
  return below == ".trash" ? Narrowing::kEntryOnly : Narrowing::kEntryAndBelow;
}

// True when `dir` is the working directory, under whatever name.
bool IsWorkingDirectory(const std::string& dir) {
  struct stat here {};
  struct stat there {};
  return ::stat(".", &here) == 0 && ::stat(dir.c_str(), &there) == 0 &&
         here.st_dev == there.st_dev && here.st_ino == there.st_ino;
}

}  // namespace

Status PrepareDataDirectory(const std::string& dir, const Logger& logger) {
  if (dir.empty() || IsWorkingDirectory(dir)) return Ok();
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
  Status walked = files::MakeTreePrivate(top, Made, [&](const std::string& path, const Error& err) {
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
