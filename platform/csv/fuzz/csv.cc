// Reads any bytes as CSV rows and binds them to columns; the rows that read, written one after
// the other, must read back as the same rows (line breaks inside cells written as CR LF read back
// as LF; a row of one empty cell is written as an empty line, which readers skip, and a byte-order
// mark at the start of the text is not part of the first cell). The input is read where it lies
// and the rows are written into one stream that a second reader follows, so that an input costs
// the readers' work and little else.
#include "platform/csv/csv.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A stream buffer over bytes that it only reads.
class Bytes : public std::streambuf {
 public:
  Bytes(const uint8_t* data, size_t size) {
    char* begin = const_cast<char*>(reinterpret_cast<const char*>(data));
    setg(begin, begin, begin + size);
  }
};

// Whether `back` is `row` with every line break in its cells (CR LF, lone CR) read as LF.
bool SameAsRead(const std::vector<std::string>& back, const std::vector<std::string>& row) {
  if (back.size() != row.size()) return false;
  for (size_t c = 0; c < row.size(); ++c) {
    const std::string& cell = row[c];
    const std::string& got = back[c];
    size_t j = 0;
    for (size_t i = 0; i < cell.size(); ++i) {
      char want = cell[i];
      if (want == '\r') {
        if (i + 1 < cell.size() && cell[i + 1] == '\n') continue;
        want = '\n';
      }
      if (j == got.size() || got[j++] != want) return false;
    }
    if (j != got.size()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veyra;
  {
    Bytes bytes(data, size);
    std::istream in(&bytes);
    csv::Reader reader(in, ',');
    std::stringstream written;
    csv::Reader back(written, ',');
    std::string text;
    for (int i = 0; i < 1000; ++i) {
      auto row = reader.Read();
      if (!row || !*row) break;
      if (**row == std::vector<std::string>{""} || (**row)[0].starts_with(csv::kByteOrderMark)) {
        continue;
      }
      text.clear();
      csv::Writer(text, ',').Write(**row);
      written.clear();
      written << text;
      auto same = back.Read();
      if (!same || !*same || !SameAsRead(**same, **row)) std::abort();
    }
  }
  {
    Bytes bytes(data, size);
    std::istream in(&bytes);
    csv::Reader reader(in, ';');
    csv::Decoder decoder(reader);
    if (!decoder.ReadHeader()) return 0;
    const std::string_view columns[] = {"name", "value"};
    for (int i = 0; i < 1000; ++i) {
      auto row = decoder.Next(columns);
      if (!row || !*row) break;
      if ((*row)->size() != 2) std::abort();
    }
  }
  return 0;
}
