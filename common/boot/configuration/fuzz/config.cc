// Loads the server's settings from any bytes: the text up to a line "%%env" is the YAML file,
// each line after it a "NAME=value" environment variable.
#include "common/boot/configuration/config.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "common/boot/configuration/configor.h"

namespace {

std::filesystem::path ConfigFile() {
  auto dir = std::filesystem::temp_directory_path() / ("config-fuzz-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir / "config.yml";
}

veyra::configuration::Config Settings(std::function<std::string(const std::string&)> getenv) {
  veyra::configuration::Config settings;
  settings.Environment = "production";
  settings.Silent = true;
  settings.Args = {"veyra"};
  settings.Getenv = std::move(getenv);
  return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veyra;
  static const std::filesystem::path file = ConfigFile();
  static const bool quiet = (boot::SetSinkForTesting([](std::string_view) {}), true);
  (void)quiet;
  // The layout points into the record. The defaults are the code's own, not input: they are
  // read once, and each input starts from a copy of them (a set field keeps its value).
  static boot::ConfigStruct record;
  static const configuration::Node layout = boot::ConfigLayout(record);
  static const boot::ConfigStruct defaults = [] {
    (void)configuration::Configor::New(Settings([](const std::string&) {  // only crashes count
      return std::string();
    }))
        .Load(layout, {});
    return record;
  }();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find("\n%%env\n");
  std::map<std::string, std::string> env;
  if (split != input.npos) {
    std::string_view rest = input.substr(split + 7);
    while (!rest.empty()) {
      const size_t eol = rest.find('\n');
      const std::string_view line = rest.substr(0, eol);
      const size_t eq = line.find('=');
      if (eq != line.npos) env[std::string(line.substr(0, eq))] = line.substr(eq + 1);
      rest = eol == rest.npos ? std::string_view() : rest.substr(eol + 1);
    }
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << input.substr(0, split);
  record = defaults;
  (void)configuration::Configor::New(  // only crashes count
      Settings([&env](const std::string& name) {
        auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
      }))
      .Load(layout, {file.string()});
  (void)configuration::Describe(layout);  // only crashes count
  return 0;
}
