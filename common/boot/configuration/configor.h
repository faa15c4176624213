// The generic configuration loader: fills a record laid out as sections and keys from, in this
// order, the keys' defaults, YAML files, environment variables and command-line parameters,
// then checks the required keys, the ranges and choices of the values, and refuses command-line
// parameters that no key claims.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/boot/configuration/layout.h"
#include "common/boot/logger/logger.h"
#include "platform/base/error.h"

namespace veyra::configuration {

// A required key was left blank ("Configor.Internal.BaseUrl is required, but blank").
inline const Error kErrRequired = Error::New("required key blank");

// The largest configuration file a load reads; a larger one stops the load.
inline constexpr size_t kMaxFileBytes = size_t{2} << 20;

// The loader's own settings (not the record it fills).
struct Config {
  std::string Environment;  // found from CONFIGOR_ENV and the program path when empty
  std::string ENVPrefix;    // found from CONFIGOR_ENV_PREFIX when empty; "-" means none
  bool Debug = false;
  bool Verbose = false;
  bool Silent = false;
  boot::Logger Logger;

  // The command line, program path first; empty means the process's own command line.
  std::vector<std::string> Args;
  // Reads an environment variable ("" when unset); null means the process environment.
  std::function<std::string(const std::string& name)> Getenv;
};

// One entry of the parameter table.
struct Flag {
  std::string Value;       // as given on the command line, "" when none
  std::string Usage;       // the usage text of the key that claimed the name
  std::string Default;     // the default of that key
  bool Processed = false;  // a key claimed the name
  bool Used = false;       // the name was given on the command line
};

using FlagTable = std::map<std::string, Flag, std::less<>>;

// Splits the arguments after the program path into the parameter table (nothing is claimed yet).
FlagTable ParseCommandLine(const std::vector<std::string>& args);

class Configor {
 public:
  // Reporting modes are also switched on by CONFIGOR_DEBUG_MODE, CONFIGOR_VERBOSE_MODE and
  // CONFIGOR_SILENT_MODE holding any non-empty value.
  static Configor New(Config config);

  // Fills the record from `files` (looked up relative to the working directory). A parameter
  // that no key claims, and "help", end the process through the logger's fatal level ("help"
  // also where a required key is blank). A required key left blank fails with kErrRequired once
  // every source was read, the command line included.
  Status Load(const Node& record, const std::vector<std::string>& files);

  // The environment name: the setting, else CONFIGOR_ENV, else "test" for a test program,
  // else "development".
  std::string GetEnvironment() const;
  std::string GetPrefix() const;

  const Config& Settings() const { return config_; }

 private:
  explicit Configor(Config config) : config_(std::move(config)) {}
  std::string Env(const std::string& name) const;

  Config config_;
};

// Loads `record` with a loader whose settings hold only `logger`.
Status Load(const boot::Logger& logger, const Node& record, const std::vector<std::string>& files);

// The record as text, every key by name and value, secret values masked.
std::string Describe(const Node& record);

}  // namespace veyra::configuration
