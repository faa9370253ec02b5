/*
 * Writes the graph as two tab-separated tables, taking rows in the order rank.cc gives and
 * escaping each name on its way out.
 */
#include "tables.h"

#include <string>

#include "escape.h"
#include "rank.h"

namespace wendrel {

namespace {

// `scratch` is the caller's, so its storage can be reused from row to row.
void putname(outbuf* o, const site* s, std::string* scratch) {
  scratch->clear();
  tsvescape(scratch, s->name, s->len);
  put(o, scratch->data(), scratch->size());
}

}  // namespace

void writesites(outbuf* o, const graph& g) {
  putstr(o, "site\tcount\n");
  std::string scratch;
  // 0 asks for all sites.
  for (const site* s : topsites(g, 0)) {
    putname(o, s, &scratch);
    putch(o, '\t');
    putint(o, s->count);
    putch(o, '\n');
  }
}

void writelinks(outbuf* o, const graph& g) {
  putstr(o, "receiver\tsender\tcount\n");
  std::string scratch;
  for (const linkref& r : toplinks(g, 0)) {
    // The receiver is `from`, so it comes first, as in the header.
    putname(o, r.from, &scratch);
    putch(o, '\t');
    putname(o, r.l->site, &scratch);
    putch(o, '\t');
    putint(o, r.l->count);
    putch(o, '\n');
  }
}

}  // namespace wendrel
