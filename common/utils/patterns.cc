#include "common/utils/patterns.h"

#include "common/boot/logger/logger.h"

namespace veyra::utils {
namespace {

// The pattern texts are used exactly as written: RE2 reads "\/", "\:" and "\#" as the plain
// characters, "\w" and "\d" as ASCII classes, '.' without line breaks and '$' at the very end
// only, which is the meaning these patterns rely on.
constexpr const char* kName = R"(^[a-zA-Z][\w-]{2,50}$)";
constexpr const char* kPass = R"(^.{6,})";
constexpr const char* kMail =
    "^[a-zA-Z0-9.!#$%&\u2019*+/=?^_`{|}~-]+@[a-zA-Z0-9-]+(?:\\.[a-zA-Z0-9-]+)+$";
constexpr const char* kInPropNameNotAllowed = R"([/&?]+)";
constexpr const char* kLevel = R"(^[a-zA-Z0-9_-]{1,50}$)";
constexpr const char* kFile = R"(\.\w{2,5}$)";
// In the query's class "=-@" is a range: '=', '>', '?' and '@'.
constexpr const char* kURL =
    R"(^(https?:\/\/)((([a-z\d]([a-z\d-]*[a-z\d])*)\.)+[a-z]{2,}|((\d{1,3}\.){3}\d{1,3})|(localhost))(\:\d+)?(\/[-a-zA-Z\d%_.~+@]*)*(\?[;&a-zA-Z\d%_.~+=-@]*)?(\#[-a-zA-Z\d_]*)?)";

// A pattern that does not compile is a fault of this file: it ends the process at first use.
const RE2& Compile(const char* pattern) {
  // Leaked on purpose: the patterns outlive every thread that may still use them at exit.
  auto* re = new RE2(pattern, RE2::Quiet);
  if (!re->ok()) {
    boot::DefaultLogger().Fatal("pattern does not compile",
                                {boot::F("pattern", pattern), boot::F("error", re->error())});
  }
  return *re;
}

}  // namespace

const RE2& RExpName() {
  static const RE2& re = Compile(kName);
  return re;
}
const RE2& RExpPass() {
  static const RE2& re = Compile(kPass);
  return re;
}
const RE2& RExpMail() {
  static const RE2& re = Compile(kMail);
  return re;
}
const RE2& RExpInPropNameNotAllowed() {
  static const RE2& re = Compile(kInPropNameNotAllowed);
  return re;
}
const RE2& RExpLevel() {
  static const RE2& re = Compile(kLevel);
  return re;
}
const RE2& RExpFile() {
  static const RE2& re = Compile(kFile);
  return re;
}
const RE2& RExpURL() {
  static const RE2& re = Compile(kURL);
  return re;
}

bool MatchString(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace veyra::utils
