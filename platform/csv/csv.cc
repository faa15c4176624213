/*
 * Writes and reads rows of delimiter-separated text with quoted cells. Writer appends rows to its
 * output and quotes the cells that would not survive reading otherwise. Reader works line by line,
 * drops a leading byte order mark, pulls in further lines while a quoted cell is open and holds
 * all rows to one cell count. Decoder sits on a Reader: ReadHeader has to run first and keeps one
 * row as the header, in which Next then looks up the wanted columns.
 */
#include "platform/csv/csv.h"

#include <fmt/format.h>

#include <string>

namespace veyra::csv {

// Returns the byte length of the white space character that `text` starts with, or 0. Only one
// character is measured, so a caller that skips a run has to loop.
size_t SpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  // Past the end this gives 0, which matches no continuation byte, so a sequence cut short does
  // not count as space.
  auto b = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  switch (b(0)) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;
    case 0xE1:  // U+1680
      return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:
      // U+2000 to U+200A, U+2028, U+2029, U+202F
      if (b(1) == 0x80 &&
          ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
        return 3;
      }
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:                                      // U+3000
      return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

bool Writer::NeedsQuotes(std::string_view cell) const {
  if (cell.empty()) return false;
  if (cell.find_first_of(std::string{delimiter_, '"', '\r', '\n'}) != std::string_view::npos) {
    return true;
  }
  // Reader skips white space before a cell, so leading space has to be quoted to survive; trailing
  // space is kept as it is.
  return SpaceLength(cell) > 0;
}

void Writer::Write(const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out_.push_back(delimiter_);
    const std::string& cell = cells[i];
    if (!NeedsQuotes(cell)) {
      out_ += cell;
      continue;
    }
    out_.push_back('"');
    for (size_t j = 0; j < cell.size(); ++j) {
      char c = cell[j];
      if (c == '"') {
        out_ += "\"\"";
      } else if (c == '\r') {
        // A CR, an LF and a CRLF pair in a cell all come out as one CRLF; the LF of a pair is
        // skipped here so that it is not written twice.
        if (j + 1 < cell.size() && cell[j + 1] == '\n') ++j;
        out_ += "\r\n";
      } else if (c == '\n') {
        out_ += "\r\n";
      } else {
        out_.push_back(c);
      }
    }
    out_.push_back('"');
  }
  out_ += "\r\n";
}

// Gives the next line with its break reduced to "\n": "a\r\n" becomes "a\n". A last line without a
// break gets no "\n", which is how callers tell the two apart. False means that nothing was left
// or reading failed.
bool Reader::ReadLine(std::string& line) {
  line.clear();
  if (!started_) {
    started_ = true;
    char mark[3];
    size_t got = 0;
    // Peeking leaves the first byte that differs in the stream; only matching bytes are taken out.
    while (got < 3 && in_.peek() != std::char_traits<char>::eof() &&
           static_cast<unsigned char>(in_.peek()) ==
               static_cast<unsigned char>(kByteOrderMark[got])) {
      mark[got++] = static_cast<char>(in_.get());
    }
    // Bytes that only began like the mark belong to the first line.
    if (got < 3) line.assign(mark, got);
  }
  bool ended;
  if (line.empty()) {
    ended = !std::getline(in_, line);
  } else {
    // getline clears its target, so the bytes already held in `line` need the remainder read
    // separately.
    std::string rest;
    ended = !std::getline(in_, rest);
    line += rest;
  }
  if (ended && line.empty()) return false;
  ++line_number_;
  // getline sets eof only when it ran into the end of the input before finding a newline.
  bool had_newline = !in_.eof();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (had_newline) line.push_back('\n');
  return true;
}

