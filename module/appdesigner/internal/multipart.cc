/*
 * Splits a multipart/form-data body into text values and uploaded files, both grouped by field
 * name. Boundary takes the separator from the content type; Parse then walks from one delimiter to
 * the next and sorts each part by its content-disposition parameters. Files share one memory
 * budget, and a file that no longer fits goes through Spill into a temporary file that lives as
 * long as its part.
 */
#include "module/appdesigner/internal/multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "common/utils/strings.h"

namespace veyra::module::appdesigner::multipart {
namespace {

class MemoryPart : public FileHeader {
 public:
  MemoryPart(std::string filename, std::string data)
      : filename_(std::move(filename)), data_(std::move(data)) {}
  const std::string& Filename() const override { return filename_; }
  uint64_t Size() const override { return data_.size(); }
  Result<std::string> Read(uint64_t limit) const override {
    // Returns one byte more than the limit when there is more data, so a caller can tell "too
    // large" from "just fits": with limit 10, 25 bytes give 11 and 10 bytes give 10. Comparing
    // first also keeps `limit + 1` from wrapping at the largest uint64_t.
    return data_.substr(0, limit < data_.size() ? limit + 1 : data_.size());
  }

 private:
  std::string filename_;
  std::string data_;
};

// Owns the file at its path and deletes it on destruction, so no two parts may be given the same
// path.
class TempFilePart : public FileHeader {
 public:
  TempFilePart(std::string filename, std::string path, uint64_t size)
      : filename_(std::move(filename)), path_(std::move(path)), size_(size) {}
  ~TempFilePart() override { ::unlink(path_.c_str()); }
  const std::string& Filename() const override { return filename_; }
  uint64_t Size() const override { return size_; }
  Result<std::string> Read(uint64_t limit) const override {
    // Each call opens the file afresh, so repeated reads start at the first byte and no descriptor
    // stays open between them.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(std::string("open upload: ") + std::strerror(errno));
    uint64_t want = limit < size_ ? limit + 1 : size_;
    std::string out(want, '\0');
    uint64_t got = 0;
    // A read may deliver fewer bytes than asked for, so the loop carries on behind what has
    // arrived.
    while (got < want) {
      ssize_t n = ::read(fd, out.data() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
    ::close(fd);
    // Cuts off the zero bytes the buffer was filled with where nothing was read.
    out.resize(got);
    return out;
  }

 private:
  std::string filename_;
  std::string path_;
  uint64_t size_;
};

Result<FilePtr> Spill(const std::string& filename, std::string_view data, const Options& options) {
  std::string dir =
      options.temp_dir.empty() ? std::filesystem::temp_directory_path().string() : options.temp_dir;
  // mkstemp overwrites the six X in place, so this must be a writable string; afterwards it holds
  // the real name, which the part needs for reading and deleting.
  std::string path = dir + "/multipart-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) return Fail(std::string("multipart: temporary file: ") + std::strerror(errno));
  // From here on the part owns the file, so every way out removes it.
  auto part = std::make_shared<TempFilePart>(filename, path, data.size());
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return Fail(std::string("multipart: temporary file: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return FilePtr(part);
}

// Strips spaces and tabs only, not line breaks. The result points into the argument's text and
// must not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters of a header value such as `form-data; name="a"; filename="b"`, keys in lower
// case. Quoted values may hold escaped characters and semicolons.
std::map<std::string, std::string> Params(std::string_view value) {
  std::map<std::string, std::string> out;
  // At the top of each turn `i` stands on a semicolon. What comes before the first one, such as
  // `form-data`, is skipped, and a value without semicolons yields an empty map.
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = utils::ToLower(Trim(value.substr(i, eq - i)));
    size_t j = eq + 1;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        // Drops the backslash and takes the next character as it is, so `"a\"b;c"` is read as
        // a"b;c without ending at the inner quote.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v += value[j++];
      }
      // The search starts at the closing quote, so semicolons inside the quoted value do not split
      // it.
      i = value.find(';', j);
    } else {
      size_t end = value.find(';', j);
      v = std::string(Trim(value.substr(j, end == std::string_view::npos ? end : end - j)));
      i = end;
    }
    // When a key is repeated, the last value wins.
    out[key] = v;
  }
  return out;
}

}  // namespace

Result<std::string> Boundary(std::string_view content_type) {
  auto semi = content_type.find(';');
  // Only the media type is compared without regard to case; the boundary itself keeps its case,
  // since it must match the body byte for byte.
  if (utils::ToLower(Trim(content_type.substr(0, semi))) != "multipart/form-data") {
    return Fail(kErrNoBoundary);
  }
  auto params = Params(content_type);
  auto it = params.find("boundary");
  // MIME allows a boundary at most 70 characters, so 71 are refused.
  if (it == params.end() || it->second.empty() || it->second.size() > 70) {
    return Fail(kErrNoBoundary);
  }
  return it->second;
}

Result<Form> Parse(std::string_view body, std::string_view boundary, const Options& options) {
  const std::string dash = "--" + std::string(boundary);
  // The line break belongs to the delimiter, not to the content before it: in "hi\r\n--b" the
  // content is "hi".
  const std::string delimiter = "\r\n" + dash;
  // The first delimiter may stand at the very start or follow a preamble.
  size_t pos;
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    size_t at = body.find(delimiter);
    if (at == std::string_view::npos) return Fail(kErrMalformed);
    pos = at + delimiter.size();
  }
  Form form;
  // Sums the bytes of the files kept in memory over the whole form, not per file.
  uint64_t in_memory = 0;
  while (true) {
    // Here `pos` stands right behind a delimiter. Two dashes mark the last one, and whatever
    // follows them is ignored.
    if (body.substr(pos, 2) == "--") return form;
    // Transport padding, then the line break that ends the delimiter line.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    // Also catches a longer word that merely begins with the boundary: with boundary "abc", the
    // line "--abcd" fails here.
    if (body.substr(pos, 2) != "\r\n") return Fail(kErrMalformed);
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    // A part without headers starts with the empty line at once.
    std::string_view head;
    if (body.substr(pos, 2) == "\r\n") {
      head = {};
      pos += 2;
    } else {
      if (head_end == std::string_view::npos) return Fail(kErrMalformed);
      head = body.substr(pos, head_end - pos);
      pos = head_end + 4;
    }
    size_t end = body.find(delimiter, pos);
    // Every part needs a delimiter after it, so a body cut off in the middle fails as a whole
    // instead of giving a partial form.
    if (end == std::string_view::npos) return Fail(kErrMalformed);
    std::string_view content = body.substr(pos, end - pos);
    pos = end + delimiter.size();

    // Optionals keep a missing name apart from an empty one: `name=""` still makes a field, whose
    // key is the empty string.
    std::optional<std::string> name, filename;
    size_t line_start = 0;
    // The `<=` lets an empty head through for one harmless turn; the last header line has no line
    // break after it and ends the loop at the break below.
    while (line_start <= head.size()) {
      size_t line_end = head.find("\r\n", line_start);
      std::string_view line = head.substr(
          line_start, line_end == std::string_view::npos ? line_end : line_end - line_start);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos &&
          utils::ToLower(Trim(line.substr(0, colon))) == "content-disposition") {
        auto value = Trim(line.substr(colon + 1));
        auto params = Params(value);
        if (auto it = params.find("name"); it != params.end()) name = it->second;
        if (auto it = params.find("filename"); it != params.end()) filename = it->second;
      }
      if (line_end == std::string_view::npos) break;
      line_start = line_end + 2;
    }
    if (!name) continue;  // a part without a name belongs to no field
    // Browsers send an empty filename when no file was chosen, so such a part is stored as a text
    // value.
    if (filename && !filename->empty()) {
      FilePtr part;
      // With a limit of 10, files of 6, 5 and 4 bytes end up in memory, on disk and in memory: 6
      // fits, 6 + 5 does not, 6 + 4 does.
      if (in_memory + content.size() <= options.memory_limit) {
        in_memory += content.size();
        part = std::make_shared<MemoryPart>(*filename, std::string(content));
      } else {
        // A failed spill ends the parse; the form is dropped with its parts, which deletes the
        // temporary files already written.
        VEYRA_TRY_ASSIGN(spilled, Spill(*filename, content, options));
        part = spilled;
      }
      // Parts with the same name are kept side by side in body order.
      form.files[*name].push_back(std::move(part));
    } else {
      form.values[*name].emplace_back(content);
    }
  }
}

}  // namespace veyra::module::appdesigner::multipart
