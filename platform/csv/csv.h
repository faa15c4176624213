// CSV rows: a writer that quotes only where it must, a lenient reader, and rows bound to columns
// by the names of their header row.
//
// The reader drops white space at the start of every cell and reads quotes leniently: a quote
// inside an unquoted cell is a character, and so is a lone quote inside a quoted cell; a quoted
// cell that the input ends in is taken as it stands. Lines end with LF or CR LF, empty lines are
// skipped, and a quoted cell may span lines (its line breaks read as LF). A UTF-8 byte-order mark
// at the start of the input is skipped.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace veyra::csv {

// The input ended before what was asked for.
inline const Error kErrEOF = Error::New("EOF");
// A row with another number of cells than the first row; the failure's text names the line.
inline const Error kErrFieldCount = Error::New("wrong number of fields");
// A header row without some of the columns asked for; the failure's text names them.
inline const Error kErrMissingColumns = Error::New("missing columns in header");

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The length in bytes of the white-space character (ASCII or Unicode, UTF-8) that `text` begins
// with; 0 when it begins with none.
size_t SpaceLength(std::string_view text);

// Writes rows into `out`, each ending with CR LF. A cell is enclosed in double quotes when it
// holds the delimiter, a quote, CR or LF, or begins with white space (which a reader would drop);
// inside, a quote is doubled and every line break (LF, CR LF or a lone CR) is written as CR LF.
class Writer {
 public:
  Writer(std::string& out, char delimiter) : out_(out), delimiter_(delimiter) {}
  void Write(const std::vector<std::string>& cells);

 private:
  bool NeedsQuotes(std::string_view cell) const;

  std::string& out_;
  char delimiter_;
};

class Reader {
 public:
  // `in` must outlive the reader.
  Reader(std::istream& in, char delimiter) : in_(in), delimiter_(delimiter) {}

  // The next row; nullopt at the end of the input. Every row must have as many cells as the
  // first one: otherwise "record on line N: wrong number of fields" (kErrFieldCount), N being the
  // line of the file on which the row begins. A failing stream fails the read.
  Result<std::optional<std::vector<std::string>>> Read();

 private:
  // The next line with its line end as a single LF (none at the end of the input); false when the
  // input has ended.
  bool ReadLine(std::string& line);

  std::istream& in_;
  char delimiter_;
  // The line being read, kept from row to row so that its buffer is allocated once.
  std::string line_;
  bool started_ = false;
  size_t line_number_ = 0;
  std::optional<size_t> fields_;
};

// Rows bound to columns by the names in the first row.
class Decoder {
 public:
  explicit Decoder(Reader& reader) : reader_(reader) {}

  // Reads the header row; kErrEOF when the input holds none.
  Status ReadHeader();
  // The cells of the next row under `columns`, in that order; nullopt at the end. Columns are
  // matched by exact name; further columns are ignored. A header that lacks any of them fails
  // with kErrMissingColumns naming them all.
  Result<std::optional<std::vector<std::string>>> Next(std::span<const std::string_view> columns);

 private:
  Reader& reader_;
  std::vector<std::string> header_;
};

}  // namespace veyra::csv
