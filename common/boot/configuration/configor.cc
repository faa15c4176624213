#include "common/boot/configuration/configor.h"

#include <sys/stat.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <type_traits>

namespace veyra::configuration {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// "[a b]": a list as the messages print it.
std::string ListText(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

std::vector<std::string> ProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

bool IsRegularFile(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "config.yml" with "development" gives "config.development.yml"; the extension starts at the
// last "." after the last "/".
std::string FileForEnvironment(const std::string& file, const std::string& env) {
  const size_t slash = file.rfind('/');
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return file + "." + env;
  }
  return file.substr(0, dot) + "." + env + file.substr(dot);
}

// ---- Decoding YAML onto the record ------------------------------------------------------------

// A plain scalar is resolved by its text (yes, 12, ~); a quoted one is always text.
bool IsPlain(const YAML::Node& node) { return node.Tag() == "?" || node.Tag().empty(); }

bool ParseBool(const std::string& s, bool& out) {
  static const char* const kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                      "True", "TRUE", "on",  "On",  "ON"};
  static const char* const kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                       "False", "FALSE", "off", "Off", "OFF"};
  for (const char* t : kTrue) {
    if (s == t) return out = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return out = false, true;
  }
  return false;
}

// A YAML 1.1 integer: optional sign, then decimal, "0x" hex, "0o"/"0" octal or "0b" binary digits,
// with "_" as a separator. Sets `overflow` when it is one but does not fit.
bool ParseInt(const std::string& text, int64_t& out, bool& overflow) {
  overflow = false;
  std::string s;
  for (char c : text) {
    if (c != '_') s += c;
  }
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  if (s.size() - i >= 2 && s[i] == '0') {
    const char p = s[i + 1];
    if (p == 'x' || p == 'X') {
      base = 16, i += 2;
    } else if (p == 'b' || p == 'B') {
      base = 2, i += 2;
    } else if (p == 'o' || p == 'O') {
      base = 8, i += 2;
    } else {
      base = 8, i += 1;
    }
  }
  if (i >= s.size()) return false;
  uint64_t magnitude = 0;
  const char* first = s.data() + i;
  const char* last = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(first, last, magnitude, base);
  if (ptr != last) return false;
  if (ec == std::errc::result_out_of_range) return overflow = true, true;
  if (ec != std::errc()) return false;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (magnitude > kMax + 1) return overflow = true, true;
    out = magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > kMax) return overflow = true, true;
    out = static_cast<int64_t>(magnitude);
  }
  return true;
}

