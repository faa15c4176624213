// The shared patterns for names, passwords, e-mail addresses, property names, alarm levels, file
// extensions and URLs. Compiled once, read-only, safe from any thread. Match them anywhere with
// `MatchString` (RE2::PartialMatch); those that must cover the whole text are anchored.
#pragma once

#include <re2/re2.h>

#include <string_view>

namespace veyra::utils {

// An ASCII letter, then 2 to 50 ASCII letters, digits, '_' or '-'.
const RE2& RExpName();
// At least six characters before any line break.
const RE2& RExpPass();
// E-mail addresses; the local part admits the typographic apostrophe, not the ASCII one.
const RE2& RExpMail();
// The characters a property name must not hold.
const RE2& RExpInPropNameNotAllowed();
// Alarm level names.
const RE2& RExpLevel();
// A file extension at the end of a path.
const RE2& RExpFile();
// http(s) URLs; anchored at the start only.
const RE2& RExpURL();

// True when `re` matches anywhere in `text`.
bool MatchString(const RE2& re, std::string_view text);

}  // namespace veyra::utils
