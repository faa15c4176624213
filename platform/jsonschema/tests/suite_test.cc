// Runs the draft-07 files of the language-independent JSON Schema test suite (Debian package
// json-schema-test-suite). Every case must pass, in both the quick and the collecting mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/jsonschema/schema.h"

namespace veyra::jsonschema {
namespace {

namespace fs = std::filesystem;

// Remote references need a server, and the optional files test what draft-07 leaves open.
const char* const kSkippedFiles[] = {"refRemote.json"};

// The environment variable wins whenever it is set, even to an empty string. That gives an empty
// path, which is no directory, so the test is skipped.
fs::path SuiteDirectory() {
  if (const char* dir = std::getenv("JSON_SCHEMA_TEST_SUITE_DRAFT7"); dir != nullptr) return dir;
  return "/usr/share/json-schema-test-suite/tests/draft7";
}

// A file is a list of groups, each with one schema and several documents. A document is checked
// four times: quick and collecting, each on a sorted and on an ordered object.
TEST(JsonSchemaSuite, Draft7PassesCompletely) {
  const fs::path dir = SuiteDirectory();
  if (!fs::is_directory(dir)) {
    GTEST_SKIP() << dir << " is missing: install the Debian package json-schema-test-suite "
                 << "(tools/install-deps.sh)";
  }
  std::vector<fs::path> files;
  // The iterator does not descend into subdirectories, so tests kept in one are not picked up.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    const std::string name = entry.path().filename().string();
    if (std::find(std::begin(kSkippedFiles), std::end(kSkippedFiles), name) !=
        std::end(kSkippedFiles)) {
      continue;
    }
    files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps the order of reported failures the same from run
  // to run.
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());

  int cases = 0;
  for (const auto& file : files) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json groups = nlohmann::json::parse(text.str());
    for (const auto& group : groups) {
      const std::string where =
          file.filename().string() + ": " + group.at("description").get<std::string>();
      auto schema = Compile(group.at("schema"));
      // A schema that does not compile ends the whole test, so the groups and files after it are
      // not run.
      ASSERT_TRUE(schema.has_value()) << where << ": " << schema.error().Text();
      for (const auto& test : group.at("tests")) {
        ++cases;
        const bool expected = test.at("valid").get<bool>();
        const auto& data = test.at("data");
        const std::string name = where + " / " + test.at("description").get<std::string>();
        EXPECT_EQ(schema->IsValid(data), expected) << name;
        const auto failures = schema->Validate(data);
        EXPECT_EQ(failures.empty(), expected) << name << ": " << FormatFailures(failures);
        // The dump of a sorted object is itself sorted, so this exercises the other object type,
        // not another member order.
        const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(data.dump());
        EXPECT_EQ(schema->IsValid(ordered), expected) << name << " (ordered)";
        EXPECT_EQ(schema->Validate(ordered).empty(), expected) << name << " (ordered)";
      }
    }
  }
  // Keeps a truncated or nearly empty suite from counting as a pass.
  EXPECT_GT(cases, 300);
}

}  // namespace
}  // namespace veyra::jsonschema
