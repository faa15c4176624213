/*
 * Checks the documentation set built into the program, as the file server would see it. The pages
 * are searched as plain text, while the OpenAPI descriptions are parsed as YAML. CollectRefs
 * gathers the references of a description and Resolve looks each one up in the set, so a renamed
 * file or schema shows up as a failing reference. A last test compares the routes of the module
 * files with those of the root description.
 */
#include "module/meta/internal/docs/docs.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/http/request.h"

namespace veyra::module::meta::docs {
namespace {

// Copies the set into a map by path. Indexing that map with a missing path adds an empty file, so
// tests check with count or for emptiness.
std::map<std::string, std::string> Files() {
  std::map<std::string, std::string> out;
  for (const auto& f : DocsFiles().Files()) out[std::string(f.path)] = std::string(f.data);
  return out;
}

TEST(DocsRewriteTest, StripsTheMountPrefix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/docs", ""},
      {"/docs/", "/"},
      {"/docs/rest/v4/", "/rest/v4/"},
      {"/docs/rest/v4/index.html", "/rest/v4/index.html"},
      {"/doc", "/doc"},
      {"/other/docs", "/other/docs"},
  };
  for (auto [in, out] : cases) {
    // Rewrite works in place; the copy keeps the input for the failure message.
    std::string path = in;
    Rewrite(path);
    EXPECT_EQ(path, out) << in;
  }
}

TEST(DocsSetTest, HoldsThePagesAndEveryFileTheViewerLoads) {
  auto files = Files();
  ASSERT_TRUE(files.count("index.html"));
  EXPECT_NE(files["index.html"].find("<title>Documentation Root</title>"), std::string::npos);
  ASSERT_TRUE(files.count("hub/v4/index.html"));
  // A missing page becomes an empty entry, caught by the next line. Later insertions into the map
  // leave this reference valid.
  const std::string& viewer = files["rest/v4/index.html"];
  ASSERT_FALSE(viewer.empty());
  EXPECT_NE(viewer.find("\"./openapi/corvane.yaml\""), std::string::npos);
  // Every local file the viewer page names is in the set, and nothing comes from elsewhere.
  for (const char* name : {"./swagger-ui.css", "./swagger-ui-bundle.js"}) {
    EXPECT_NE(viewer.find(name), std::string::npos) << name;
    // Skips the "./", so "./swagger-ui.css" is looked up as "rest/v4/swagger-ui.css".
    EXPECT_TRUE(files.count(std::string("rest/v4/") + (name + 2))) << name;
  }
  // Matches the bare letters anywhere in the page, so even a link in a comment fails here.
  EXPECT_EQ(viewer.find("http"), std::string::npos);
  EXPECT_GT(files["rest/v4/swagger-ui-bundle.js"].size(), 100000u);
  EXPECT_NE(files["rest/v4/swagger-ui-bundle.js"].find("SwaggerUIBundle"), std::string::npos);
}

// Follows a "file#/json/pointer" reference relative to the describing file's directory.
YAML::Node Resolve(std::map<std::string, std::string>& files, const std::string& dir,
                   const std::string& ref) {
  size_t hash = ref.find('#');
  std::string file = ref.substr(0, hash);
  if (file.starts_with("./")) file = file.substr(2);
  // Joined as text with no folding of "../". A reference without a file name gives an empty path,
  // so callers put the name in front.
  std::string path = file.empty() ? "" : dir + file;
  if (!files.count(path)) return YAML::Node(YAML::NodeType::Undefined);
  // Parsed anew for each reference, so assigning to the node during the walk cannot affect another
  // lookup.
  YAML::Node node = YAML::Load(files[path]);
  std::string pointer = hash == std::string::npos ? "" : ref.substr(hash + 1);
  auto decoded = http::Unescape(pointer, false);
  if (!decoded) return YAML::Node(YAML::NodeType::Undefined);
  // Starts behind the leading slash. "/paths/~1things" gives the keys "paths" and then "/things";
  // an empty pointer skips the loop and returns the whole document.
  size_t i = 1;
  while (i <= decoded->size() && !decoded->empty()) {
    size_t slash = decoded->find('/', i);
    if (slash == std::string::npos) slash = decoded->size();
    std::string key = decoded->substr(i, slash - i);
    // "~1" must be replaced before "~0": "~01" stands for "~1", and the other order would turn it
    // into a slash.
    for (size_t at; (at = key.find("~1")) != std::string::npos;) key.replace(at, 2, "/");
    for (size_t at; (at = key.find("~0")) != std::string::npos;) key.replace(at, 2, "~");
    // Only maps are walked, so a pointer that steps into a list comes back undefined.
    if (!node.IsMap() || !node[key]) return YAML::Node(YAML::NodeType::Undefined);
    node = YAML::Node(node[key]);
    i = slash + 1;
  }
  return node;
}

// Depth first through maps and lists; the value of a "$ref" is taken as text and not followed, and
// scalars end the descent.
void CollectRefs(const YAML::Node& node, std::vector<std::string>& out) {
  if (node.IsMap()) {
    for (const auto& kv : node) {
      if (kv.first.as<std::string>() == "$ref") {
        out.push_back(kv.second.as<std::string>());
      } else {
        CollectRefs(kv.second, out);
      }
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) CollectRefs(item, out);
  }
}

TEST(DocsSetTest, DescriptionsAreOpenApi302AndEveryReferenceResolves) {
  auto files = Files();
  const std::string dir = "rest/v4/openapi/";
  const std::set<std::string> modules = {
      "agency",   "alarming", "authority", "commander", "gateway", "history",
      "library",  "meta",     "tenants",   "things",    "user",    "web",
      "workflow", "alarm",    "property",  "token",     "common",  "event"};
  std::vector<std::string> descriptions = {dir + "corvane.yaml"};
  for (const auto& m : modules) descriptions.push_back(dir + "modules/" + m + ".yaml");

  for (const std::string& path : descriptions) {
    SCOPED_TRACE(path);
    // Stops the test at a missing file, which indexing would otherwise turn into an empty
    // document.
    ASSERT_TRUE(files.count(path));
    YAML::Node doc;
    ASSERT_NO_THROW(doc = YAML::Load(files[path]));
    EXPECT_EQ(doc["openapi"].as<std::string>(), "3.0.2");
    EXPECT_EQ(doc["info"]["version"].as<std::string>(), "v4");
    ASSERT_TRUE(doc["paths"].IsMap());
    EXPECT_EQ(doc["servers"][0]["url"].as<std::string>(), "/api/{version}");
    EXPECT_EQ(doc["servers"][0]["variables"]["version"]["default"].as<std::string>(), "v4");
    std::vector<std::string> refs;
    CollectRefs(doc, refs);
    const std::string here = path.substr(0, path.rfind('/') + 1);
    for (const std::string& ref : refs) {
      // A reference within the same file gets its file name: "#/x" in "modules/user.yaml" becomes
      // "user.yaml#/x", which Resolve then finds under the file's own directory.
      std::string target = ref.starts_with("#") ? path.substr(here.size()) + ref : ref;
      EXPECT_TRUE(Resolve(files, here, target).IsDefined()) << ref;
    }
  }
}

// The root gathers every route of the served descriptions: they describe the public listener only
// (the mail hand-over of the internal listener is described beside its module, not served).
TEST(DocsSetTest, TheRootGathersEveryRouteOfThePublicListener) {
  auto files = Files();
  const std::string dir = "rest/v4/openapi/";
  YAML::Node root = YAML::Load(files[dir + "corvane.yaml"]);
  std::set<std::string> gathered;
  for (const auto& kv : root["paths"]) gathered.insert(kv.first.as<std::string>());
  for (const auto& f : files) {
    // Module files are taken from the set itself and not from a list, so a new one is checked
    // without a change here.
    if (!f.first.starts_with(dir + "modules/")) continue;
    YAML::Node doc = YAML::Load(f.second);
    for (const auto& kv : doc["paths"]) {
      // Paths are compared as exact text and in one direction only: the root may hold routes that
      // no module file has.
      EXPECT_TRUE(gathered.contains(kv.first.as<std::string>())) << f.first << " " << kv.first;
    }
  }
}

}  // namespace
}  // namespace veyra::module::meta::docs
