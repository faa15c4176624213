/*
 * Parses a multipart/form-data body, read piece by piece from a source, into a form of field
 * values and uploaded files. ParseForm takes the boundary from the content type, wraps the source
 * in an Input that enforces the body limit, and has a Parser fill the form. The parser finds the
 * first boundary, which also fixes the line end expected before later ones, then alternates
 * between reading a part's headers and its content until the closing boundary sets done_. Fields
 * and small files share one memory allowance; a file that exceeds what is left moves to a
 * temporary file. The form owns those files and removes them when it is destroyed or overwritten.
 */
#include "platform/multipart/form.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <sstream>
#include <system_error>

#include "platform/base/input_file.h"

namespace veyra::multipart {
namespace {

constexpr size_t kChunk = 64 << 10;
// A boundary or header line longer than this is refused.
constexpr size_t kMaxLine = 64 << 10;
// The headers of one part together.
constexpr size_t kMaxHeaders = 64 << 10;
// What a part kept in the form costs besides its name, headers and content: its entries in the
// form's maps and vectors.
constexpr uint64_t kPartCost = 128;

Error Malformed(std::string text) { return Error::WithText(kErrMalformed, "multipart: " + text); }

std::string Lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned because std::tolower is undefined for negative values other than
  // EOF, which a plain char above 127 may become.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Strips only spaces and tabs, so a stray carriage return stays. The result is a view into the
// argument and lives no longer than it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "type/subtype; key=value; key="quoted \" value"": the type in lower case and the parameters
// by lower-case name. Parameters that cannot be read end the list.
std::pair<std::string, std::map<std::string, std::string>> MediaType(std::string_view text) {
  // For "Form-Data; name=a" the type becomes "form-data" and the rest " name=a". Without a
  // semicolon the whole text is the type and there are no parameters.
  size_t semi = text.find(';');
  std::string type = Lower(Trim(text.substr(0, semi)));
  std::map<std::string, std::string> params;
  std::string_view rest = semi == std::string_view::npos ? "" : text.substr(semi + 1);
  while (true) {
    rest = Trim(rest);
    if (rest.empty()) break;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string key = Lower(Trim(rest.substr(0, eq)));
    rest = Trim(rest.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        // A backslash makes the next character literal, so an escaped quote does not close the
        // value. A backslash that is the last character is kept as ordinary text.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value.push_back(rest[++i]);
        } else if (rest[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value.push_back(rest[i]);
        }
      }
      if (!closed) break;
      rest.remove_prefix(i);
      rest = Trim(rest);
      // Anything but a semicolon after the closing quote ends the list, and the parameter just
      // read is dropped with it.
      if (!rest.empty() && rest.front() != ';') break;
    } else {
      size_t end = rest.find(';');
      value = std::string(Trim(rest.substr(0, end)));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    // The first of several parameters with the same name wins. At this point rest is empty or
    // starts with the semicolon that the next line removes.
    if (!key.empty() && params.find(key) == params.end()) params.emplace(key, std::move(value));
    if (!rest.empty()) rest.remove_prefix(1);  // the ';'
  }
  return {std::move(type), std::move(params)};
}

// The body, buffered and cut at the limit.
class Input {
 public:
  Input(const Source& source, uint64_t limit) : source_(source), limit_(limit) {}

