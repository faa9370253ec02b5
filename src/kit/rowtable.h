// Tables for people and for programs over one model of a table: the
// columns' headers, which columns hold numbers, and the rows' cells as
// text. Every writer of tables takes it, so that the aligned text for a
// terminal, the tab-separated text for spreadsheets and scripts, and any
// form added later show the same rows by the same rules.
#ifndef WENDREL_ROWTABLE_H
#define WENDREL_ROWTABLE_H

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "outbuf.h"

namespace wendrel {

struct rowtable {
  std::vector<std::string> heads;
  std::vector<bool> numeric;  // per column: a number, which no writer escapes
  std::vector<std::vector<std::string>> rows;  // each at most as long as heads
};

// Text: the header and the rows, columns two spaces apart, numbers to the
// right, text to the left, the last column unpadded, each cell escaped by
// termescape() (escape.h) for a terminal. Widths count bytes,
// so a name that is not ASCII may stand a little out of line.
void writetexttable(outbuf* o, const rowtable& t);

// Tab-separated: the header line, then a line per row, the cells joined by
// tabs. Headers and the cells of columns that hold no numbers are escaped
// as tsvescape() says (escape.h); numbers are written as they are.
void writetsvtable(outbuf* o, const rowtable& t);

// The same a line at a time, for a table too long to hold whole: the
// header line of `t` (whose rows are not read), then each row given as its
// cells, one for every column of `t`. `scratch` is the caller's room, kept
// from row to row so that a row takes no memory of its own.
void writetsvhead(outbuf* o, const rowtable& t);
void writetsvrow(outbuf* o, const rowtable& t, std::span<const std::string_view> cells, std::string* scratch);

}  // namespace wendrel

#endif
