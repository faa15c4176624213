// Reads any bytes as CSV rows and binds them to columns; a row that reads must write back to
// text that reads as the same row (line breaks inside cells written as CR LF read back as LF; a
// row of one empty cell is written as an empty line, which readers skip, and a byte-order mark at
// the start of the text is not part of the first cell).
#include "platform/csv/csv.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The cells with every line break (CR LF, lone CR) as LF.
std::vector<std::string> Lines(std::vector<std::string> cells) {
  for (auto& cell : cells) {
    std::string out;
    for (size_t i = 0; i < cell.size(); ++i) {
      if (cell[i] != '\r') {
        out += cell[i];
      } else if (i + 1 == cell.size() || cell[i + 1] != '\n') {
        out += '\n';
      }
    }
    cell = out;
  }
  return cells;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veyra;
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    std::istringstream in(input);
    csv::Reader reader(in, ',');
    for (int i = 0; i < 1000; ++i) {
      auto row = reader.Read();
      if (!row || !*row) break;
      if (**row == std::vector<std::string>{""} || (**row)[0].starts_with(csv::kByteOrderMark)) {
        continue;
      }
      std::string text;
      csv::Writer(text, ',').Write(**row);
      std::istringstream again(text);
      csv::Reader back(again, ',');
      auto same = back.Read();
      if (!same || !*same || **same != Lines(**row)) std::abort();
    }
  }
  {
    std::istringstream in(input);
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