// A yes/no value given as text (a variable or a flag): the YAML words and "1", "t", "0", "f".
bool ParseSwitch(const std::string& s, bool& out) {
  if (ParseBool(s, out)) return true;
  if (s == "1" || s == "t" || s == "T") return out = true, true;
  if (s == "0" || s == "f" || s == "F") return out = false, true;
  return false;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A node that does not decode, as a message names it: its text, or what it is.
std::string Shown(const YAML::Node& node) {
  if (node.IsMap()) return "a mapping";
  if (node.IsSequence()) return "a list";
  std::string value = node.Scalar();
  if (value.size() > 30) value = value.substr(0, 27) + "...";
  return Quoted(value);
}

// A key's range as messages write it ("0 (no limit) or 1 to 1000000", "1s to 24h0m0s"); empty
// without one.
template <class T>
std::string RangeText(const Attributes& attributes) {
  if (!attributes.range) return "";
  const auto bound = [](const std::string& text) {
    if constexpr (std::is_same_v<T, Duration>) {
      auto d = ParseDuration(text);
      return d ? FormatDuration(*d) : text;
    } else {
      return text;
    }
  };
  std::string out = bound(attributes.range->first) + " to " + bound(attributes.range->second);
  if (!attributes.zero_means.empty()) {
    out = (std::is_same_v<T, Duration> ? "0s (" : "0 (") + attributes.zero_means + ") or " + out;
  }
  return out;
}

// " is "70000", not a whole number from 0 to 65535": what follows a key's name when its value
// does not decode into the key's type.
Error TypeError(const YAML::Node& node, const std::string& takes, const std::string& range = "") {
  return Error::New(" is " + Shown(node) + ", not " + takes +
                    (range.empty() ? "" : " (allowed: " + range + ")"));
}

// Decodes `node` into the key at `target`; a failure's text follows the key's name in a message
// (" is ..., not ..." or ": ...").
Status DecodeKey(const YAML::Node& node, const Target& target, const Attributes& attributes = {}) {
  return std::visit(
      [&node, &attributes](auto* field) -> Status {
        using T = std::remove_pointer_t<decltype(field)>;
        if (node.IsNull()) {
          *field = T{};
          return Ok();
        }
        if constexpr (std::is_same_v<T, std::string>) {
          if (!node.IsScalar()) return Fail(TypeError(node, "a text"));
          *field = node.Scalar();
          return Ok();
        } else if constexpr (std::is_same_v<T, bool>) {
          bool b = false;
          if (!node.IsScalar() || !IsPlain(node) || !ParseBool(node.Scalar(), b)) {
            return Fail(TypeError(node, "yes or no (true, yes, on; false, no, off)"));
          }
          *field = b;
          return Ok();
        } else if constexpr (std::is_same_v<T, uint16_t> || std::is_same_v<T, int64_t>) {
          int64_t v = 0;
          bool overflow = false;
          bool decoded =
              node.IsScalar() && IsPlain(node) && ParseInt(node.Scalar(), v, overflow) && !overflow;
          if constexpr (std::is_same_v<T, uint16_t>) {
            decoded = decoded && v >= 0 && v <= std::numeric_limits<uint16_t>::max();
            if (!decoded) return Fail(TypeError(node, "a whole number from 0 to 65535"));
          } else if (!decoded) {
            return Fail(TypeError(node, "a whole number", RangeText<T>(attributes)));
          }
          *field = static_cast<T>(v);
          return Ok();
        } else if constexpr (std::is_same_v<T, Duration>) {
          auto d = node.IsScalar() ? ParseDuration(node.Scalar()) : Result<Duration>(Fail(""));
          if (!d) {
            return Fail(
                TypeError(node, "a duration such as 10s, 1m or 1.5s", RangeText<T>(attributes)));
          }
          *field = *d;
          return Ok();
        } else if constexpr (std::is_same_v<T, UrlValue>) {
          if (!node.IsScalar()) return Fail(TypeError(node, "a URL such as https://host:port"));
          auto u = url::Parse(node.Scalar());
          if (!u) {
            return Fail(
                TypeError(node, "a URL such as https://host:port (" + u.error().Text() + ")"));
          }
          *field = std::move(*u);
          return Ok();
        } else {
          static_assert(std::is_same_v<T, AddressList>);
          if (!node.IsScalar()) {
            return Fail(TypeError(node, attributes.address_ranges
                                            ? "IP addresses or ranges separated by commas"
                                            : "IP addresses separated by commas"));
          }
          auto list = ParseAddressList(node.Scalar(), attributes.address_ranges);
          if (!list) return Fail(": " + list.error().Text());
          *field = std::move(*list);
          return Ok();
        }
      },
      target);
}

// ---- Where values come from ------------------------------------------------------------------

const void* Address(const Target& target) {
  return std::visit([](auto* field) -> const void* { return field; }, target);
}

std::string Child(const std::string& section, std::string_view name) {
  return section.empty() ? std::string(name) : section + "." + std::string(name);
}

// Edits that turn `a` into `b` (insertions, deletions, replacements).
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A file of many unknown keys is named in this many lines; the others are counted in one.
constexpr size_t kNamedWarnings = 20;

// What one load knows besides the record: every key's file name ("module.email.port"), where
// each key's value came from, and the warnings about what it skipped.
class Reading {
 public:
  Reading(const Node& record, const boot::Logger& log, bool quiet) : log_(log), quiet_(quiet) {
    Name(record, "");
  }

  const std::string& KeyName(const Target& target) const { return names_.at(Address(target)); }
  void SetOrigin(const Target& target, std::string origin) {
    origins_[Address(target)] = std::move(origin);
  }
  // "config.yml line 3", "variable CONFIGOR_X", "flag -apiport"; empty for a default.
  std::string Origin(const Target& target) const {
    auto it = origins_.find(Address(target));
    return it == origins_.end() ? std::string() : it->second;
  }
  // The first warnings of a load are logged one line each, the rest only counted (Finish): the
  // text of those is never made.
  void Warn(const std::function<std::string()>& text) const {
    if (quiet_) return;
    if (++warnings_ <= kNamedWarnings) log_.Warn(text());
  }
  // Logs how many warnings went unnamed.
  void Finish() const {
    if (warnings_ > kNamedWarnings) {
      log_.Warn(std::to_string(warnings_ - kNamedWarnings) + " more warnings like these");
    }
  }

 private:
  void Name(const Node& node, const std::string& name) {
    if (node.target) names_[Address(*node.target)] = name;
    for (const Node& child : node.children) Name(child, Child(name, Lower(child.name)));
  }

  std::map<const void*, std::string> names_;
  std::map<const void*, std::string> origins_;
  boot::Logger log_;
  bool quiet_;
  mutable size_t warnings_ = 0;
};

// One source of YAML text: a file, a variable, a flag or a key's default.
struct Source {
  std::string name;  // "config.yml", "variable CONFIGOR_X", ...
  bool lines;        // the text has lines worth naming
  Reading& reading;

  std::string At(const YAML::Mark& mark) const {
    return lines ? name + " line " + std::to_string(mark.line + 1) : name;
  }
};

// A known name close to `key` among a section's fields: the same letters in other case, or one
// or two edits away from a name that is longer than the edits.
const Node* Nearest(const Node& section, const std::string& key) {
  const Node* best = nullptr;
  size_t best_distance = 3;
  for (const Node& child : section.children) {
    const std::string known = Lower(child.name);
    const size_t d = known == Lower(key) ? 0 : EditDistance(Lower(key), known);
    if (d < best_distance && d < known.size()) best = &child, best_distance = d;
  }
  return best;
}

// Decodes a YAML node onto a key or a section named `name` ("" for the record), written at `mark`
// (where its name stands: a null value has no place of its own). In a mapping, a key names a
// field by the field's name in lower case; a key that names no field is skipped with a warning. A
// null value empties a key.
Status Decode(const YAML::Node& node, const YAML::Mark& mark, const Node& field, const Source& src,
              const std::string& name) {
  if (field.target) {
    const std::string at = src.At(mark);
    if (auto s = DecodeKey(node, *field.target, field.attributes); !s) {
      return Fail(at + ": " + name + s.error().Text());
    }
    src.reading.SetOrigin(*field.target, at);
    return Ok();
  }
  // A section written without keys below it ("workflow:") is the same as one left out: its keys
  // keep what they hold, their defaults included.
  if (node.IsNull()) return Ok();
  if (!node.IsMap()) {
    return Fail(src.At(mark) + ": " +
                (name.empty() ? "the text" + TypeError(node, "a mapping of sections").Text()
                              : name + TypeError(node, "a section of keys").Text()));
  }
  std::map<std::string, int, std::less<>> seen;  // key -> line
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    const std::string full = Child(name, key);
    const int line = entry.first.Mark().line + 1;
    if (auto [it, fresh] = seen.emplace(key, line); !fresh) {
      src.reading.Warn([&, first = it->second] {
        return src.At(entry.first.Mark()) + ": " + full + " is given twice" +
               (src.lines ? " (first on line " + std::to_string(first) + ")" : "") +
               "; the later value counts";
      });
    }
    const auto child = std::find_if(field.children.begin(), field.children.end(),
                                    [&key](const Node& c) { return Lower(c.name) == key; });
    if (child == field.children.end()) {
      src.reading.Warn([&] {
        std::string text = src.At(entry.first.Mark()) + ": unknown " +
                           (entry.second.IsMap() ? "section " : "key ") + full;
        if (const Node* near = Nearest(field, key)) {
          text += ", did you mean " + Child(name, Lower(near->name)) + "?";
        }
        return text;
      });
      continue;
    }
    VEYRA_TRY(Decode(entry.second, entry.first.Mark(), *child, src, full));
  }
  return Ok();
}

