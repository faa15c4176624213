/*
 * Tests signing and parsing of tokens under a clock that the fixture holds at a chosen second, so
 * that expected times can be written as plain numbers. Tokens come from two sources: Tokenize,
 * whose claims are decoded and compared as text, and Forge, which signs any header and claims,
 * including ones Tokenize would never write. Both kinds are then given to Parse, often after the
 * clock has been moved. The last tests cover the process-wide secret and the base64url functions.
 */
#include "common/authorization/credentials/token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/utils/clock.h"

namespace veyra::authorization::credentials {
namespace {

constexpr int64_t kT = 1700000000;
const std::string kSecret = "0123456789abcdef0123456789abcdef";

// Computes the HMAC independently of the code under test, so a mistake in the signing there is not
// repeated here. `len` holds the digest's true size, for example 48 bytes for SHA-384, and cuts
// the larger buffer to it.
std::string Sign(const EVP_MD* md, const std::string& key, const std::string& input) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// A token as a peer would write it: any header and claims, signed with `md` (or not at all).
std::string Forge(const std::string& header, const std::string& claims,
                  const EVP_MD* md = EVP_sha384(), const std::string& key = kSecret) {
  std::string input = Base64UrlEncode(header) + "." + Base64UrlEncode(claims);
  // A null `md` gives an empty signature, but the second dot is still written, so the token keeps
  // its three segments.
  std::string sig = md ? Sign(md, key, input) : "";
  return input + "." + Base64UrlEncode(sig);
}

// The token id claim of a token's claims; empty when there is none.
std::string JtiOf(const std::string& claims) {
  auto j = nlohmann::json::parse(claims, nullptr, false);
  return j.is_object() && j.contains("jti") ? j["jti"].get<std::string>() : "";
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override { SetClock(kT); }
  // The clock override is global to the process and would otherwise leak into later tests.
  void TearDown() override { utils::SetNow(nullptr); }
  static void SetClock(int64_t unix) {
    utils::SetNow([unix] { return utils::TimePoint(std::chrono::seconds(unix)); });
  }
  Tokens tokens_{kSecret};
  Information user_{7, "alice", "", 2, "", "alice@example.com"};
};

TEST_F(TokenTest, AccessTokenHasFixedHeaderAndClaimOrderAndParsesBack) {
  auto signed_token = tokens_.Tokenize(user_, kAccessToken);
  ASSERT_TRUE(signed_token) << signed_token.error().Text();
  const std::string& text = signed_token->token;
  // The header is constant, so its encoded form can be compared as a fixed string.
  EXPECT_EQ(text.substr(0, text.find('.')), "eyJhbGciOiJIUzM4NCIsInR5cCI6IkpXVCJ9");
  size_t a = text.find('.');
  size_t b = text.find('.', a + 1);
  auto claims = Base64UrlDecode(text.substr(a + 1, b - a - 1));
  ASSERT_TRUE(claims);
  std::string jti = JtiOf(*claims);
  // The comparison is on the text, not on parsed JSON, so a change in the order of the claims
  // fails too. The expiry is 1700000000 + 900; the token id is random and is therefore taken from
  // the claims themselves.
  EXPECT_EQ(*claims, R"({"id":7,"username":"alice","tenant":2,"useremail":"alice@example.com",)"
                     R"("aud":"access","exp":1700000900,"jti":")" +
                         jti + R"(","iat":1700000000})");
  EXPECT_EQ(jti.size(), 16u);
  EXPECT_EQ(signed_token->expiration.time_since_epoch(), std::chrono::seconds(kT + 900));

  auto parsed = tokens_.Parse(text);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->token, text);
  EXPECT_EQ(parsed->information, user_);
  EXPECT_EQ(parsed->type, "access");
  EXPECT_EQ(parsed->expiration, signed_token->expiration);

  // Two tokens of one user within one second differ by their token id.
  auto again = tokens_.Tokenize(user_, kAccessToken);
  ASSERT_TRUE(again);
  EXPECT_NE(again->token, text);
  // `a` from the first token is reused: both tokens start with the same header, so their first dot
  // is at the same place.
  EXPECT_NE(JtiOf(*Base64UrlDecode(again->token.substr(a + 1, again->token.rfind('.') - a - 1))),
            jti);
}