// Returns the cells of the next row, an empty optional at the end of the input, or an error when
// reading fails or the cell count differs.
Result<std::optional<std::vector<std::string>>> Reader::Read() {
  std::string& line = line_;
  // Empty lines do not count as rows.
  do {
    if (!ReadLine(line)) {
      if (in_.bad()) return Fail("csv: reading failed");
      return std::optional<std::vector<std::string>>();
    }
  } while (line.empty() || line == "\n");
  // Kept for the error message, since a quoted cell over several lines moves line_number_ on.
  const size_t row_line = line_number_;
  const char delimiter = delimiter_;
  std::vector<std::string> cells;
  if (fields_) cells.reserve(*fields_);
  std::string_view rest = line;
  auto at_line_end = [](std::string_view s) { return s.empty() || s == "\n"; };
  while (true) {
    while (size_t n = SpaceLength(rest)) rest.remove_prefix(n);
    if (rest.empty() || rest.front() != '"') {
      // In a cell that does not start with a quote, later quotes are plain characters. After a
      // delimiter the loop runs again, so "a," gives two cells, the second empty.
      size_t end = rest.find(delimiter);
      if (end != std::string_view::npos) {
        cells.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
        continue;
      }
      if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
      cells.emplace_back(rest);
      break;
    }
    // A quoted cell, possibly over several lines.
    rest.remove_prefix(1);
    std::string cell;
    bool row_ends = false;
    while (true) {
      size_t quote = rest.find('"');
      if (quote != std::string_view::npos) {
        cell.append(rest.substr(0, quote));
        rest.remove_prefix(quote + 1);
        if (!rest.empty() && rest.front() == '"') {
          cell.push_back('"');
          rest.remove_prefix(1);
        } else if (!rest.empty() && rest.front() == delimiter) {
          rest.remove_prefix(1);
          break;
        } else if (at_line_end(rest)) {
          row_ends = true;
          break;
        } else {
          // For example, "a"b",c gives the cells a"b and c, because the quote before b is followed
          // by neither a delimiter nor the line end.
          cell.push_back('"');  // a lone quote is a character
        }
      } else if (!rest.empty()) {
        // The rest goes in with its "\n", so the line break becomes part of the cell.
        cell.append(rest);
        if (!ReadLine(line)) {
          if (in_.bad()) return Fail("csv: reading failed");
          // An unclosed quote at the end of the input is accepted, and the cell keeps what was
          // read.
          row_ends = true;
          break;
        }
        // ReadLine has rewritten the buffer that `rest` pointed into, so the view is taken anew.
        rest = line;
      } else {
        row_ends = true;  // the input ended inside the quotes
        break;
      }
    }
    cells.push_back(std::move(cell));
    if (row_ends) break;
  }
  if (!fields_) {
    fields_ = cells.size();
  } else if (*fields_ != cells.size()) {
    return Fail(Error::Wrap(kErrFieldCount,
                            fmt::format("record on line {}: {}", row_line, kErrFieldCount.Text())));
  }
  return std::optional<std::vector<std::string>>(std::move(cells));
}

Status Decoder::ReadHeader() {
  auto row = reader_.Read();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(kErrEOF);
  header_ = std::move(**row);
  return Ok();
}

// Returns the cells in the order of `columns`, not of the header: with header id,name and columns
// name,id the row 1,x gives x,1. When the header repeats a name, its first place counts. Absent
// names are gathered first, so one error lists them all.
Result<std::optional<std::vector<std::string>>> Decoder::Next(
    std::span<const std::string_view> columns) {
  auto row = reader_.Read();
  if (!row || !*row) return row;
  std::vector<std::string> out;
  out.reserve(columns.size());
  std::string missing;
  for (std::string_view column : columns) {
    size_t i = 0;
    while (i < header_.size() && header_[i] != column) ++i;
    if (i == header_.size()) {
      missing += missing.empty() ? "" : ", ";
      missing += column;
      continue;
    }
    // The index fits the row because the header came through the same Reader, which refuses rows
    // of another length.
    out.push_back(std::move((**row)[i]));
  }
  if (!missing.empty()) {
    return Fail(Error::Wrap(kErrMissingColumns, kErrMissingColumns.Text() + ": " + missing));
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

}  // namespace veyra::csv
