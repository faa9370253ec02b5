/*
 * Lays out a table in two passes: first the cells are escaped and each column's widest entry is
 * found, then the header and rows are printed to those widths. Measuring follows escaping because
 * padding must fit the bytes printed, not the source text.
 */
#include "texttable.h"

#include <algorithm>

#include "escape.h"

namespace wendrel {

namespace {

void line(outbuf* o, const std::vector<std::string>& cells, const std::vector<size_t>& width,
          const std::vector<bool>& numeric) {
  for (size_t c = 0; c < cells.size(); c++) {
    bool last = c + 1 == cells.size();
    // The subtraction is unsigned, so width[c] must not be below the cell's size; taking the
    // maximum over heads and rows ensures that.
    size_t pad = width[c] - cells[c].size();
    // Numbers are padded even in the last column: "42" in a width of 5 gets three spaces first.
    if (numeric[c])
      for (size_t i = 0; i < pad; i++) putch(o, ' ');
    put(o, cells[c].data(), cells[c].size());
    if (!last) {
      if (!numeric[c])
        for (size_t i = 0; i < pad; i++) putch(o, ' ');
      put(o, "  ", 2);
    }
  }
  putch(o, '\n');
}

}  // namespace

void writetexttable(outbuf* o, const texttable& t) {
  // The cells as they are printed: names come from reports anyone can
  // mail, and must not reach a terminal as escape sequences.
  std::vector<std::vector<std::string>> rows(t.rows.size());
  for (size_t i = 0; i < t.rows.size(); i++)
    for (const std::string& cell : t.rows[i]) {
      rows[i].emplace_back();
      termescape(&rows[i].back(), cell.data(), cell.size());
    }
  std::vector<size_t> width(t.heads.size());
  for (size_t c = 0; c < t.heads.size(); c++) width[c] = t.heads[c].size();
  for (const auto& r : rows)
    for (size_t c = 0; c < r.size() && c < width.size(); c++) width[c] = std::max(width[c], r[c].size());
  line(o, t.heads, width, t.numeric);
  for (const auto& r : rows) line(o, r, width, t.numeric);
}

}  // namespace wendrel
