#include "common/boot/logger/logger.h"
#include "common/boot/version/version.h"

int main() {
  auto log = veyra::boot::NewLogger();
  const auto& v = veyra::boot::Version();
  log.Info("version information", {veyra::boot::F("version", v.version),
                                   veyra::boot::F("platform", v.platform),
                                   veyra::boot::F("commit", v.commit),
                                   veyra::boot::F("built", v.built)});
  return 0;
}
