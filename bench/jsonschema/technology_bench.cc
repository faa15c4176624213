// Validations per second of a "modbus.tcp" thing with 20 properties against the built-in
// thing schema of its technology, next to Ajv on the same schema and document in the same run,
// and the ratio of ours to Ajv's for each mode.
//
// Usage: bench_jsonschema_ajv [seconds per measurement, default 2]
// Ajv runs under the machine's Node.js from the modules that the target bench_ajv_modules
// installs from bench/package-lock.json; without them only our rates are printed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/dependencies/technologies/repository.h"

extern char** environ;

namespace {

using nlohmann::json;
namespace technologies = veyra::dependencies::technologies;

json ThingDocument(std::string_view factory) {
  json thing = json::parse(factory);
  thing["id"] = "42";
  thing["name"] = "press-line-1";
  thing["title"] = "Press line 1";
  thing["description"] = "Hydraulic press on line 1";
  thing["configuration"]["endpoint"] = {{"address", "plc1.factory.example"}, {"port", 502.0}};
  json& properties = thing["properties"];
  for (int i = 1; properties.size() < 20; ++i) {
    const std::string name = "register_" + std::to_string(i);
    properties[name] = {
        {"name", name},       {"title", "Register " + std::to_string(i)},
        {"type", "uint16"},   {"readOnly", false},
        {"unit", "bar"},      {"minimum", 0.0},
        {"maximum", 400.5},   {"area", "Holding Registers"},
        {"address", "40001"}, {"quantity", 1.0},
    };
  }
  return thing;
}

// Calls `validate` in batches for five rounds of `seconds` / 5; validations per second of the
// best round, which on a busy machine is the one least disturbed by other processes.
template <typename F>
double Rate(double seconds, F validate) {
  using Clock = std::chrono::steady_clock;
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    long count = 0;
    double elapsed = 0;
    while (elapsed < seconds / 5) {
      for (int i = 0; i < 1000; ++i) validate();
      count += 1000;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    best = std::max(best, count / elapsed);
  }
  return best;
}

// Runs node on the Ajv side and returns what it printed; empty when it could not run.
std::string RunAjv(const std::string& schema_path, const std::string& document_path,
                   double seconds) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> args = {"node",      VEYRA_AJV_SCRIPT, VEYRA_AJV_MODULES,
                                   schema_path, document_path,    std::to_string(seconds)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  if (spawned == 0) {
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text.clear();
  }
  close(out[0]);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  auto tech = technologies::GetTechnology(std::vector<std::string>{"modbus.tcp"});
  if (!tech) return 1;
  const auto& schema = *(*tech)->ThingSchema;
  const json thing = ThingDocument(*(*tech)->FindDefault(std::vector<std::string>{"modbus.tcp"}));
  if (!schema.IsValid(thing)) {
    std::fprintf(stderr, "document is invalid: %s\n",
                 veyra::jsonschema::FormatFailures(schema.Validate(thing)).c_str());
    return 1;
  }

  std::printf("modbus.tcp thing, %zu properties, %zu bytes, validations per second:\n",
              thing["properties"].size(), thing.dump().size());
  const double first_error =
      Rate(seconds, [&] { (void)schema.IsValid(thing); });  // timed, not checked
  const double all_errors =
      Rate(seconds, [&] { (void)schema.Validate(thing); });  // timed, not checked
  std::printf("veyra first-error %.0f\n", first_error);
  std::printf("veyra all-errors %.0f\n", all_errors);
  std::fflush(stdout);

  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec) /
             ("veyra-ajv-" + std::to_string(static_cast<long>(getpid())));
  std::filesystem::create_directories(dir, ec);
  const std::string schema_path = dir / "schema.json";
  const std::string document_path = dir / "document.json";
  std::ofstream(schema_path) << (*tech)->Descriptor.ThingSchema.at("en");
  std::ofstream(document_path) << thing.dump();
  std::string ajv = RunAjv(schema_path, document_path, seconds);
  std::filesystem::remove_all(dir, ec);
  if (ajv.empty()) {
    std::printf("ajv: not run (build the target bench_ajv_modules; needs node and npm)\n");
    return 0;
  }
  // Ajv prints "<mode> <rate> valid <bool>" per mode.
  std::istringstream lines(ajv);
  for (std::string line; std::getline(lines, line);) {
    std::printf("ajv %s\n", line.c_str());
    std::istringstream fields(line);
    std::string mode;
    double rate = 0;
    if (!(fields >> mode >> rate) || rate <= 0) continue;
    if (mode == "first-error") std::printf("ratio first-error %.2f\n", first_error / rate);
    if (mode == "all-errors") std::printf("ratio all-errors %.2f\n", all_errors / rate);
  }
  return 0;
}