// Whether the quote at `text[pos]` is closed further on: a double-quoted scalar escapes with a
// backslash, a single-quoted one doubles its quote.
bool QuoteClosed(const std::string& text, size_t pos) {
  const char quote = text[pos];
  for (size_t i = pos + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;
        continue;
      }
      return true;
    }
  }
  return false;
}

// The YAML parser takes a quoted scalar that is never closed as running to the end of the text,
// swallowing the keys after it. This finds the first such quote among the scalars of the first
// document as the parser reports them (aliases are not followed).
class UnclosedQuote : public YAML::EventHandler {
 public:
  explicit UnclosedQuote(const std::string& text) : text_(text) {}

  std::optional<YAML::Mark> Find() {
    std::istringstream in(text_);
    YAML::Parser parser(in);
    parser.HandleNextDocument(*this);
    return found_;
  }

  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string&) override {
    if (found_ || mark.pos < 0) return;
    // The scalar's place is that of its tag or anchor when it has one.
    size_t pos = static_cast<size_t>(mark.pos);
    while (pos < text_.size() && (text_[pos] == '!' || text_[pos] == '&')) {
      pos = text_.find_first_not_of(" \t", text_.find_first_of(" \t\n", pos));
    }
    if (pos < text_.size() && (text_[pos] == '"' || text_[pos] == '\'') &&
        !QuoteClosed(text_, pos)) {
      found_ = mark;
      found_->pos = static_cast<int>(pos);
    }
  }
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  const std::string& text_;
  std::optional<YAML::Mark> found_;
};