TEST_F(TokenTest, KindsSetTheirTimes) {
  struct Case {
    std::string_view kind;
    std::string claims_tail;
    int64_t expiration;
  };
  Information app{7, "", "my-app", 2, "", ""};
  // The refresh expiry is 1700000000 + 2592000, which is 30 days. The app kind has no "exp" and
  // reports expiration 0; the invalid kind has neither "jti" nor "iat".
  for (const Case& c : {
           Case{kRefreshToken, R"("aud":"user","exp":1702592000,"jti":"J","iat":1700000000})",
                1702592000},
           Case{kAppToken, R"("aud":"app","jti":"J","iat":1700000000})", 0},
           Case{kInvalidToken, R"("aud":"invalid","exp":1})", 1},
       }) {
    SCOPED_TRACE(c.kind);
    auto t = tokens_.Tokenize(app, c.kind);
    ASSERT_TRUE(t);
    size_t a = t->token.find('.');
    size_t b = t->token.find('.', a + 1);
    std::string claims = *Base64UrlDecode(t->token.substr(a + 1, b - a - 1));
    std::string want = R"({"id":7,"claim":"my-app","tenant":2,)" + c.claims_tail;
    // "J" stands for the token id, which is random.
    if (auto at = want.find(R"("J")"); at != std::string::npos) {
      EXPECT_EQ(JtiOf(claims).size(), 16u);
      // Replaces only the letter between the quotes, hence at + 1 and length 1.
      want.replace(at + 1, 1, JtiOf(claims));
    }
    EXPECT_EQ(claims, want);
    EXPECT_EQ(t->expiration.time_since_epoch(), std::chrono::seconds(c.expiration));
  }
  auto bad = tokens_.Tokenize(app, "session");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "token scope not supported: session");

  // An app token never expires; a refresh token parses (callers judge the kind).
  auto app_token = tokens_.Tokenize(app, kAppToken);
  // Ten years of 365 days later, far beyond the lifetimes of the access and refresh kinds.
  SetClock(kT + 10 * 365 * 86400);
  auto parsed = tokens_.Parse(app_token->token);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->expiration.time_since_epoch().count(), 0);
  EXPECT_EQ(parsed->information.claim, "my-app");
}

TEST_F(TokenTest, BearerPrefix) {
  std::string token = tokens_.Tokenize(user_, kAccessToken)->token;
  // The prefix matches in any case and is followed by exactly one whitespace character, which may
  // be a tab.
  for (const std::string& ok : {token, "bearer " + token, "Bearer " + token, "BeArEr\t" + token}) {
    EXPECT_TRUE(tokens_.Parse(ok)) << ok;
  }
  // Without whitespace after "bearer" the prefix is not stripped and stays part of the first
  // segment. With two spaces the second one stays in front of the token, where it is not a
  // base64url character.
  for (const std::string& bad : {"bearer" + token, "bearer  " + token, "Bearer: " + token}) {
    EXPECT_FALSE(tokens_.Parse(bad)) << bad;
  }
}

TEST_F(TokenTest, ExpiryIsInclusive) {
  std::string token = tokens_.Tokenize(user_, kAccessToken)->token;
  // The last valid second is the expiry itself, kT + 900; one second later the token is 1s
  // expired.
  SetClock(kT + 900);
  EXPECT_TRUE(tokens_.Parse(token));
  SetClock(kT + 901);
  auto r = tokens_.Parse(token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrExpired));
  EXPECT_EQ(r.error().Text(), "token is expired by 1s");
  // 3725 seconds are 3600 + 120 + 5, hence 1h2m5s.
  SetClock(kT + 900 + 3725);
  EXPECT_EQ(tokens_.Parse(token).error().Text(), "token is expired by 1h2m5s");
}

TEST_F(TokenTest, ATokenThatPassedIsJudgedByItsTimesAgain) {
  std::string token = Forge(R"({"alg":"HS384","typ":"JWT"})",
                            R"({"id":7,"aud":"access","iat":1700000000,"nbf":1700000005})");
  // The first second at which "nbf" holds, so the token passes and is remembered by Parse.
  SetClock(kT + 5);
  auto first = tokens_.Parse(token);
  ASSERT_TRUE(first) << first.error().Text();
  // The remembered entry no longer satisfies "nbf", so Parse has to fall back to the full check to
  // produce the error.
  SetClock(kT + 4);
  EXPECT_EQ(tokens_.Parse(token).error().Text(), "token is not valid yet");
  // This second lies before both "iat" and "nbf"; "iat" is tested first and so gives the message.
  SetClock(kT - 1);
  EXPECT_EQ(tokens_.Parse(token).error().Text(), "Token used before issued");
  SetClock(kT + 5);
  auto again = tokens_.Parse(token);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->information, first->information);
  EXPECT_EQ(again->token, token);
}

