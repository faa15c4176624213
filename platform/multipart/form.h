// A streaming reader of "multipart/form-data" bodies.
//
// The body is pulled from a source in pieces and never held whole: plain fields are kept in
// memory, and so are files while all that is kept stays within `max_memory`; a file beyond that
// goes to a temporary file, which the form removes when it is destroyed. The body is cut at
// `limit` bytes: a form that needs more fails with kErrBodyTooLarge while a file's or a field's
// content is being read, and with another text (a wrap of it) while part headers or boundaries
// are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace veyra::multipart {

inline const Error kErrBodyTooLarge = Error::New("http: request body too large");
// The form has no file of the name asked for.
inline const Error kErrMissingFile = Error::New("http: no such file");
inline const Error kErrNotMultipart = Error::New("content type is not multipart/form-data");
inline const Error kErrNoBoundary = Error::New("multipart: boundary missing in the content type");
// Any other malformed body; the text says what is wrong.
inline const Error kErrMalformed = Error::New("multipart: malformed body");

// Fills the buffer with the next bytes of the body and returns how many; 0 at its end.
using Source = std::function<Result<size_t>(std::span<char> buffer)>;
// A source over bytes held in memory, which must outlive it.
Source BytesSource(std::string_view bytes);

struct Options {
  // Bytes of the body read at most.
  uint64_t limit = std::numeric_limits<uint64_t>::max();
  // Bytes of file contents and fields kept in memory together, each part's name and headers and
  // a little for its place in the form counted too.
  uint64_t max_memory = 1 << 20;
  // Where files beyond `max_memory` go; empty: the system's temporary directory.
  std::filesystem::path temp_dir;
  // Bytes of one plain field (a part without a file name) at most, by the field's name; a larger
  // one fails the form as malformed. Unset: `max_memory` alone bounds the fields.
  std::function<uint64_t(std::string_view name)> field_limit;
};

// One uploaded file.
class FileHeader {
 public:
  const std::string& Filename() const { return filename_; }
  // The part's headers, names in lower case.
  const std::map<std::string, std::string>& Headers() const { return headers_; }
  uint64_t Size() const { return size_; }
  // The content from its start; the stream can seek.
  Result<std::unique_ptr<std::istream>> Open() const;
  // The first `max` bytes of the content, or all of it when it is shorter.
  Result<std::string> Read(uint64_t max) const;
  // True when the content went to a temporary file.
  bool OnDisk() const { return !path_.empty(); }

 private:
  friend class Parser;
  friend class Form;
  std::string filename_;
  std::map<std::string, std::string> headers_;
  uint64_t size_ = 0;
  std::string content_;         // in memory, or
  std::filesystem::path path_;  // in a temporary file
};

class Form {
 public:
  Form() = default;
  Form(Form&&) noexcept = default;
  Form& operator=(Form&& other) noexcept;
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;
  // Removes the temporary files.
  ~Form();

  // Plain fields by name, values in the order of the body.
  std::map<std::string, std::vector<std::string>> values;
  // Files by field name, in the order of the body.
  std::map<std::string, std::vector<FileHeader>> files;

  // The first file of the field `name`; kErrMissingFile without one.
  Result<const FileHeader*> File(std::string_view name) const;

 private:
  void RemoveFiles();
};

// The boundary of a "multipart/form-data" content type (kErrNotMultipart, kErrNoBoundary).
Result<std::string> Boundary(std::string_view content_type);

// Reads the whole form of a body of `content_type` from `source`.
Result<Form> ParseForm(std::string_view content_type, const Source& source, const Options& options);

}  // namespace veyra::multipart