// `lines`: the source has lines worth naming in errors.
Result<YAML::Node> ParseYaml(const std::string& text, const std::string& source, bool lines) {
  try {
    YAML::Node node = YAML::Load(text);
    if (auto mark = UnclosedQuote(text).Find()) {
      const std::string value = text.substr(mark->pos, text.find('\n', mark->pos) - mark->pos);
      return Fail((lines ? source + " line " + std::to_string(mark->line + 1) : source) +
                  ": yaml: the quote that opens " +
                  (value.size() > 30 ? value.substr(0, 27) + "..." : value) + " is never closed");
    }
    return node;
  } catch (const YAML::Exception& e) {
    return Fail(source + ": yaml: " + std::string(e.what()));
  }
}

// Decodes `text` onto the field named `name`; `source` says where the text came from.
Status DecodeText(const std::string& text, const Node& field, const std::string& name,
                  const std::string& source, Reading& reading) {
  const bool lines = text.find('\n') != std::string::npos;
  auto node = ParseYaml(text, source, lines);
  if (!node) return Fail(node.error());
  try {
    return Decode(*node, node->Mark(), field, Source{source, lines, reading}, name);
  } catch (const YAML::Exception& e) {
    return Fail(source + ": yaml: " + std::string(e.what()));
  }
}

Status DecodeFile(const std::string& name, const Node& record, Reading& reading) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return Fail("open " + name + ": " + Lower(std::strerror(errno)));
  // Read up to one byte past the bound, so that a larger file is refused without being read.
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return Fail("read " + name + ": " + Lower(std::strerror(errno)));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxFileBytes) {
    return Fail(name + ": the file is larger than " + std::to_string(kMaxFileBytes >> 20) +
                " MiB, more than a configuration may hold");
  }
  auto node = ParseYaml(text, name, true);
  if (!node) return Fail(node.error());
  // An empty file, or one that holds only null, leaves the record as it is.
  if (node->IsNull()) return Ok();
  try {
    return Decode(*node, node->Mark(), record, Source{name, true, reading}, "");
  } catch (const YAML::Exception& e) {
    return Fail(name + ": yaml: " + std::string(e.what()));
  }
}

Status ApplyDefaults(const Node& node, Reading& reading) {
  if (node.target) {
    if (node.attributes.default_text && IsZero(*node.target)) {
      const std::string& name = reading.KeyName(*node.target);
      VEYRA_TRY(DecodeText(*node.attributes.default_text, node, name, "default", reading));
      reading.SetOrigin(*node.target, "");
    }
    return Ok();
  }
  for (const Node& child : node.children) {
    VEYRA_TRY(ApplyDefaults(child, reading));
  }
  return Ok();
}

// ---- The report ---------------------------------------------------------------------------------

std::string ValueText(const Target& target) {
  return std::visit(
      [](auto* field) -> std::string {
        using T = std::remove_pointer_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return *field;
        } else if constexpr (std::is_same_v<T, bool>) {
          return *field ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Duration>) {
          return FormatDuration(*field);
        } else if constexpr (std::is_same_v<T, UrlValue>) {
          return field->has_value() ? (*field)->String() : "<nil>";
        } else if constexpr (std::is_same_v<T, AddressList>) {
          return Join(field->items, ", ");
        } else {
          return std::to_string(*field);
        }
      },
      target);
}