  // The unconsumed bytes, as a view into the buffer. More and Consume can both invalidate it, so
  // callers use the bytes before consuming them and fetch the view again after reading more.
  std::string_view Data() const { return std::string_view(buf_).substr(pos_); }
  void Consume(size_t n) {
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
  }
  // Reads more of the body; false when it has ended or failed (then `Err` says why).
  bool More() {
    if (err_ || ended_) return false;
    // Drops the consumed bytes so that the buffer does not grow with the whole body. Offsets
    // counted from the start of Data() stay right across this call, which ReadContent relies on.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t at = buf_.size();
    // One byte past the limit tells whether the body goes on beyond it.
    uint64_t room = limit_ - read_;
    // With a limit of 10 and 8 bytes read, room is 2 and 3 bytes are asked for. When room is at
    // least a full chunk, the chunk cannot pass the limit and needs no extra byte.
    size_t want = room >= kChunk ? kChunk : static_cast<size_t>(room) + 1;
    buf_.resize(at + want);
    auto got = source_(std::span<char>(buf_.data() + at, want));
    if (!got) {
      buf_.resize(at);
      err_ = got.error();
      return false;
    }
    buf_.resize(at + *got);
    if (*got == 0) {
      ended_ = true;
      return false;
    }
    // In the same example, 3 bytes arriving means the body is too large: the buffer keeps 2 of
    // them and the error is recorded. The call still returns true if it added bytes, so the parser
    // sees everything up to the limit, and a form that closes within it still succeeds.
    if (read_ + *got > limit_) {
      buf_.resize(at + static_cast<size_t>(limit_ - read_));
      read_ = limit_;
      err_ = kErrBodyTooLarge;
      return buf_.size() > at;
    }
    read_ += *got;
    return true;
  }
  const std::optional<Error>& Err() const { return err_; }

 private:
  // Held by reference, so the source must outlive this object.
  const Source& source_;
  uint64_t limit_;
  uint64_t read_ = 0;
  std::string buf_;
  size_t pos_ = 0;
  bool ended_ = false;
  std::optional<Error> err_;
};

}  // namespace

// Builds a form part by part.
class Parser {
 public:
  Parser(Input& in, const Options& options, std::string boundary)
      : in_(in), options_(options), dash_boundary_("--" + std::move(boundary)) {}

  // Fills the form part by part. On failure the form keeps the parts finished so far, and its
  // destructor removes their temporary files.
  Status Run(Form& form) {
    VEYRA_TRY(FirstBoundary());
    if (done_) return Ok();
    while (!done_) {
      std::map<std::string, std::string> headers;
      VEYRA_TRY(ReadHeaders(headers));
      // A missing header yields an empty type here, so the part is skipped below like one that is
      // not form-data.
      auto [disposition, params] = MediaType(headers["content-disposition"]);
      auto name = params.find("name");
      auto filename = params.find("filename");
      if (disposition != "form-data" || name == params.end() || name->second.empty()) {
        // The content of a skipped part must still be read, since that is what moves the input
        // past the next boundary.
        VEYRA_TRY(ReadContent([&](std::string_view) { return Ok(); }));
        continue;
      }
      // What keeping the part costs besides its content: its name, headers and bookkeeping,
      // so that a form of many empty parts is bounded as one of large ones is.
      uint64_t cost = kPartCost + name->second.size();
      // Only a file keeps its filename and headers, so only a file is charged for them. A field
      // named "a" costs 128 + 1 = 129 bytes before its value. An empty filename counts as none,
      // making the part a field.
      if (filename != params.end() && !filename->second.empty()) {
        cost += filename->second.size();
        for (const auto& [key, value] : headers) cost += key.size() + value.size();
      }
      if (cost > memory_left_) return Fail(Malformed("form fields too large"));
      memory_left_ -= cost;
      if (filename == params.end() || filename->second.empty()) {
        const uint64_t limit = options_.field_limit ? options_.field_limit(name->second)
                                                    : std::numeric_limits<uint64_t>::max();
        std::string value;
        VEYRA_TRY(ReadContent([&](std::string_view piece) -> Status {
          // Checked before each append, so an oversized field is refused before the value grows
          // past its limit.
          if (value.size() + piece.size() > limit) return Fail(Malformed("form field too large"));
          if (value.size() + piece.size() > memory_left_) {
            return Fail(Malformed("form fields too large"));
          }
          value.append(piece);
          return Ok();
        }));
        memory_left_ -= value.size();
        form.values[name->second].push_back(std::move(value));
        continue;
      }
      FileHeader file;
      file.filename_ = filename->second;
      file.headers_ = std::move(headers);
      int fd = -1;
      auto status = ReadContent([&](std::string_view piece) -> Status {
        file.size_ += piece.size();
        // With 100 bytes left and pieces of 60 and 50, the first stays in memory; the second makes
        // the size 110, so the file is created, the 60 bytes are written to it, then the 50. Once
        // fd is open, every later piece goes straight to disk.
        if (fd < 0 && file.size_ <= memory_left_) {
          file.content_.append(piece);
          return Ok();
        }
        if (fd < 0) {
          VEYRA_TRY(Spill(file, fd));
          VEYRA_TRY(WriteAll(fd, file.content_));
          file.content_.clear();
          file.content_.shrink_to_fit();
        }
        return WriteAll(fd, piece);
      });
      if (fd >= 0) ::close(fd);
      // This file is not in the form yet, so the form's destructor would not remove it; a partly
      // written one has to be deleted here.
      if (!status) {
        if (file.OnDisk()) {
          std::error_code ec;
          std::filesystem::remove(file.path_, ec);
        }
        return status;
      }
      // A file on disk gives its share back to later parts: only content still held in memory is
      // charged.
      if (!file.OnDisk()) memory_left_ -= file.size_;
      form.files[name->second].push_back(std::move(file));
    }
    return Ok();
  }

