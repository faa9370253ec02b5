/*
 * Lays a table out in two passes: the widest cell of each column is found first, heads included,
 * and then each row is written to those widths.
 */
#include "texttable.h"

#include <algorithm>

namespace wendrel {

namespace {

void line(outbuf* o, const std::vector<std::string>& cells, const std::vector<size_t>& width,
          const std::vector<bool>& numeric) {
  for (size_t c = 0; c < cells.size(); c++) {
    bool last = c + 1 == cells.size();
    // Unsigned, so the width must cover this cell; a row may have no more cells than there are
    // heads, and `numeric` needs an entry for each.
    size_t pad = width[c] - cells[c].size();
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
  std::vector<size_t> width(t.heads.size());
  for (size_t c = 0; c < t.heads.size(); c++) width[c] = t.heads[c].size();
  for (const auto& r : t.rows)
    for (size_t c = 0; c < r.size() && c < width.size(); c++) width[c] = std::max(width[c], r[c].size());
  line(o, t.heads, width, t.numeric);
  for (const auto& r : t.rows) line(o, r, width, t.numeric);
}

}  // namespace wendrel