void DescribeInto(const Node& node, std::string& out) {
  out += '{';
  for (size_t i = 0; i < node.children.size(); ++i) {
    const Node& child = node.children[i];
    if (i > 0) out += ' ';
    out += child.name + ":";
    if (!child.target) {
      DescribeInto(child, out);
    } else if (child.attributes.secret && !IsZero(*child.target)) {
      out += "******";
    } else {
      out += ValueText(*child.target);
    }
  }
  out += '}';
}

// ---- Ranges and choices -------------------------------------------------------------------------

// "config.yml line 3: module.history.database is "mongo", " for a key's value that is refused.
std::string Refused(const Target& target, const Reading& reading, const std::string& value) {
  std::string origin = reading.Origin(target);
  if (!origin.empty()) origin += ": ";
  return origin + reading.KeyName(target) + " is " + value + ", ";
}

// The key's value against its range, its choices or what it accepts, named with where the value
// came from.
Status CheckValue(const Node& key, const Reading& reading) {
  const Attributes& a = key.attributes;
  return std::visit(
      [&](auto* field) -> Status {
        using T = std::remove_pointer_t<decltype(field)>;
        if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, Duration>) {
          if (!a.range) return Ok();
          T low{}, high{};
          VEYRA_TRY(DecodeKey(YAML::Node(a.range->first), &low));
          VEYRA_TRY(DecodeKey(YAML::Node(a.range->second), &high));
          if (!a.zero_means.empty() && *field == T{}) return Ok();
          if (*field >= low && *field <= high) return Ok();
          return Fail(Refused(*key.target, reading, ValueText(field)) + "outside its range " +
                      RangeText<T>(a));
        } else if constexpr (std::is_same_v<T, std::string>) {
          // A secret is not repeated in the log.
          const std::string shown = a.secret ? "******" : Quoted(*field);
          if (a.accepts && !field->empty() && !a.accepts(*field)) {
            return Fail(Refused(*key.target, reading, shown) + "not " + a.accepted);
          }
          if (!a.url_schemes.empty()) {
            auto url = url::Parse(*field);
            if (url && !url->host.empty() &&
                std::find(a.url_schemes.begin(), a.url_schemes.end(), url->scheme) !=
                    a.url_schemes.end()) {
              return Ok();
            }
            return Fail(Refused(*key.target, reading, shown) + "not a URL with a host " +
                        "and the scheme " + Join(a.url_schemes, " or ") + " (such as " +
                        a.default_text.value_or(a.url_schemes[0] + "://host") + ")");
          }
          if (a.choices.empty() ||
              std::find(a.choices.begin(), a.choices.end(), *field) != a.choices.end()) {
            return Ok();
          }
          std::vector<std::string> quoted;
          for (const std::string& choice : a.choices) quoted.push_back(Quoted(choice));
          return Fail(Refused(*key.target, reading, shown) + "not one of its choices " +
                      Join(quoted, ", "));
        } else {
          return Ok();
        }
      },
      *key.target);
}

// Checks every key of `section`. Where nothing reads a key (its own or a section's `unused`
// says why), a value outside is named in one warning and taken.
Status CheckValues(const Node& section, const Reading& reading, const std::string& unused = "") {
  for (const Node& field : section.children) {
    std::string why = unused;
    if (why.empty() && field.attributes.unused) why = field.attributes.unused();
    if (!field.target) {
      VEYRA_TRY(CheckValues(field, reading, why));
      continue;
    }
    Status checked = CheckValue(field, reading);
    if (!checked && why.empty()) return checked;
    if (!checked) {
      reading.Warn(
          [&] { return checked.error().Text() + "; taken, since nothing reads it while " + why; });
    }
  }
  return Ok();
}

// ---- The walk -----------------------------------------------------------------------------------

class Walker {
 public:
  Walker(FlagTable& table, std::function<std::string(const std::string&)> env, Reading& reading)
      : table_(table), env_(std::move(env)), reading_(reading) {}

  // The first required key that the walk found blank.
  const std::optional<Error>& Missing() const { return missing_; }

