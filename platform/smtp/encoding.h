// The transfer encodings of outgoing mail: quoted-printable bodies (RFC 2045) and encoded words
// in headers (RFC 2047, Q encoding, UTF-8).
#pragma once

#include <string>
#include <string_view>

namespace veyra::smtp {

// Quoted-printable text: line breaks ("\n" or "\r\n") become CRLF, lines are at most 76
// characters (soft breaks "=" CRLF), "=", control bytes, bytes above 0x7e and blanks before a
// line break are escaped as "=XX".
std::string EncodeQuotedPrintable(std::string_view text);

// A header value as it may be written after "Name: ": printable ASCII that fits a line is kept;
// anything else (non-ASCII, control characters such as CR and LF, very long texts, or text that
// would read as an encoded word) becomes UTF-8 Q-encoded words of at most 75 characters, folded
// onto continuation lines. The encoded form is safe in unstructured fields and in phrases.
std::string EncodeHeaderValue(std::string_view value);

// True when `value` cannot be written into a header as it stands.
bool NeedsEncodedWords(std::string_view value);

}  // namespace veyra::smtp
