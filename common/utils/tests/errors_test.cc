/*
 * Checks how MultiError collects, numbers and returns errors, also under concurrent use, and how
 * Params looks up names with several, one or no values. The text cases go through both an instance
 * and the static Format, so the two must stay in step. Errors are compared by text where wording
 * matters and with SameAs where identity matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/utils/multi_error.h"
#include "common/utils/params.h"

namespace veyra::utils {
namespace {

std::vector<Error> Numbered(int n) {
  std::vector<Error> errs;
  for (int i = 1; i <= n; ++i) errs.push_back(Error::New("e" + std::to_string(i)));
  return errs;
}

TEST(MultiError, TextRules) {
  std::string seventeen = "17 Errors:";
  for (int i = 1; i <= 17; ++i) {
    // One-digit numbers get a leading space and later ones none, giving "9: e9;10: e10;".
    seventeen += (i < 10 ? " " : "") + std::to_string(i) + ": e" + std::to_string(i) + ";";
  }
  struct Case {
    int count;
    std::string want;
  };
  // The 20-error text reuses the 17-error one: substr(2) drops its leading "17", "20" takes its
  // place, and the tail counts the 3 errors not listed.
  const Case cases[] = {
      {0, ""},
      {1, "e1"},
      {2, "2 Errors: 1: e1; 2: e2;"},
      {10, "10 Errors: 1: e1; 2: e2; 3: e3; 4: e4; 5: e5; 6: e6; 7: e7; 8: e8; 9: e9;10: e10;"},
      {17, seventeen},
      {20, "20" + seventeen.substr(2) + "17: and 3 more ..."},
  };
  for (const auto& c : cases) {
    MultiError m;
    for (const auto& e : Numbered(c.count)) m.Append(e);
    EXPECT_EQ(m.Text(), c.want) << c.count << " errors";
    EXPECT_EQ(MultiError::Format(Numbered(c.count)), c.want);
  }
}

TEST(MultiError, AppendIgnoresAbsentErrors) {
  MultiError m;
  // Neither an empty optional nor a successful Status adds an error, so Append reports false.
  EXPECT_FALSE(m.Append(std::optional<Error>{}, Status{}));
  EXPECT_TRUE(m.Empty());
  EXPECT_FALSE(m.Return().has_value());

  Error one = Error::New("one");
  // tl::unexpect builds the Status in its failed state, holding the error.
  EXPECT_TRUE(m.Append(std::optional<Error>{}, Status{tl::unexpect, one}));
  auto ret = m.Return();
  ASSERT_TRUE(ret.has_value());
  EXPECT_TRUE(ret->SameAs(one)) << "a single error comes back as itself";
}

TEST(MultiError, ReturnIsASnapshot) {
  MultiError m;
  m.Append(Error::New("a"), Error::New("b"));
  auto ret = m.Return();
  // This append comes after Return, so the returned error must keep its two parts while the
  // collector grows to three.
  m.Append(Error::New("c"));
  ASSERT_TRUE(ret.has_value());
  EXPECT_EQ(ret->Text(), "2 Errors: 1: a; 2: b;");
  EXPECT_EQ(ret->Parts().size(), 2u);
  EXPECT_EQ(m.Errors().size(), 3u);
}

TEST(MultiError, ConcurrentAppends) {
  MultiError m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m] {
      for (int i = 0; i < 250; ++i) {
        // Text runs between appends so that reading and writing overlap across the four threads; 4
        // times 250 appends must leave 1000 errors.
        m.Append(Error::New("x"));
        (void)m.Text();  // races are what is tested
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.Errors().size(), 1000u);
}

TEST(Params, ValuesGetHas) {
  // The name "empty" is present with no values: Get then gives an empty text with true, while an
  // absent name gives the same text with false. Callers need the flag to tell them apart.
  Params p(Params::Map{{"id", {"1", "2"}}, {"empty", {}}});
  EXPECT_EQ(p.Values("id"), (std::pair<std::vector<std::string>, bool>{{"1", "2"}, true}));
  EXPECT_EQ(p.Values("none"), (std::pair<std::vector<std::string>, bool>{{}, false}));
  EXPECT_EQ(p.Get("id"), (std::pair<std::string, bool>{"1", true}));
  EXPECT_EQ(p.Get("empty"), (std::pair<std::string, bool>{"", true}));
  EXPECT_EQ(p.Get("none"), (std::pair<std::string, bool>{"", false}));
  EXPECT_TRUE(p.Has("empty"));
  EXPECT_FALSE(p.Has("none"));
  EXPECT_FALSE(Params().Has("id"));
  EXPECT_FALSE(Params().Values("id").second);
}

}  // namespace
}  // namespace veyra::utils
