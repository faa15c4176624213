/*
 * Runs Validator over small records and compares the status and text of the first error it
 * returns. Mail and Hook carry fixed tags, Holder covers nested, list and unexported fields, and
 * One puts a single tag on a single value. Answer flattens the optional error into a pair, with
 * status 0 and an empty text for success, so a table row can state both outcomes alike. The texts
 * are compared in full, so rewording a message breaks these rows.
 */
#include "common/validator/validator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veyra::validator {
namespace {

// A mail configuration as the reactions carry it.
struct Mail : Record {
  // Optional, so that a missing text and an empty one stay distinct: OptText turns the first into
  // an absent value and the second into a text value.
  std::optional<std::string> Subject, Message, Address;
  std::vector<Field> Fields() const override {
    return {{"Subject", "required", Value::OptText(Subject)},
            {"Message", "required", Value::OptText(Message)},
            {"Address", "required;emails", Value::OptText(Address)}};
  }
};

// Pairs a url check with a method check. Fields are judged in this order, so a hook with two
// faults reports the one in Url.
struct Hook : Record {
  std::optional<std::string> Url, HttpMethod;
  std::vector<Field> Fields() const override {
    return {{"Url", "required;url", Value::OptText(Url)},
            {"HttpMethod", "required;http_method", Value::OptText(HttpMethod)}};
  }
};

// A record with a required title, a list and a slot holding a configuration.
struct Holder : Record {
  std::optional<std::string> Title = "t";
  // Borrowed, not owned: the record it points to must outlive the validation.
  const Record* config = nullptr;
  // Empty by default, which leaves the Config slot without checks until a test sets a tag.
  std::string config_tag;
  // Initial and hidden must never cause an error. A list passes whatever its tag says, and hidden
  // is absent and "required" but skipped as unexported.
  std::vector<Field> Fields() const override {
    return {{"Title", "required", Value::OptText(Title)},
            {"Initial", "required;emails", Value::List()},
            {"Config", config_tag, config ? Value::Ref(Value::Nested(*config)) : Value::Absent()},
            {"hidden", "required", Value::Absent(), /*exported=*/false}};
  }
};

// One field with any tag and value.
struct One : Record {
  std::string tag;
  Value value;
  std::vector<Field> Fields() const override { return {{"Count", tag, value}}; }
};

std::pair<int, std::string> Answer(const std::optional<rest::RestError>& e) {
  return e ? std::pair{e->Status, e->Err} : std::pair{0, std::string()};
}

TEST(Validator, TargetsThatAreNoRecord) {
  EXPECT_EQ(Answer(Validator().Validate(static_cast<const Record*>(nullptr))),
            std::pair(400, std::string("target type not valid")));
  // A Value is accepted as a target when it holds a record; a text gets the same answer as a null
  // pointer.
  EXPECT_EQ(Answer(Validator().Validate(Value::Text("x"))),
            std::pair(400, std::string("target type not valid")));
}

TEST(Validator, RequiredWithTheOptions) {
  Holder h;
  h.Title.reset();
  EXPECT_EQ(Answer(Validator().Validate(&h)).second, "title is required");
  // The first option forgives absent values and the second zero ones. An empty title is present
  // but zero, so it still fails under the first option and passes under the second.
  EXPECT_EQ(Answer(Validator(true, false).Validate(&h)).first, 0);
  h.Title = "";
  EXPECT_EQ(Answer(Validator(true, false).Validate(&h)).second, "title is required");
  EXPECT_EQ(Answer(Validator(false, true).Validate(&h)).first, 0);

  // An absent slot with "required" and a nested record whose own rules apply.
  h.Title = "t";
  h.config_tag = "required";
  EXPECT_EQ(Answer(Validator().Validate(&h)), std::pair(400, std::string("config is required")));
  EXPECT_EQ(Answer(Validator(true, false).Validate(&h)).first, 0);
  Mail m;
  // With a record in the slot "required" is met, and validation moves on to the fields of Mail,
  // where Subject is the first one missing.
  h.config = &m;
  EXPECT_EQ(Answer(Validator().Validate(&h)).second, "subject is required");
}

// The list is split at commas without trimming, so the space after a comma fails the second
// address and a trailing comma leaves an empty last piece. An empty address reports "required"
// although "emails" would reject it too.
TEST(Validator, MailAddresses) {
  struct Case {
    std::optional<std::string> address;
    std::string want;
  } cases[] = {
      {"a@b.co", ""},
      {"a@b.co,c@d.co", ""},
      {"a@b.co, c@d.co", "email not valid"},
      {"a@b.co,", "email not valid"},
      {"a@localhost", "email not valid"},
      {"", "address is required"},
      {std::nullopt, "address is required"},
  };
  for (const auto& c : cases) {
    Mail m;
    // Filled in so that Address is the one field left that can fail.
    m.Subject = m.Message = "s";
    m.Address = c.address;
    EXPECT_EQ(Answer(Validator().Validate(&m)).second, c.want) << c.address.value_or("(none)");
  }
}

// Methods match in any letter case, as "Get" and "delete" show. The field name is lower-cased
// without a separator, hence "httpmethod is required".
TEST(Validator, WebHooks) {
  struct Case {
    std::optional<std::string> url, method;
    std::string want;
  } cases[] = {
      {"http://a.example.com/x", "GET", ""},
      {"https://10.0.0.1:8080/hook?x=1", "Get", ""},
      {"http://localhost/x", "delete", ""},
      {"http://a.example.com", std::nullopt, "httpmethod is required"},
      {"http://a.example.com", "HEAD", "http method not valid"},
      {"http://a.example.com", "OPTIONS", "http method not valid"},
      {"ftp://a.example.com", "GET", "url not valid"},
      {std::nullopt, "GET", "url is required"},
  };
  for (const auto& c : cases) {
    Hook h;
    h.Url = c.url;
    h.HttpMethod = c.method;
    EXPECT_EQ(Answer(Validator().Validate(&h)).second, c.want)
        << c.url.value_or("-") << " " << c.method.value_or("-");
  }
}

// Status 400 means the value broke a rule, 500 that the tag is malformed or its check does not
// suit the kind of value. An equal number passes: 5 meets min=5 and 4 does not. "required;" fails
// because the piece after the semicolon is an empty name, and "min=1=2" because it splits into
// three parts.
TEST(Validator, TagsAndNumbers) {
  struct Case {
    std::string tag;
    Value value;
    std::pair<int, std::string> want;
  } cases[] = {
      {"min=5", Value::Int(5), {0, ""}},
      {"min=5", Value::Int(4), {400, "count should be bigger than 5"}},
      {"min>=5", Value::Uint(4), {400, "count should be bigger than 5"}},
      {"min=1.5", Value::Float(1), {400, "count should be bigger than 1.500000"}},
      {"min=x", Value::Int(1), {500, "parsing \"x\": invalid syntax"}},
      {"min=1",
       Value::Text("a"),
       {500,
        "Wrong usage of validator with field 'Count', expect numeric type, got type "
        "'string'"}},
      {"minLen=3", Value::Text("ab"), {400, "count should be longer than 3"}},
      {"minLen=3",
       Value::Bool(true),
       {500,
        "Wrong usage of validator with field 'Count', expect type 'string', got type "
        "'bool'"}},
      {"url",
       Value::Int(1),
       {500,
        "Wrong usage of validator 'url' with field 'Count', expect type 'string', got type "
        "'int64'"}},
      {"title", Value::Text("1abc"), {400, "title not valid"}},
      {"required;", Value::Text("a"), {500, "invalid validator func name"}},
      {"min=1=2", Value::Int(3), {500, "invalid validator tag"}},
      {"-", Value::Text(""), {0, ""}},
  };
  for (const auto& c : cases) {
    One o;
    o.tag = c.tag;
    o.value = c.value;
    EXPECT_EQ(Answer(Validator().Validate(&o)), c.want) << c.tag;
  }
}

}  // namespace
}  // namespace veyra::validator
