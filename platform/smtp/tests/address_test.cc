/*
 * Pins down which texts ParseAddress takes as exactly one mailbox, how it splits them into name
 * and address, and how FormatAddress writes such a pair back. The accepting and refusing cases are
 * tables run through one loop each, and the failing text is printed with the failure.
 */
#include "platform/smtp/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veyra::smtp {
namespace {

TEST(ParseAddressTest, Mailboxes) {
  struct Case {
    std::string text;
    std::string name;
    std::string address;
  };
  // Quotes around a local part go when it can stand without them ("john.doe") and stay when it
  // cannot ("john doe" has a space). Quotes around a display name are removed, and a trailing
  // comment in parentheses is dropped without becoming the name.
  const std::vector<Case> cases = {
      {"a@example.com", "", "a@example.com"},
      {"  b.c+tag@sub.example.com  ", "", "b.c+tag@sub.example.com"},
      {"Bob <bob@example.com>", "Bob", "bob@example.com"},
      {"\"Smith, John\" <john@example.com>", "Smith, John", "john@example.com"},
      {"John Q. Public <jqp@example.com>", "John Q. Public", "jqp@example.com"},
      {"Jörg <j@example.com>", "Jörg", "j@example.com"},
      {"<x@example.com>", "", "x@example.com"},
      {"x@example.com (the boss)", "", "x@example.com"},
      {"\"john.doe\"@example.com", "", "john.doe@example.com"},
      {"\"john doe\"@example.com", "", "\"john doe\"@example.com"},
      {"root@[127.0.0.1]", "", "root@[127.0.0.1]"},
  };
  for (const auto& c : cases) {
    auto got = ParseAddress(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->name, c.name) << c.text;
    EXPECT_EQ(got->address, c.address) << c.text;
  }
}

TEST(ParseAddressTest, RefusesWhatIsNotOneMailbox) {
  // The address followed by CRLF matters most: written into an SMTP command, the line break would
  // end that command and start another.
  const std::vector<std::string> cases = {
      "",
      "   ",
      "plainname",
      "@example.com",
      "a@",
      "a@@example.com",
      "a..b@example.com",
      ".a@example.com",
      "a@example.com,b@example.com",  // two addresses are not one
      "a@example.com, b@example.com",
      "Bob <bob@example.com",
      "Bob bob@example.com>",
      "a b@example.com",
      "ä@example.com",  // no internationalised addresses without SMTPUTF8
      "a@example.com\r\nRCPT TO:<evil@example.com>",
      "\"\\\xa0\"@example.com",  // nor a non-ASCII byte behind a backslash
      "\"\\\x7f\"@example.com",
      "\"unclosed@example.com",
      "a@example.com (unclosed",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(ParseAddress(text)) << text;
  }
}

TEST(FormatAddressTest, QuotesOrEncodesNamesThatNeedIt) {
  EXPECT_EQ(FormatAddress({"", "a@example.com"}), "a@example.com");
  EXPECT_EQ(FormatAddress({"Bob", "b@example.com"}), "Bob <b@example.com>");
  EXPECT_EQ(FormatAddress({"Smith, John", "j@example.com"}), "\"Smith, John\" <j@example.com>");
  // The name is not ASCII, so it becomes an encoded word; "ö" is the two UTF-8 bytes C3 B6.
  EXPECT_EQ(FormatAddress({"Jörg", "j@example.com"}), "=?UTF-8?q?J=C3=B6rg?= <j@example.com>");
}

}  // namespace
}  // namespace veyra::smtp
