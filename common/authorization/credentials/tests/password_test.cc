/*
 * Checks the password functions by running real bcrypt hashes and random draws. Hashes made by
 * Encrypt are fed back to ComparePassword, next to texts that must not match, and passwords at and
 * beyond the 72-byte limit show that nothing is cut short.
 */
#include "common/authorization/credentials/password.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace veyra::authorization::credentials {
namespace {

TEST(PasswordTest, HashesWithBcryptCost10AndCompares) {
  auto a = Encrypt("secret123");
  auto b = Encrypt("secret123");
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b);
  EXPECT_EQ(a->size(), 60u);
  EXPECT_EQ(a->substr(0, 7), "$2a$10$");
  EXPECT_NE(*a, *b) << "every hash has a salt of its own";
  EXPECT_TRUE(ComparePassword(*a, "secret123"));
  EXPECT_TRUE(ComparePassword(*b, "secret123"));
  EXPECT_FALSE(ComparePassword(*a, "secret124"));
  EXPECT_FALSE(ComparePassword(*a, ""));
  // The 59-character piece fails on its length alone. The "$1$" text is 7 + 53 = 60 characters and
  // the "ab" text 2 + 58 = 60, so those two reach the prefix test and fail there.
  for (const std::string& hash : {std::string(), std::string("garbage"), a->substr(0, 59),
                                  std::string("$1$abc$") + std::string(53, 'x'),
                                  // a DES setting libxcrypt would accept: never a bcrypt text
                                  std::string("ab") + std::string(58, 'c')}) {
    EXPECT_FALSE(ComparePassword(hash, "secret123")) << hash;
  }
}

TEST(PasswordTest, RefusesWhatBcryptWouldCut) {
  std::string max(72, 'p');
  auto ok = Encrypt(max);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ComparePassword(*ok, max));
  // With truncation the longer password would match the hash of its first 72 bytes.
  EXPECT_FALSE(ComparePassword(*ok, max + "x"));

  auto too_long = Encrypt(max + "x");
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().Is(kErrUnhashable));
  EXPECT_EQ(too_long.error().Text(),
            "encryption of password failed: password length exceeds 72 bytes");

  // The explicit length 7 keeps the bytes after the NUL; without it the string would end at "abc".
  auto nul = Encrypt(std::string("abc\0def", 7));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().Is(kErrUnhashable));
  auto abc = Encrypt("abc");
  EXPECT_FALSE(ComparePassword(*abc, std::string("abc\0def", 7)));
}

TEST(PasswordTest, RandomPasswordIsTwelveBase64Characters) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto p = RandomPassword();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 12u);
    // Eight bytes are two groups of three and a rest of two, and a rest of two is padded with one
    // "=".
    EXPECT_EQ(p->back(), '=');
    EXPECT_EQ(
        p->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
        std::string::npos);
    seen.insert(*p);
  }
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace veyra::authorization::credentials
