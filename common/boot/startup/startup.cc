#include "common/boot/startup/startup.h"

#include "common/boot/configuration/config.h"
#include "common/boot/registry/registry.h"
#include "common/boot/version/version.h"
#include "platform/base/input_limits.h"
#include "platform/base/process.h"

namespace veyra::boot {

Logger Initialize() {
  Logger logger = NewLogger();
  if (auto status = InitializeConfig(logger); !status) {
    logger.Fatal("error initialising configuration", {F("error", status.error())});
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

}  // namespace veyra::boot
