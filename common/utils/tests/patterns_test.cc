/*
 * Pins the shared patterns by their text or size and by matching and failing samples. The samples
 * run through Check, which uses MatchString, so an unanchored pattern passes when some part of the
 * text fits. The samples sit close to the limits of length and character set, where an edit to a
 * pattern would show first.
 */
#include "common/utils/patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace veyra::utils {
namespace {

struct Case {
  const char* text;
  bool want;
};

// The texts are plain pointers, so temporaries behind c_str() must live until Check returns;
// within the calling expression they do. The failed assertion on a broken pattern leaves just this
// helper, before the samples run.
void Check(const char* name, const RE2& re, std::initializer_list<Case> cases) {
  ASSERT_TRUE(re.ok()) << name << ": " << re.error();
  for (const auto& c : cases) {
    EXPECT_EQ(MatchString(re, c.text), c.want) << name << " on \"" << c.text << "\"";
  }
}

TEST(Patterns, PatternTextsAreKeptExactly) {
  EXPECT_EQ(RExpName().pattern(), R"(^[a-zA-Z][\w-]{2,50}$)");
  EXPECT_EQ(RExpMail().pattern().size(), 70u) << "68 characters, U+2019 takes three bytes";
  EXPECT_EQ(RExpURL().pattern().size(), 169u);
}

TEST(Patterns, Name) {
  // One letter plus 50 more characters is the longest name; the sample with "c" added has 52 and
  // must fail.
  const std::string max51 = "a" + std::string(50, 'b');
  Check("RExpName", RExpName(),
        {{"abc", true},
         {"a-b_c9", true},
         {max51.c_str(), true},
         {(max51 + "c").c_str(), false},
         {"ab", false},
         {"1abc", false},
         {"_abc", false},
         {"ab.c", false},
         {"abç", false},
         {"abc\n", false}});
}

TEST(Patterns, PassLevelFileProperty) {
  // "sec\nret" has six letters, but '.' stops at the line break after three. "secret\nx" passes
  // because nothing anchors the end.
  Check("RExpPass", RExpPass(),
        {{"secret", true}, {"secre", false}, {"sec\nret", false}, {"secret\nx", true}});
  Check("RExpLevel", RExpLevel(),
        {{"a", true},
         {"High_1-x", true},
         {"", false},
         {"a b", false},
         {std::string(51, 'a').c_str(), false}});
  // "/a.x" has one character after the dot and "/a.config" six, both outside 2 to 5; the final
  // slash in "/a.js/" breaks the end anchor.
  Check("RExpFile", RExpFile(),
        {{"/app/main.js", true},
         {"/a.html", true},
         {"/a.x", false},
         {"/a.config", false},
         {"/route/x", false},
         {"/a.js/", false}});
  Check("RExpInPropNameNotAllowed", RExpInPropNameNotAllowed(),
        {{"temp", false}, {"a/b", true}, {"a&b", true}, {"a?", true}, {"a.b-c", false}});
}

TEST(Patterns, Mail) {
  // "root@localhost" fails because the domain needs at least one dot followed by a label, and
  // "a@b." has an empty label there.
  Check("RExpMail", RExpMail(),
        {{"john.doe@example.com", true},
         {"o\u2019brien@example.co.uk", true},
         {"o'brien@example.com", false},
         {"a`b{c}@x-y.org", true},
         {"root@localhost", false},
         {"a@b.", false},
         {"a b@example.com", false}});
}

TEST(Patterns, URL) {
  // Text after a matching start is ignored, so true does not mean that the whole text is a URL.
  // The host classes take lower-case letters only, and a host without a dot passes just as
  // "localhost".
  Check("RExpURL", RExpURL(),
        {{"http://example.com", true},
         {"https://sub.example.com:8443/a/b?x=1&y=2#top", true},
         {"http://192.168.0.1:8080/x", true},
         {"http://localhost:3000", true},
         {"http://example.com anything <follows>", true},
         {"https://a.io/?q=>@", true},
         {"http://EXAMPLE.COM", false},
         {"example.com", false},
         {"ftp://example.com", false},
         {"http://example", false}});
}

}  // namespace
}  // namespace veyra::utils
