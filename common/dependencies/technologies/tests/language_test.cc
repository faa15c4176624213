/*
 * Runs tables of inputs against the language helpers. CanonicalLanguageTag must return the tag in
 * its normal spelling or nullopt, BaseLanguage the first subtag, and ParseAcceptLanguage a list
 * ordered by preference or, for a malformed header, a failed result.
 */
#include "common/dependencies/technologies/language.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace veyra::dependencies::technologies {
namespace {

TEST(LanguageTag, CanonicalForms) {
  // Letter case depends on the subtag: "zh-hant-tw" becomes "zh-Hant-TW". An underscore passes as
  // a separator here, while the header parser below refuses "en_US".
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"en", "en"},
      {"DE", "de"},
      {"en_us", "en-US"},
      {"zh-hant-tw", "zh-Hant-TW"},
      {"es-419", "es-419"},
      {"de-CH-1901", "de-CH-1901"},
      {"en-a-bbb-x-private", "en-a-bbb-x-private"},
      {"", std::nullopt},
      {"e", std::nullopt},
      {"12", std::nullopt},
      {"en-", std::nullopt},
      {"en--us", std::nullopt},
      {"en-u", std::nullopt},  // a singleton without subtags
      {"en-us-ab", std::nullopt},
      {"toolongtag", std::nullopt},
      {"x-private", std::nullopt},  // names no language
      {"de DE", std::nullopt},
  };
  for (const auto& [tag, want] : cases) {
    EXPECT_EQ(CanonicalLanguageTag(tag), want) << tag;
  }
  EXPECT_EQ(BaseLanguage("zh-Hant-TW"), "zh");
  EXPECT_EQ(BaseLanguage("en"), "en");
}

TEST(AcceptLanguage, OrdersByWeightAndKeepsHeaderOrderForTies) {
  using List = std::vector<std::string>;
  // A language without a weight ranks highest, so "de;q=0.5, zh-cn;q=0.9, fr" gives fr, zh-CN, de.
  // The wildcard and languages with weight 0 are dropped from the list without failing the header.
  const std::pair<std::string, List> cases[] = {
      {"", {}},
      {"  ", {}},
      {"en, de; q=0.8", {"en", "de"}},
      {"de;q=0.5, zh-cn;q=0.9, fr", {"fr", "zh-CN", "de"}},
      {"fr;q=0.7, it;q=0.7, de;q=0.70", {"fr", "it", "de"}},
      {"*;q=0.9, de", {"de"}},
      {"de;q=0, en", {"en"}},
      {"de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7", {"de-DE", "de", "en-US", "en"}},
      {"en,,de", {"en", "de"}},
      {"de;Q=1.000", {"de"}},
  };
  for (const auto& [header, want] : cases) {
    auto got = ParseAcceptLanguage(header);
    ASSERT_TRUE(got) << header;
    EXPECT_EQ(*got, want) << header;
  }
}

TEST(AcceptLanguage, RefusesMalformedValues) {
  // One bad element fails the whole header. Weights above 1 or with four decimals are refused, not
  // clamped or rounded.
  for (const char* header : {"en;q=2", "en;q=1.5", "en;q=0.1234", "en;q=", "en;level=1", "en;q=abc",
                             "d e", "12", "en_US", "de;", "-", "en-", "🙂"}) {
    EXPECT_FALSE(ParseAcceptLanguage(header)) << header;
  }
}

}  // namespace
}  // namespace veyra::dependencies::technologies
