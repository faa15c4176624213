/*
 * Builds a complete mail from the caller's fields. Compose parses every address before it writes
 * any text, so a bad address or an empty receiver list ends in an error and no partial message. It
 * then appends the headers, a blank line and the encoded body to one string, with FormatDate
 * supplying the date in UTC.
 */
#include "platform/smtp/message.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "platform/smtp/address.h"
#include "platform/smtp/encoding.h"

namespace veyra::smtp {

std::string FormatDate(std::chrono::system_clock::time_point when) {
  time_t seconds = std::chrono::system_clock::to_time_t(when);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  // Fixed English names, because strftime would follow the process locale. Both tables are indexed
  // from zero, as tm_wday (Sunday is 0) and tm_mon are.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  // tm_year counts from 1900, so 106 prints as 2006. The offset is constant because gmtime_r
  // yields UTC.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return buf;
}

Result<Mail> Compose(const HtmlMessage& message, std::chrono::system_clock::time_point date) {
  auto from = ParseAddress(message.from);
  if (!from) return Fail(from.error());
  Mail mail;
  mail.envelope_from = from->address;
  std::vector<Address> to;
  for (const std::string& text : message.to) {
    auto address = ParseAddress(text);
    if (!address) return Fail(address.error());
    bool seen = std::find(mail.recipients.begin(), mail.recipients.end(), address->address) !=
                mail.recipients.end();
    if (seen) continue;
    mail.recipients.push_back(address->address);
    to.push_back(std::move(*address));
  }
  if (mail.recipients.empty()) return Fail("mail: no recipients");

  std::string& out = mail.data;
  out += "From: " + FormatAddress(*from) + "\r\n";
  out += "To: ";
  for (size_t i = 0; i < to.size(); ++i) {
    // A line break followed by a space continues the header, so each further receiver gets a line
    // of its own.
    if (i > 0) out += ",\r\n ";
    out += FormatAddress(to[i]);
  }
  out += "\r\n";
  out += "Subject: " + EncodeHeaderValue(message.subject) + "\r\n";
  out += "Date: " + FormatDate(date) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/html; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: quoted-printable\r\n";
  out += "\r\n";
  out += EncodeQuotedPrintable(message.html);
  out += "\r\n";
  return mail;
}

}  // namespace veyra::smtp
