// A reader of multipart/form-data bodies: form values by name and file parts by name, each in
// the order of the body. File parts are held in memory up to a budget for the whole form; parts
// that do not fit go to temporary files, which are removed when the last reference to the part
// goes (the request's end).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "module/appdesigner/internal/records.h"

namespace veyra::module::appdesigner::multipart {

inline const Error kErrMalformed = Error::New("multipart: malformed body");
inline const Error kErrNoBoundary = Error::New("multipart: no boundary");

struct Options {
  // The bytes of file parts held in memory, over all parts of a form.
  uint64_t memory_limit = 32ull << 20;
  // Where parts beyond the budget go; empty: the system's temporary directory.
  std::string temp_dir;
};

struct Form {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::map<std::string, std::vector<FilePtr>, std::less<>> files;
};

// The boundary parameter of a "multipart/form-data" content type.
Result<std::string> Boundary(std::string_view content_type);

Result<Form> Parse(std::string_view body, std::string_view boundary, const Options& options = {});

}  // namespace veyra::module::appdesigner::multipart