 private:
  // A failure while boundaries or headers are read: a cut body says so in its own text.
  Error Framing(const char* what) const {
    if (in_.Err()) {
      return Error::Wrap(*in_.Err(), std::string("multipart: ") + what + ": " + in_.Err()->Text());
    }
    return Malformed(std::string("body ends ") + what);
  }

  // The next line without its line end (`crlf` tells which it had); `what` names the place in a
  // failure.
  Status Line(std::string& line, bool& crlf, const char* what) {
    while (true) {
      auto data = in_.Data();
      size_t nl = data.find('\n');
      if (nl != std::string_view::npos) {
        // For "ab\r\n" the newline is at 3, so the line is the first 2 bytes and 4 are consumed.
        // The copy is made before Consume, which may clear the buffer under the view.
        crlf = nl > 0 && data[nl - 1] == '\r';
        line.assign(data.substr(0, crlf ? nl - 1 : nl));
        in_.Consume(nl + 1);
        return Ok();
      }
      if (data.size() > kMaxLine) return Fail(Malformed("line too long"));
      if (!in_.More()) return Fail(Framing(what));
    }
  }

  // Skips any lines before the first boundary. If the closing boundary comes first, done_ is set
  // and the form stays empty.
  Status FirstBoundary() {
    std::string line;
    bool crlf = false;
    while (true) {
      VEYRA_TRY(Line(line, crlf, "before the first boundary"));
      std::string_view l = Trim(line);
      if (l == dash_boundary_) {
        // The line end of the first boundary line decides which one must precede all later
        // boundaries: "\r\n--X" or "\n--X" for the boundary X.
        delimiter_ = (crlf ? "\r\n" : "\n") + dash_boundary_;
        return Ok();
      }
      if (l == dash_boundary_ + "--") {
        done_ = true;
        return Ok();
      }
    }
  }

  Status ReadHeaders(std::map<std::string, std::string>& headers) {
    size_t total = 0;
    std::string line, last;
    bool crlf = false;
    while (true) {
      VEYRA_TRY(Line(line, crlf, "inside part headers"));
      total += line.size();
      // Bounds the headers as a whole, folded lines included, since Line limits only a single
      // unfinished line.
      if (total > kMaxHeaders) return Fail(Malformed("part headers too large"));
      if (line.empty()) return Ok();
      // A line that starts with a blank continues the previous header and is joined to it with one
      // space.
      if ((line.front() == ' ' || line.front() == '\t') && !last.empty()) {
        headers[last] += " " + std::string(Trim(line));
        continue;
      }
      size_t colon = line.find(':');
      if (colon == std::string::npos) return Fail(Malformed("malformed part header"));
      last = Lower(Trim(std::string_view(line).substr(0, colon)));
      // emplace leaves an existing entry alone, so the first value of a repeated header stands.
      headers.emplace(last, std::string(Trim(std::string_view(line).substr(colon + 1))));
    }
  }

