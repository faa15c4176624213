/*
 * Pins the exact text of the description documents, the conversion to and from the database
 * record, and the bodies accepted as a request. Named builds the sample that the document and
 * record tests start from. Documents are compared as whole strings, so a new member, another order
 * or another indentation fails here.
 */
#include "module/workflow/internal/description/description.h"

#include <gtest/gtest.h>

namespace veyra::module::workflow::description {
namespace {

// Also fills the version, the secret and a script, which must not show up in any document; the
// full comparisons below would reveal them.
WorkflowDescription Named(std::string id, std::string name) {
  WorkflowDescription d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.Version = "1.0.0";
  d.State.Status = kWorkflowNotRunning;
  d.Config.Secret = "never-written";
  d.Scripts["a"] = "b";
  return d;
}

TEST(Description, DocumentHoldsOnlyItsMembersSortedAndIndented) {
  WorkflowDescription d = Named("7", "hello");
  EXPECT_EQ(d.MarshalJSON(),
            "{\n  \"id\": \"7\",\n  \"name\": \"hello\",\n  \"state\": {\n    \"status\": \"not "
            "running\"\n  }\n}");
  d.Title = "a <b> & c";
  d.Description = "text";
  d.State.Reason = "why";
  EXPECT_EQ(d.MarshalJSON(),
            "{\n  \"description\": \"text\",\n  \"id\": \"7\",\n  \"name\": \"hello\",\n  "
            "\"state\": {\n    \"reason\": \"why\",\n    \"status\": \"not running\"\n  },\n  "
            "\"title\": \"a \\u003cb\\u003e \\u0026 c\"\n}");
}

TEST(Description, ListDocument) {
  EXPECT_EQ(MarshalList({}), "[]");
  std::string two = MarshalList({Named("2", "b"), Named("1", "a")});
  EXPECT_EQ(two.substr(0, 14), "[\n  {\n    \"id\"");
  // The list keeps the order it was given: "b" was put in first and is not sorted behind "a".
  EXPECT_LT(two.find("\"b\""), two.find("\"a\""));
  EXPECT_EQ(two.back(), ']');
}

TEST(Description, StoredRecordRoundTrip) {
  WorkflowDescription d = Named("0", "x");
  d.Config.Running = true;
  d.Author = 9;
  auto r = d.ToDBWorkflow();
  EXPECT_EQ(r.ID, 0u);
  EXPECT_EQ(r.Author, 9u);
  EXPECT_TRUE(r.Config.Running);
  // Digits followed by other characters don't count as a number, so the result is 0 and not 12.
  EXPECT_EQ(Named("12x", "x").ToDBWorkflow().ID, 0u);

  r.ID = 42;
  WorkflowDescription back;
  back.FromDBWorkflow(r);
  EXPECT_EQ(back.ID, "42");
  EXPECT_EQ(back.State.Status, kWorkflowRunning);
  EXPECT_TRUE(back.Config.Running);
  EXPECT_TRUE(back.Scripts.empty());
  // Loads into the same object again, so the status must be replaced and not just set on a fresh
  // one.
  r.Config.Running = false;
  back.FromDBWorkflow(r);
  EXPECT_EQ(back.State.Status, kWorkflowNotRunning);
}

TEST(Description, DecodeRequest) {
  struct Case {
    std::string body;
    bool ok;
    std::string name, title, description;
  };
  // The accepted rows show the tolerance: null is an empty request, "version" is dropped, keys
  // match in any case, and text after the first value is left unread. The refused ones are empty
  // or broken input, values that are not objects, and a name that is not a text.
  for (const auto& c : std::vector<Case>{
           {"null", true, "", "", ""},
           {R"({"name":"abc","title":"T","description":"D","version":"9"})", true, "abc", "T", "D"},
           {R"({"NAME":"abc","Title":null})", true, "abc", "", ""},
           {R"({"name":"abc"} trailing text)", true, "abc", "", ""},
           {"", false, "", "", ""},
           {"not json", false, "", "", ""},
           {"[1]", false, "", "", ""},
           {"5", false, "", "", ""},
           {R"({"name":5})", false, "", "", ""},
       }) {
    auto req = DecodeRequest(c.body);
    ASSERT_EQ(req.has_value(), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_FALSE(req.error().Text().empty());
      continue;
    }
    EXPECT_EQ(req->Name, c.name) << c.body;
    EXPECT_EQ(req->Title, c.title) << c.body;
    EXPECT_EQ(req->Description, c.description) << c.body;
    EXPECT_EQ(req->Version, "") << c.body;
  }
}

}  // namespace
}  // namespace veyra::module::workflow::description
