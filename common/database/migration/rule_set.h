// A set of migration rules as data, so that each generation's rules live in a library of their
// own and the migrator's registration takes them all in one place.
#pragma once

#include <string>
#include <vector>

#include "common/database/migration/migrator.h"

namespace veyra::database::migration {

struct RuleSpec {
  std::string title;
  RuleTime time;
  // Exactly one of the two.
  std::vector<std::string> statements;
  TxFunc tx;
};

// A rule that meets data it cannot work with: the migrator reports it as a critical error.
inline Error CriticalError(const std::string& text) {
  return Error::WithText(kErrCritical, kErrCritical.Text() + text);
}

}  // namespace veyra::database::migration