  // Hands the content of the current part to `sink` piece by piece and reads the boundary after
  // it: the next part's or the last one.
  Status ReadContent(const std::function<Status(std::string_view)>& sink) {
    const std::string& delim = delimiter_;
    // An empty content may stand right before the boundary without the line end.
    std::string_view bare = std::string_view(delim).substr(delim.find('-'));
    // A source may return very short pieces. Without enough bytes for the comparison below, a
    // boundary right at the start would be missed and taken as content.
    while (in_.Data().size() < bare.size() && in_.More()) {
    }
    bool at_start = true;
    while (true) {
      std::string_view data = in_.Data();
      size_t found = std::string_view::npos;
      size_t length = delim.size();
      if (at_start && data.substr(0, bare.size()) == bare) {
        found = 0;
        length = bare.size();
      } else {
        found = data.find(delim);
      }
      at_start = false;
      if (found != std::string_view::npos) {
        // What follows the boundary decides whether it is one.
        size_t after = found + length;
        // Two bytes past the match are enough to tell a closing "--" from a line end.
        while (in_.Data().size() < after + 2 && in_.More()) {
        }
        data = in_.Data();
        std::string_view tail = data.substr(after);
        if (tail.substr(0, 2) == "--") {
          // The content goes to the sink before Consume, because it is a view into the buffer.
          // Whatever follows the closing boundary is never parsed.
          VEYRA_TRY(sink(data.substr(0, found)));
          in_.Consume(after + 2);
          done_ = true;
          return Ok();
        }
        size_t blanks = 0;
        while (true) {
          while (blanks < tail.size() && (tail[blanks] == ' ' || tail[blanks] == '\t')) ++blanks;
          // Blanks may stand between a boundary and its line end, possibly across several reads.
          // The tail is cut again from the same offset after each read, so the count of blanks
          // remains a valid index into it.
          if (blanks < tail.size() || blanks > kMaxLine || !in_.More()) break;
          data = in_.Data();
          tail = data.substr(after);
        }
        tail.remove_prefix(blanks);
        size_t nl = tail.substr(0, 2) == "\r\n" ? 2 : tail.substr(0, 1) == "\n" ? 1 : 0;
        if (nl > 0) {
          VEYRA_TRY(sink(data.substr(0, found)));
          in_.Consume(after + blanks + nl);
          return Ok();
        }
        if (tail.empty()) {
          // The body ended (or was cut) right after a boundary.
          if (in_.Err()) return Fail(Framing("after a boundary"));
          return Fail(Malformed("body ends after a boundary"));
        }
        // Only looked like a boundary: it is content.
        VEYRA_TRY(sink(data.substr(0, found + 1)));
        // Passing on just one byte lets the search resume right behind it, so a real boundary that
        // starts within the false one's text is still found.
        in_.Consume(found + 1);
        continue;
      }
      // Everything but what may be the start of a boundary is content.
      if (data.size() >= delim.size()) {
        // A boundary may be split between two reads, so one byte less than its length is held
        // back. With 100 bytes buffered and a 5-byte delimiter, 96 go to the sink and 4 wait for
        // more.
        size_t safe = data.size() - (delim.size() - 1);
        VEYRA_TRY(sink(data.substr(0, safe)));
        in_.Consume(safe);
      }
      if (!in_.More()) {
        if (in_.Err()) return Fail(*in_.Err());
        return Fail(Malformed("body ends inside a part"));
      }
    }
  }

  Status Spill(FileHeader& file, int& fd) {
    std::error_code ec;
    std::filesystem::path dir =
        options_.temp_dir.empty() ? std::filesystem::temp_directory_path(ec) : options_.temp_dir;
    if (ec) return Fail("multipart: no temporary directory: " + ec.message());
    std::string path = (dir / "upload-XXXXXX").string();
    // mkostemp writes the chosen name into path, so path_ is set only afterwards, and only when
    // the file exists. Run closes the descriptor; O_CLOEXEC keeps it from programs the process
    // executes meanwhile.
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
      return Fail(std::string("multipart: cannot create temporary file: ") + std::strerror(errno));
    file.path_ = path;
    return Ok();
  }

