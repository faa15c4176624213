/*
 * Checks what Compose makes of an HtmlMessage: the envelope, the recipient list and the exact
 * message bytes, or a failure when an address is unusable. The date is passed in, so the expected
 * text stays fixed.
 */
#include "platform/smtp/message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace veyra::smtp {
namespace {

// 2026-12-14 13:43:36 UTC, a Monday.
const auto kDate = std::chrono::system_clock::time_point(std::chrono::seconds(1797255816));

TEST(ComposeTest, WritesHeadersAndQuotedPrintableHtml) {
  auto mail = Compose({.from = "noreply@example.com",
                       .to = {"a@example.com", " b@example.com", "a@example.com"},
                       .subject = "Welcome to OVRANT!",
                       .html = "<p>Dear user,</p>\n<p>a=b</p>"},
                      kDate);
  ASSERT_TRUE(mail) << mail.error().Text();
  EXPECT_EQ(mail->envelope_from, "noreply@example.com");
  EXPECT_EQ(mail->recipients, (std::vector<std::string>{"a@example.com", "b@example.com"}));
  // In quoted-printable the equals sign starts an escape, so a=b is written a=3Db. The bare
  // newline in the HTML goes out as CRLF.
  EXPECT_EQ(mail->data,
            "From: noreply@example.com\r\n"
            "To: a@example.com,\r\n b@example.com\r\n"
            "Subject: Welcome to OVRANT!\r\n"
            "Date: Mon, 14 Dec 2026 13:43:36 +0000\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "<p>Dear user,</p>\r\n<p>a=3Db</p>\r\n");
}

TEST(ComposeTest, AnyAddressThatDoesNotParseFailsTheWholeMail) {
  // One usable recipient does not save a mail whose other entry is empty.
  const std::vector<HtmlMessage> cases = {
      {.from = "noreply@example.com", .to = {"a@example.com", ""}},
      {.from = "noreply@example.com", .to = {"a@example.com,b@example.com"}},
      {.from = "noreply@example.com", .to = {}},
      {.from = "not an address", .to = {"a@example.com"}},
  };
  for (const auto& c : cases) EXPECT_FALSE(Compose(c, kDate));
}

}  // namespace
}  // namespace veyra::smtp
