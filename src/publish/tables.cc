/*
 * Each writer puts out a header and then one row per ranked record, with a single shape given to
 * both, so the cells must stand in the order of its columns.
 */
#include "tables.h"

#include <charconv>
#include <string>
#include <string_view>

#include "rank.h"
#include "rowtable.h"

namespace wendrel {

namespace {

std::string_view nameof(const site* s) { return {s->name, s->len}; }

// A count as text, in `buf`, which holds any 64-bit number.
std::string_view counttext(char (&buf)[24], int64_t v) {
  // to_chars() writes no terminator, so the length comes from its end pointer. The view is good
  // until buf is written again, which here is after the row is out.
  return {buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)};
}

}  // namespace

void writesites(outbuf* o, const graph& g) {
  const rowtable shape{{"site", "count"}, {false, true}, {}};
  writetsvhead(o, shape);
  std::string scratch;
  char count[24];
  for (const site* s : topsites(g, 0)) {
    const std::string_view cells[] = {nameof(s), counttext(count, s->count)};
    writetsvrow(o, shape, cells, &scratch);
  }
}

void writelinks(outbuf* o, const graph& g) {
  const rowtable shape{{"receiver", "sender", "count"}, {false, false, true}, {}};
  writetsvhead(o, shape);
  std::string scratch;
  char count[24];
  for (const linkref& r : toplinks(g, 0)) {
    const std::string_view cells[] = {nameof(r.from), nameof(r.l->site), counttext(count, r.l->count)};
    writetsvrow(o, shape, cells, &scratch);
  }
}

}  // namespace wendrel