  // `path` names variables (prefix first), `name` the section as the file writes it.
  Status Walk(const Node& section, std::vector<std::string>& path, const std::string& name) {
    for (const Node& field : section.children) {
      const std::string field_name = Child(name, Lower(field.name));
      VEYRA_TRY(FromEnvironment(field, path, field_name));
      VEYRA_TRY(FromFlag(field, path, field_name));
      if (field.target && field.attributes.required && IsZero(*field.target) && !missing_) {
        path.push_back(field.name);
        missing_ = Error::WithText(kErrRequired, Join(path, ".") + " is required, but blank");
        path.pop_back();
      }
      if (!field.target) {
        path.push_back(field.name);
        auto status = Walk(field, path, field_name);
        path.pop_back();
        if (!status) return status;
      }
    }
    return Ok();
  }

 private:
  Status FromEnvironment(const Node& field, std::vector<std::string>& path,
                         const std::string& field_name) {
    path.push_back(field.name);
    const std::string as_written = Join(path, "_");
    path.pop_back();
    for (const std::string& name : {as_written, Upper(as_written)}) {
      const std::string value = env_(name);
      if (value.empty()) continue;
      const std::string source = "variable " + name;
      if (field.target && std::holds_alternative<bool*>(*field.target)) {
        return SetSwitch(value, field, field_name, source);
      }
      if (field.target && std::holds_alternative<std::string*>(*field.target)) {
        *std::get<std::string*>(*field.target) = value;
      } else if (field.target && std::holds_alternative<AddressList*>(*field.target)) {
        auto list = ParseAddressList(value, field.attributes.address_ranges);
        if (!list) return Fail(source + ": " + field_name + ": " + list.error().Text());
        *std::get<AddressList*>(*field.target) = std::move(*list);
      } else {
        return DecodeText(value, field, field_name, source, reading_);
      }
      reading_.SetOrigin(*field.target, source);
      return Ok();
    }
    return Ok();
  }

  Status FromFlag(const Node& field, const std::vector<std::string>& path,
                  const std::string& field_name) {
    if (!field.target || !field.attributes.flag) return Ok();
    std::string name = *field.attributes.flag;
    if (name.empty()) {
      std::vector<std::string> parts(path.empty() ? path.begin() : path.begin() + 1, path.end());
      parts.push_back(field.name);
      name = Lower(Join(parts, "."));
    }
    Flag& flag = table_[name];
    flag.Processed = true;
    flag.Usage = field.attributes.flag_usage;
    flag.Default = field.attributes.default_text.value_or("");
    if (!flag.Used) return Ok();
    if (flag.Value.empty()) {
      // A switch given without a value is on; any other key keeps its value.
      if (auto* b = std::get_if<bool*>(&*field.target)) {
        **b = true;
        reading_.SetOrigin(*field.target, "flag -" + name);
      }
      return Ok();
    }
    if (std::holds_alternative<bool*>(*field.target)) {
      return SetSwitch(flag.Value, field, field_name, "flag -" + name);
    }
    return DecodeText(flag.Value, field, field_name, "flag -" + name, reading_);
  }

  // A yes/no key takes the same words from a variable as from a flag.
  Status SetSwitch(const std::string& text, const Node& field, const std::string& field_name,
                   const std::string& source) {
    bool on = false;
    if (!ParseSwitch(text, on)) {
      return Fail(source + ": " + field_name + " is " + Quoted(text) +
                  ", not yes or no (true, yes, on, 1; false, no, off, 0)");
    }
    *std::get<bool*>(*field.target) = on;
    reading_.SetOrigin(*field.target, source);
    return Ok();
  }

  FlagTable& table_;
  std::function<std::string(const std::string&)> env_;
  Reading& reading_;
  // The first required key left blank; the walk goes on past it, so that every flag is read.
  std::optional<Error> missing_;
};

}  // namespace

FlagTable ParseCommandLine(const std::vector<std::string>& args) {
  FlagTable table;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() >= 2 && arg.front() == '^' && arg.back() == '$') continue;
    const size_t eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    std::string value;
    if (eq != std::string::npos) value = arg.substr(eq + 1, arg.find('=', eq + 1) - eq - 1);
    const size_t first = name.find_first_not_of('-');
    name = first == std::string::npos ? ""
                                      : name.substr(first, name.find_last_not_of('-') - first + 1);
    if (name.starts_with("test")) continue;
    Flag& flag = table[name];
    flag.Value = std::move(value);
    flag.Used = true;
  }
  return table;
}

Configor Configor::New(Config config) {
  Configor c(std::move(config));
  if (!c.Env("CONFIGOR_DEBUG_MODE").empty()) c.config_.Debug = true;
  if (!c.Env("CONFIGOR_VERBOSE_MODE").empty()) c.config_.Verbose = true;
  if (!c.Env("CONFIGOR_SILENT_MODE").empty()) c.config_.Silent = true;
  return c;
}

