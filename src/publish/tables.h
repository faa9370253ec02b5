// The graph as tab-separated tables, for spreadsheets, pandas and sort:
// a header line, then one row per site or link, busiest first (see
// rank.h). Names are written as their bytes, escaped as tsvescape() says.
#ifndef WENDREL_TABLES_H
#define WENDREL_TABLES_H

#include "outbuf.h"

namespace wendrel {

// "site\tcount", then a row for every named site.
void writesites(outbuf* o);

// "from\tto\tcount", then a row for every link between named sites: `from`
// received `count` articles from `to` (`to` stood right of `from` in the
// paths).
void writelinks(outbuf* o);

}  // namespace wendrel

#endif
