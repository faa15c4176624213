/*
 * Checks the two encoders that keep a mail ASCII with short lines: quoted-printable for the body
 * and encoded words for header values. Exact outputs are compared for small inputs, while longer
 * ones are decoded again by code in the tests and compared with the source text. That way the
 * tests fix the line limits and the content, but not where a long text is broken.
 */
#include "platform/smtp/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veyra::smtp {
namespace {

// Undoes quoted-printable as a mail reader would: soft breaks vanish, "=XX" becomes the byte.
std::string DecodeQuotedPrintable(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out.push_back(text[i]);
    } else if (text.compare(i + 1, 2, "\r\n") == 0) {
      // Skips CR and LF; the loop's own increment takes the "=".
      i += 2;
    } else {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

TEST(QuotedPrintableTest, RoundTripsWithShortLinesAndOnlySafeCharacters) {
  const std::vector<std::string> texts = {
      "",
      "plain",
      "a=b and <b>bold</b>",
      "Grüße aus Köln — 温度 zu hoch ✓",
      std::string(200, 'x'),
      std::string(75, 'x') + "=",  // an escape that does not fit the line
      "trailing blank \nand tab\t\r\nend ",
      "line one\nline two\r\n\r\n.dot line\n",
      "bare\rcarriage",
      std::string("nul\0byte", 8),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string encoded = EncodeQuotedPrintable(text);
    size_t start = 0;
    // With "<=" the piece after a final line break, or an empty encoding, is still looked at once.
    // Then start moves past the size and ends the loop.
    while (start <= encoded.size()) {
      size_t end = encoded.find("\r\n", start);
      if (end == std::string::npos) end = encoded.size();
      std::string line = encoded.substr(start, end - start);
      // The 76 includes the "=" of a soft break but not the CRLF.
      EXPECT_LE(line.size(), 76u) << line;
      // The lower bound also rules out tabs, so the encoder has to escape them, as it does NUL and
      // a lone CR.
      for (unsigned char c : line) EXPECT_TRUE(c >= 32 && c <= 126) << line;
      if (!line.empty()) {
        EXPECT_NE(line.back(), ' ') << line;
      }
      start = end + 2;
    }
    // Line ends are normalised by the encoder: a bare LF comes back as CRLF, an existing CRLF is
    // not doubled, and a CR on its own stays as it was.
    std::string expected;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) expected += '\r';
      expected += text[i];
    }
    EXPECT_EQ(DecodeQuotedPrintable(encoded), expected);
  }
}

TEST(QuotedPrintableTest, EscapesOnlyWhatItMust) {
  EXPECT_EQ(EncodeQuotedPrintable("a = b"), "a =3D b");
  EXPECT_EQ(EncodeQuotedPrintable("ä"), "=C3=A4");
  EXPECT_EQ(EncodeQuotedPrintable("end \nx"), "end=20\r\nx");
  // 75 letters plus the soft break's "=" fill the line to 76; the other 5 move to the next.
  EXPECT_EQ(EncodeQuotedPrintable(std::string(80, 'a')),
            std::string(75, 'a') + "=\r\n" + std::string(5, 'a'));
}

TEST(HeaderValueTest, KeepsPlainTextAndEncodesTheRest) {
  struct Case {
    std::string value;
    std::string encoded;
  };
  // In an encoded word a space is written as "_". A plain value that already looks like an encoded
  // word is encoded too, or a mail reader would decode it to "fake".
  const std::vector<Case> cases = {
      {"Welcome to OVRANT!", "Welcome to OVRANT!"},
      {"", ""},
      {"Temperatur über 30 °C", "=?UTF-8?q?Temperatur_=C3=BCber_30_=C2=B0C?="},
      // A line break must never start a header of its own.
      {"hi\r\nBcc: evil@example.com", "=?UTF-8?q?hi=0D=0ABcc=3A_evil=40example=2Ecom?="},
      {"=?UTF-8?q?fake?=", "=?UTF-8?q?=3D=3FUTF-8=3Fq=3Ffake=3F=3D?="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeHeaderValue(c.value), c.encoded) << c.value;
  }
}

TEST(HeaderValueTest, LongValuesFoldIntoWordsThatKeepCharactersWhole) {
  std::string value;
  // Each round adds 8 bytes that encode to 16 characters, so 640 in total cannot fit one word of
  // at most 75.
  for (int i = 0; i < 40; ++i) value += "Grüße ";
  std::string encoded = EncodeHeaderValue(value);
  std::string decoded;
  size_t start = 0;
  while (start < encoded.size()) {
    size_t end = encoded.find("\r\n ", start);
    if (end == std::string::npos) end = encoded.size();
    std::string word = encoded.substr(start, end - start);
    EXPECT_LE(word.size(), 75u);
    ASSERT_EQ(word.rfind("=?UTF-8?q?", 0), 0u) << word;
    ASSERT_EQ(word.substr(word.size() - 2), "?=");
    // "=?UTF-8?q?" is 10 characters and "?=" is 2, hence 12 off the length.
    std::string body = word.substr(10, word.size() - 12);
    std::string bytes;
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '_') {
        bytes += ' ';
      } else if (body[i] == '=') {
        bytes += static_cast<char>(std::stoi(body.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        bytes += body[i];
      }
    }
    // Every word is valid UTF-8 on its own: it never ends inside a sequence.
    ASSERT_FALSE(bytes.empty());
    // The only non-ASCII characters here are "ü" (C3 BC) and "ß" (C3 9F), so a word that ends on a
    // high byte is whole exactly when C3 stands before that byte.
    unsigned char last = bytes.back();
    EXPECT_TRUE(last < 0x80 ||
                (bytes.size() >= 2 && static_cast<unsigned char>(bytes[bytes.size() - 2]) == 0xc3))
        << word;
    decoded += bytes;
    // Skips CRLF and the space of the fold, which are not part of the value.
    start = end + 3;
  }
  EXPECT_EQ(decoded, value);
}

}  // namespace
}  // namespace veyra::smtp
