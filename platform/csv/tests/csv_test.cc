/*
 * Runs the CSV reader, writer and decoder on small in-memory inputs. The reader's tables of cases
 * go through ReadAll, which drives one Reader to the end or to its first failure, so that a case
 * compares whole rows or the failure's text. The writer is held to its exact bytes, which are then
 * read back with the same delimiter. The decoder tests call ReadHeader before Next, because
 * columns are matched against the header's names.
 */
#include "platform/csv/csv.h"

#include <gtest/gtest.h>

#include <sstream>

namespace veyra::csv {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Every row of `input`, or the text of the failure that ended the reading.
Result<Rows> ReadAll(const std::string& input, char delimiter = ';') {
  std::istringstream in(input);
  Reader reader(in, delimiter);
  Rows rows;
  while (true) {
    auto row = reader.Read();
    // The outer result tells a failure and the optional inside it tells the end, so the order of
    // the two checks matters. Rows gathered before a failure are not returned.
    if (!row) return Fail(row.error());
    if (!*row) return rows;
    rows.push_back(std::move(**row));
  }
}

TEST(CsvReader, Cells) {
  struct Case {
    const char* name;
    std::string input;
    Rows want;
    // Cases that leave this out are read with a semicolon.
    char delimiter = ';';
  } cases[] = {
      {"LF and CR LF", "a;b\r\nc;d\n", {{"a", "b"}, {"c", "d"}}},
      {"no line end at the end", "a;b", {{"a", "b"}}},
      {"a CR before the end of the input is dropped", "a;b\r", {{"a", "b"}}},
      {"empty cells", ";;\n", {{"", "", ""}}},
      {"leading blanks dropped, trailing kept", "  a; \tb ;c  \n", {{"a", "b ", "c  "}}},
      {"Unicode blanks dropped",
       "\xC2\xA0"
       "a;\xE3\x80\x80"
       "b\n",
       {{"a", "b"}}},
      {"quoted delimiter and doubled quote", "\"a;b\";\"x\"\"y\"\n", {{"a;b", "x\"y"}}},
      {"blanks before a quoted cell", "  \"a\";b\n", {{"a", "b"}}},
      {"quote inside an unquoted cell", "a\"b;c\"\n", {{"a\"b", "c\""}}},
      {"lone quote inside a quoted cell", "\"a\"b\";c\n", {{"a\"b", "c"}}},
      {"quoted line breaks read as LF", "\"l1\r\nl2\nl3\";x\r\n", {{"l1\nl2\nl3", "x"}}},
      {"input ends inside quotes", "a;\"bc\nd", {{"a", "bc\nd"}}},
      {"empty lines skipped", "\n\r\na\n\n\nb\n", {{"a"}, {"b"}}},
      {"byte-order mark skipped",
       "\xEF\xBB\xBF"
       "a;b\n",
       {{"a", "b"}}},
      {"a partial mark is data", "\xEF\xBBx;b\n", {{"\xEF\xBBx", "b"}}},
      {"comma as delimiter leaves semicolons", "a;b,c\n", {{"a;b", "c"}}, ','},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    auto got = ReadAll(c.input, c.delimiter);
    // An assertion here ends the test, because a failed result has no rows to compare; a mere
    // mismatch below lets the later cases run.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CsvReader, FieldCountNamesTheLineTheRowBeginsOn) {
  struct Case {
    std::string input;
    const char* want;
  } cases[] = {
      {"a;b\nc;d;e\n", "record on line 2: wrong number of fields"},
      // Skipped empty lines count, and so do the lines of a quoted cell before it.
      {"a;b\n\n\"x\ny\";z\n\nc\n", "record on line 6: wrong number of fields"},
      {"\"x\ny\";z\n1;2;3\n", "record on line 3: wrong number of fields"},
  };
  for (const auto& c : cases) {
    auto got = ReadAll(c.input);
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_TRUE(got.error().Is(kErrFieldCount));
  }
  // The rows before it were read.
  std::istringstream in("a;b\nc;d\ne\n");
  Reader reader(in, ';');
  // The operands run from left to right, so this consumes exactly two rows; the third has one cell
  // where the first had two.
  EXPECT_TRUE(reader.Read() && reader.Read());
  EXPECT_FALSE(reader.Read());
}

TEST(CsvWriter, QuotesOnlyWhereNeededAndReadsBack) {
  std::vector<std::string> cells = {"plain", "",       "a;b",          "say \"hi\"",
                                    " lead", "trail ", "l1\nl2\r\nl3", "\xC2\xA0nbsp",
                                    "a,b",   "x\"y"};
  std::string out;
  Writer writer(out, ';');
  writer.Write(cells);
  EXPECT_EQ(out,
            "plain;;\"a;b\";\"say \"\"hi\"\"\";\" lead\";trail ;\"l1\r\nl2\r\nl3\";"
            "\"\xC2\xA0nbsp\";a,b;\"x\"\"y\"\r\n");
  auto back = ReadAll(out);
  ASSERT_TRUE(back) << back.error().Text();
  // Cell 6 mixes LF and CR LF. Both are written as CR LF and read back as LF, so the expected cell
  // changes before the comparison.
  cells[6] = "l1\nl2\nl3";
  EXPECT_EQ(*back, (Rows{cells}));
  // The writer appends to the string it refers to, so emptying that string leaves only the next
  // row in it.
  out.clear();
  writer.Write({"", ""});
  EXPECT_EQ(out, ";\r\n");
}

TEST(CsvDecoder, BindsColumnsByName) {
  std::istringstream in("x;b;a\n1;2;3\n4;5;6\n");
  Reader reader(in, ';');
  Decoder decoder(reader);
  ASSERT_TRUE(decoder.ReadHeader());
  const std::string_view columns[] = {"a", "b"};
  auto row = decoder.Next(columns);
  ASSERT_TRUE(row && *row);
  // Column "a" is third in the header and "b" second, so the row 1;2;3 yields 3, then 2.
  EXPECT_EQ(**row, (std::vector<std::string>{"3", "2"}));
  const std::string_view wider[] = {"a", "z", "b", "y"};
  auto missing = decoder.Next(wider);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "missing columns in header: z, y");
  EXPECT_TRUE(missing.error().Is(kErrMissingColumns));
}

TEST(CsvDecoder, HeaderOnlyAndNothing) {
  std::istringstream header_only("a;b\r\n");
  Reader reader(header_only, ';');
  Decoder decoder(reader);
  ASSERT_TRUE(decoder.ReadHeader());
  // The columns are checked with the first row, so a header alone is no failure.
  const std::string_view columns[] = {"z"};
  auto row = decoder.Next(columns);
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);

  // Once the mark is skipped the only line is empty, and empty lines are skipped too, so no header
  // row is left.
  std::istringstream empty("\xEF\xBB\xBF\n");
  Reader none(empty, ';');
  Decoder nothing(none);
  auto st = nothing.ReadHeader();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrEOF));
}

}  // namespace
}  // namespace veyra::csv