std::string Configor::Env(const std::string& name) const {
  if (config_.Getenv) return config_.Getenv(name);
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

std::string Configor::GetEnvironment() const {
  if (!config_.Environment.empty()) return config_.Environment;
  if (std::string env = Env("CONFIGOR_ENV"); !env.empty()) return env;
  const std::vector<std::string> args = config_.Args.empty() ? ProcessArgs() : config_.Args;
  if (!args.empty() && (args[0].find("_test") != std::string::npos || args[0].ends_with(".test"))) {
    return "test";
  }
  return "development";
}

std::string Configor::GetPrefix() const {
  if (!config_.ENVPrefix.empty()) return config_.ENVPrefix;
  if (std::string prefix = Env("CONFIGOR_ENV_PREFIX"); !prefix.empty()) return prefix;
  return "Configor";
}

Status Configor::Load(const Node& record, const std::vector<std::string>& files) {
  const boot::Logger& log = config_.Logger;
  const bool report = config_.Debug || config_.Verbose;
  const std::string environment = GetEnvironment();
  const std::vector<std::string> args = config_.Args.empty() ? ProcessArgs() : config_.Args;

  if (report) log.Info("Current environment: '" + environment + "'");
  std::vector<std::string> found;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const std::string& file = *it;
    const std::string env_file = FileForEnvironment(file, environment);
    const bool has_file = IsRegularFile(file);
    const bool has_env_file = IsRegularFile(env_file);
    if (has_file) found.push_back(file);
    if (has_env_file) found.push_back(env_file);
    if (has_file || has_env_file) continue;
    const std::string example = FileForEnvironment(file, "example");
    if (IsRegularFile(example)) {
      found.push_back(example);
      if (!config_.Silent) {
        log.Warn("Failed to find configuration " + file + ", using example file " + example);
      }
    } else if (!config_.Silent) {
      log.Warn("Failed to find configuration " + file);
    }
  }

  FlagTable table;
  Reading reading(record, log, config_.Silent);
  Status status = ApplyDefaults(record, reading);
  if (status) table = ParseCommandLine(args);
  for (size_t i = 0; status && i < found.size(); ++i) {
    if (report) log.Info("Loading configurations from file '" + found[i] + "'...");
    status = DecodeFile(found[i], record, reading);
  }
  std::optional<Error> missing;
  if (status) {
    std::vector<std::string> path;
    const std::string prefix = GetPrefix();
    if (prefix != "-") path.push_back(prefix);
    Walker walker(
        table, [this](const std::string& name) { return Env(name); }, reading);
    status = walker.Walk(record, path, "");
    missing = walker.Missing();
  }
  // Ends the process when a parameter is given that no key claims, "help" among them.
  const auto check_parameters = [&] {
    if (environment == "test") return;
    bool unclaimed = false;
    for (const auto& [name, flag] : table) {
      if (!flag.Used || flag.Processed) continue;
      unclaimed = true;
      if (name != "help") log.Warn("Command line parameter " + name + " unknown");
    }
    if (unclaimed) {
      log.Info("The following command line options are available:");
      for (const auto& [name, flag] : table) {
        if (flag.Processed) log.Info("  " + name + " - " + flag.Usage);
      }
      log.Fatal("Error during command line parsing");
    }
  };
  // The options are listed whatever the configuration lacks.
  if (const auto help = table.find("help"); status && help != table.end() && help->second.Used) {
    check_parameters();
  }
  if (status && missing) status = Fail(*missing);
  if (status) status = CheckValues(record, reading);
  if (status) check_parameters();
  reading.Finish();
  if (report) {
    if (!status) {
      log.Warn("Failed to load configuration from " + ListText(files) + ", got " +
               status.error().Text());
    }
    log.Info("Configuration:\n  " + Describe(record));
  }
  return status;
}

Status Load(const boot::Logger& logger, const Node& record, const std::vector<std::string>& files) {
  Config config;
  config.Logger = logger;
  return Configor::New(std::move(config)).Load(record, files);
}

std::string Describe(const Node& record) {
  std::string out;
  DescribeInto(record, out);
  return out;
}

}  // namespace veyra::configuration