  // Loops because write may take only part of the bytes. An interrupted call is retried, while a
  // return of 0 counts as a failure, since retrying it could loop forever.
  static Status WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        return Fail(std::string("multipart: cannot write temporary file: ") + std::strerror(errno));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  Input& in_;
  const Options& options_;
  std::string dash_boundary_;
  // Empty until FirstBoundary sets it, so ReadContent must not run before that.
  std::string delimiter_;
  // What is left of the allowance for all parts together. Its initializer reads options_, which
  // therefore has to be declared above it.
  uint64_t memory_left_ = options_.max_memory;
  bool done_ = false;
};

Source BytesSource(std::string_view bytes) {
  // The lambda keeps its own shrinking view, and returns 0 once that is empty, which Input takes
  // as the end. The bytes are not copied and must outlive the source.
  return [bytes](std::span<char> buffer) mutable -> Result<size_t> {
    size_t n = std::min(buffer.size(), bytes.size());
    std::memcpy(buffer.data(), bytes.data(), n);
    bytes.remove_prefix(n);
    return n;
  };
}

Result<std::unique_ptr<std::istream>> FileHeader::Open() const {
  if (!OnDisk())
    return std::unique_ptr<std::istream>(std::make_unique<std::istringstream>(content_));
  auto in = OpenInputFile(path_);
  if (!in) return Fail("multipart: cannot open uploaded file");
  return in;
}

Result<std::string> FileHeader::Read(uint64_t max) const {
  // Asking for 10 bytes of a 4-byte file returns 4. A file on disk that yields fewer than its
  // recorded size allows is an error, not a short result.
  uint64_t want = std::min(max, size_);
  if (!OnDisk()) return content_.substr(0, static_cast<size_t>(want));
  auto in = OpenInputFile(path_);
  if (!in) return Fail("multipart: cannot open uploaded file");
  std::string out(static_cast<size_t>(want), '\0');
  in->read(out.data(), static_cast<std::streamsize>(want));
  if (static_cast<uint64_t>(in->gcount()) != want) {
    return Fail("multipart: cannot read uploaded file");
  }
  return out;
}

Form& Form::operator=(Form&& other) noexcept {
  if (this != &other) {
    // The files this form already owns must go before its map is replaced, or nothing would
    // remember their paths. The self-assignment check keeps a form from deleting its own files.
    RemoveFiles();
    values = std::move(other.values);
    files = std::move(other.files);
    // A moved-from map may still hold entries, and the other form's destructor would then delete
    // files that now belong to this one.
    other.files.clear();
  }
  return *this;
}

Form::~Form() { RemoveFiles(); }

// Uses the error-code form of remove, so a file that is already gone does not throw out of the
// destructor or the noexcept assignment.
void Form::RemoveFiles() {
  for (const auto& [name, list] : files) {
    for (const FileHeader& f : list) {
      if (!f.OnDisk()) continue;
      std::error_code ec;
      std::filesystem::remove(f.path_, ec);
    }
  }
  files.clear();
}

// Returns the first file sent under the name. The pointer leads into the form and must not be used
// after its files are changed or removed.
Result<const FileHeader*> Form::File(std::string_view name) const {
  auto it = files.find(std::string(name));
  if (it == files.end() || it->second.empty()) return Fail(kErrMissingFile);
  return &it->second.front();
}

Result<std::string> Boundary(std::string_view content_type) {
  auto [type, params] = MediaType(content_type);
  if (type != "multipart/form-data") return Fail(kErrNotMultipart);
  auto it = params.find("boundary");
  // 70 characters is the longest boundary the MIME standard allows.
  if (it == params.end() || it->second.empty() || it->second.size() > 70) {
    return Fail(kErrNoBoundary);
  }
  return it->second;
}

Result<Form> ParseForm(std::string_view content_type, const Source& source,
                       const Options& options) {
  auto boundary = Boundary(content_type);
  if (!boundary) return Fail(boundary.error());
  Input in(source, options.limit);
  Form form;
  Parser parser(in, options, std::move(*boundary));
  // On failure the local form is destroyed on return, which removes the temporary files of the
  // parts already finished.
  VEYRA_TRY(parser.Run(form));
  return form;
}

}  // namespace veyra::multipart
