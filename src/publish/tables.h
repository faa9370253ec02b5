// The graph as tab-separated tables, for spreadsheets, pandas and sort:
// a header line, then one row per site or link, busiest first (see
// rank.h). Names are written as their bytes, escaped as tsvescape() says.
#ifndef WENDREL_TABLES_H
#define WENDREL_TABLES_H

#include "outbuf.h"
#include "sitegraph.h"

namespace wendrel {

// "site\tcount", then a row for every named site of `g`.
void writesites(outbuf* o, const graph& g);

// "from\tto\tcount", then a row for every link of `g` between named sites: `from`
// received `count` articles from `to` (`to` stood right of `from` in the
// paths).
void writelinks(outbuf* o, const graph& g);

}  // namespace wendrel

#endif
