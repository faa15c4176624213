#include "platform/url/url.h"

#include <gtest/gtest.h>

#include <string>

namespace veyra::url {
namespace {

struct ParseCase {
  std::string text;
  std::string scheme;
  std::string user;  // Userinfo::String(), "-" for none
  std::string host;
  std::string path;
  std::string raw_query;
  std::string fragment;
  std::string opaque = "";
};

TEST(UrlTest, ParsesComponentsAndGivesTheTextBack) {
  const ParseCase cases[] = {
      {"", "", "-", "", "", "", ""},
      {"http://localhost:8080", "http", "-", "localhost:8080", "", "", ""},
      {"HTTPS://Example.com/a/b?x=1&y=2#top", "https", "-", "Example.com", "/a/b", "x=1&y=2",
       "top"},
      {"http://user:p%40ss@host:1/p", "http", "user:p%40ss", "host:1", "/p", "", ""},
      {"http://user@host", "http", "user", "host", "", "", ""},
      {"http://[::1]:8081/x", "http", "-", "[::1]:8081", "/x", "", ""},
      {"http://[fe80::1%25%C3%A9]/", "http", "-", "[fe80::1%\xC3\xA9]", "/", "", ""},  // a zone
      {"http://h/a%20b", "http", "-", "h", "/a b", "", ""},
      {"http://h/a%2Fb", "http", "-", "h", "/a/b", "", ""},  // keeps its escaped form
      {"/relative/path?q", "", "-", "", "/relative/path", "q", ""},
      {"relative", "", "-", "", "relative", "", ""},
      {"//host/p", "", "-", "host", "/p", "", ""},
      {"mailto:someone@example.com", "mailto", "-", "", "", "", "", "someone@example.com"},
      {"file:///etc/x", "file", "-", "", "/etc/x", "", ""},
      {"http:/only/path", "http", "-", "", "/only/path", "", ""},
      {"http://h?", "http", "-", "h", "", "", ""},
      {"http://h#a%20b", "http", "-", "h", "", "", "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = Parse(c.text);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user ? u->user->String() : "-", c.user);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.raw_query);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->opaque, c.opaque);
    // The scheme is the only part normalised.
    std::string expected = c.text;
    if (expected.starts_with("HTTPS")) expected.replace(0, 5, "https");
    EXPECT_EQ(u->String(), expected);
    auto again = Parse(u->String());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *u);
  }
}

// A path that begins with "//" where no authority is written must not read back as a host.
TEST(UrlTest, PathWithTwoLeadingSlashesStaysAPath) {
  Url with_scheme;
  with_scheme.scheme = "http";
  with_scheme.omit_host = true;
  with_scheme.path = "//h:1/x\xff";
  Url relative;
  relative.path = "//h/x";
  for (const auto& [u, text] :
       {std::pair{with_scheme, "http:/%2Fh:1/x%FF"}, std::pair{relative, "/%2Fh/x"}}) {
    EXPECT_EQ(u.String(), text);
    auto again = Parse(u.String());
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->host, "");
    EXPECT_EQ(again->path, u.path);
  }
}

TEST(UrlTest, EmptyTextIsTheEmptyReference) {
  auto u = Parse("");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, Url{});
  EXPECT_EQ(u->String(), "");
  EXPECT_FALSE(u->IsAbsolute());
}

TEST(UrlTest, RefusesMalformedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"http://h:80x", R"(parse "http://h:80x": invalid port ":80x" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://h/a\nb", R"(parse "http://h/a\nb": net/url: invalid control character in URL)"},
      {"http://h\x7f", R"(parse "http://h\x7f": net/url: invalid control character in URL)"},
      {":no-scheme", R"(parse ":no-scheme": missing protocol scheme)"},
      {"10.0.0.9:4840", R"(parse "10.0.0.9:4840": first path segment in URL cannot contain colon)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://us er@h", R"(parse "http://us er@h": net/url: invalid userinfo)"},
      {"http://h#%g0", R"(parse "http://h#%g0": invalid URL escape "%g0")"},
  };
  for (const auto& [text, message] : cases) {
    auto u = Parse(text);
    ASSERT_FALSE(u) << text;
    EXPECT_EQ(u.error().Text(), message);
  }
}

TEST(UrlTest, HostnameAndPort) {
  const struct {
    std::string text, hostname, port;
  } cases[] = {
      {"http://localhost:8080/x", "localhost", "8080"},
      {"https://example.com", "example.com", ""},
      {"http://[fe80::1%25eth0]:4840", "fe80::1%eth0", "4840"},
      {"http://[::1]", "::1", ""},
      {"http://host:", "host", ""},
      {"/just/a/path", "", ""},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().Text();
    EXPECT_EQ(u->Hostname(), c.hostname) << c.text;
    EXPECT_EQ(u->Port(), c.port) << c.text;
  }
}

TEST(UrlTest, EscapingHelpers) {
  EXPECT_EQ(PathEscape("a b/c?d"), "a%20b%2Fc%3Fd");
  EXPECT_EQ(QueryEscape("a b&c=d"), "a+b%26c%3Dd");
  Url u;
  u.scheme = "http";
  u.host = "h";
  u.path = "/a b";
  u.user = Userinfo{"us@r", "p:w", true};
  EXPECT_EQ(u.String(), "http://us%40r:p%3Aw@h/a%20b");
}

}  // namespace
}  // namespace veyra::url
