#include "rowtable.h"

#include <algorithm>

#include "escape.h"

namespace wendrel {

namespace {

void textline(outbuf* o, const std::vector<std::string>& cells, const std::vector<size_t>& width,
              const std::vector<bool>& numeric) {
  for (size_t c = 0; c < cells.size(); c++) {
    bool last = c + 1 == cells.size();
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

// One line of cells; the escaping is done in `scratch` and the line put
// whole, so that a row costs one copy into the output.
template <typename Cells>
void tsvline(outbuf* o, const rowtable& t, const Cells& cells, bool heads, std::string* scratch) {
  scratch->clear();
  for (size_t c = 0; c < cells.size(); c++) {
    if (c > 0) scratch->push_back('\t');
    const std::string_view cell = cells[c];
    if (!heads && c < t.numeric.size() && t.numeric[c])
      scratch->append(cell);
    else
      tsvescape(scratch, cell.data(), cell.size());
  }
  scratch->push_back('\n');
  put(o, scratch->data(), scratch->size());
}

}  // namespace

void writetexttable(outbuf* o, const rowtable& t) {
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
  textline(o, t.heads, width, t.numeric);
  for (const auto& r : rows) textline(o, r, width, t.numeric);
}

void writetsvhead(outbuf* o, const rowtable& t) {
  std::string scratch;
  tsvline(o, t, t.heads, true, &scratch);
}

void writetsvrow(outbuf* o, const rowtable& t, std::span<const std::string_view> cells, std::string* scratch) {
  tsvline(o, t, cells, false, scratch);
}

void writetsvtable(outbuf* o, const rowtable& t) {
  std::string scratch;
  tsvline(o, t, t.heads, true, &scratch);
  for (const auto& r : t.rows) tsvline(o, t, r, false, &scratch);
}

}  // namespace wendrel
