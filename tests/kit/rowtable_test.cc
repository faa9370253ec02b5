// The kit's tables: one model, written as aligned text and as TSV, whole
// or a row at a time.
#include "rowtable.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "outbuf.h"

namespace wendrel {
namespace {

// Checks the table writers by the bytes they produce. A buffer opened on descriptor -1 and a
// string collects the output, and the string is handed back after the buffer has been closed. One
// sample table goes through the aligned text, the whole TSV and the TSV written by rows, and the
// last two must agree.
template <typename Write>
std::string written(Write write) {
  std::string s;
  outbuf o;
  EXPECT_TRUE(openoutbuf(&o, -1, &s));
  write(&o);
  EXPECT_EQ(closeoutbuf(&o), 0);
  return s;
}

// The second list marks the numeric columns. The empty site in the last row must keep its place:
// spaces in the text form, two tabs together in TSV.
const rowtable kmixed{{"rank", "site", "score"},
                      {true, false, true},
                      {{"1", "a.example", "12.50"}, {"10", "b.example.org", "3.00"}, {"2", "", "0.25"}}};

TEST(Rowtable, TextAlignsNumbersRightAndTextLeftAndLeavesTheLastColumnUnpadded) {
  EXPECT_EQ(written([](outbuf* o) { writetexttable(o, kmixed); }),
            "rank  site           score\n"
            "   1  a.example      12.50\n"
            "  10  b.example.org   3.00\n"
            "   2                  0.25\n");
  // The widest cell sets the width, so 100 makes the first column three wide, head included; x
  // gets no trailing spaces although longer.example stands below it.
  const rowtable lastistext{{"n", "host"}, {true, false}, {{"7", "x"}, {"100", "longer.example"}}};
  EXPECT_EQ(written([&](outbuf* o) { writetexttable(o, lastistext); }),
            "  n  host\n"
            "  7  x\n"
            "100  longer.example\n");
}

TEST(Rowtable, TsvEscapesTextCellsAndWritesNumbersAsTheyAre) {
  struct {
    std::string cell;
    // A stray 0xff becomes the four characters \xFF, while the two bytes of a valid UTF-8 letter
    // pass unchanged.
    std::string escaped;
  } const cases[] = {
      {"plain.example", "plain.example"},
      {"tab\there", "tab\\there"},
      {"new\nline\r", "new\\nline\\r"},
      {"back\\slash \"quoted\"", "back\\\\slash \\\"quoted\\\""},
      {"bad\xff" "byte\x01", "bad\\xFFbyte\\x01"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const rowtable t{{"count", "site"}, {true, false}, {{"42", c.cell}}};
    EXPECT_EQ(written([&](outbuf* o) { writetsvtable(o, t); }), "count\tsite\n42\t" + c.escaped + "\n") << c.cell;
  }
}

TEST(Rowtable, TsvRowByRowIsTheWholeTable) {
  std::string scratch;
  const std::string byrow = written([&](outbuf* o) {
    const rowtable shape{kmixed.heads, kmixed.numeric, {}};
    writetsvhead(o, shape);
    for (const auto& r : kmixed.rows) {
      const std::vector<std::string_view> cells(r.begin(), r.end());
      writetsvrow(o, shape, cells, &scratch);
    }
  });
  EXPECT_EQ(byrow, written([](outbuf* o) { writetsvtable(o, kmixed); }));
  // The literal catches a mistake that both ways of writing would share.
  EXPECT_EQ(byrow,
            "rank\tsite\tscore\n"
            "1\ta.example\t12.50\n"
            "10\tb.example.org\t3.00\n"
            "2\t\t0.25\n");
}

}  // namespace
}  // namespace wendrel