TEST_F(TokenTest, ParseRefusals) {
  const std::string hs384 = R"({"alg":"HS384","typ":"JWT"})";
  const std::string access =
      R"({"id":7,"tenant":2,"aud":"access","exp":1700000900,"iat":1700000000})";
  const std::string valid = Forge(hs384, access);
  std::string tampered = valid;
  // A 48-byte signature fills its 64 characters exactly, with no spare bits, so changing the last
  // character always changes the decoded bytes.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    std::string token;
    std::string text;  // empty: accepted
  };
  // Many rows break more than one rule, or could, so the expected text also fixes the order of the
  // checks. In "padded", the 64 signature characters plus "==" make 66, not a multiple of 4, and
  // the error names position 64, the first "=". "expired" lies 10 seconds before kT.
  const Case cases[] = {
      {"hs384", valid, ""},
      {"hs512", Forge(R"({"alg":"HS512","typ":"JWT"})", access, EVP_sha512()), ""},
      {"hs256", Forge(R"({"alg":"HS256"})", access, EVP_sha256()), ""},
      {"padded", valid + "==", "illegal base64 data at input byte 64"},
      {"two segments", valid.substr(0, valid.rfind('.')),
       "token contains an invalid number of segments"},
      {"four segments", valid + ".x", "token contains an invalid number of segments"},
      {"header not base64", "*." + valid.substr(valid.find('.') + 1),
       "illegal base64 data at input byte 0"},
      {"claims not json", Forge(hs384, "not json"), "token segment is not valid JSON"},
      {"claims array", Forge(hs384, "[1]"), "token segment is not a JSON object"},
      {"id negative", Forge(hs384, R"({"id":-1,"aud":"access"})"),
       "token claim \"id\" has a wrong type"},
      {"no alg", Forge(R"({"typ":"JWT"})", access), "signing method (alg) is unspecified."},
      {"unknown alg", Forge(R"({"alg":"HS999"})", access), "signing method (alg) is unavailable."},
      {"alg none", Forge(R"({"alg":"none"})", access, nullptr),
       "'none' signature type is not allowed"},
      {"rs256", Forge(R"({"alg":"RS256"})", access), "key is of invalid type"},
      {"no aud", Forge(hs384, R"({"id":7,"exp":1700000900})"), "not supported: "},
      // The kind is judged before the signature.
      {"foreign aud", Forge(hs384, R"({"id":7,"aud":"robot"})", EVP_sha384(), "other"),
       "not supported: robot"},
      {"kind invalid", Forge(hs384, R"({"id":7,"aud":"invalid"})"), "key is of invalid type"},
      {"wrong key", Forge(hs384, access, EVP_sha384(), "other"), "signature is invalid"},
      {"tampered", tampered, "signature is invalid"},
      // A bad signature is reported in place of a failed time claim.
      {"expired and wrong key",
       Forge(hs384, R"({"aud":"access","exp":1690000000})", EVP_sha384(), "other"),
       "signature is invalid"},
      {"expired", Forge(hs384, R"({"aud":"access","exp":1699999990})"), "token is expired by 10s"},
      {"issued later", Forge(hs384, R"({"aud":"access","iat":1700000001})"),
       "Token used before issued"},
      {"not yet valid", Forge(hs384, R"({"aud":"access","nbf":1700000001})"),
       "token is not valid yet"},
      {"nbf reached", Forge(hs384, R"({"aud":"access","nbf":1700000000,"sub":"x","jti":"y"})"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tokens_.Parse(c.token);
    if (c.text.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.text);
    }
  }
}

TEST_F(TokenTest, InstallationSecret) {
  Information info{1, "admin", "", 1, "", "admin@example.com"};
  // Sets the secret for the whole process and nothing here takes it back, so tests that run later
  // in the same process see it as well.
  SetSecret(kSecret);
  ASSERT_TRUE(HasSecret());
  auto token = Tokenize(info, kAccessToken);
  ASSERT_TRUE(token);
  EXPECT_TRUE(tokens_.Parse(token->token));
  // tokens_ has just accepted this text, so the refusal also shows that an object with another
  // secret does not profit from what tokens_ remembers.
  EXPECT_FALSE(Tokens("another secret").Parse(token->token));
  EXPECT_EQ(Parse(token->token)->information, info);
}

TEST(Base64UrlTest, RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 70; ++i) {
    // The step of 37 wraps around the byte range, so values above 127 occur too. The lengths run
    // from 1 to 70 and meet each remainder modulo 3.
    bytes += static_cast<char>(i * 37 + 250);
    std::string enc = Base64UrlEncode(bytes);
    EXPECT_EQ(enc.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(*Base64UrlDecode(enc), bytes);
  }
  // Full padding is accepted. A lone "Y" carries only 6 bits, "YQ=" has a total length of 3, and
  // "Y=Q=" has a "=" among its data characters.
  EXPECT_EQ(*Base64UrlDecode("YQ=="), "a");
  EXPECT_FALSE(Base64UrlDecode("Y"));
  EXPECT_FALSE(Base64UrlDecode("YQ="));
  EXPECT_FALSE(Base64UrlDecode("Y=Q="));
}

}  // namespace
}  // namespace veyra::authorization::credentials
