// The graph as tab-separated tables, for spreadsheets, pandas and sort:
// a header line, then one row per site or link, busiest first (see
// rank.h), written by the kit's TSV writer (rowtable.h): names are
// written as their bytes, escaped as tsvescape() says.
#ifndef WENDREL_TABLES_H
#define WENDREL_TABLES_H

#include "outbuf.h"
#include "sitegraph.h"

namespace wendrel {

// "site\tcount", then a row for every named site of `g`.
void writesites(outbuf* o, const graph& g);

// "receiver\tsender\tcount", then a row for every link of `g` between
// named sites: `receiver` received `count` articles from `sender` (`sender`
// stood right of `receiver` in the paths; the dump's direction).
void writelinks(outbuf* o, const graph& g);

}  // namespace wendrel

#endif
