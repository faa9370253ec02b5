// The dump writer. The dump is a text file that keeps everything a run
// accumulated, so that the next run can merge it (dumpread.h) and the
// counts grow from run to run:
//
//   !!KORB 3.1.1 <start> <written> <sites> <articles> <meantime>
//   <name> <count> <name> <count> ...      (entry n is the site of index n)
//   !!NLREC
//   :<src>!<dst>[,<count>]!<dst>... :<src>...   (count left out when 1)
//   !!NLEND <links>
#ifndef WENDREL_DUMPWRITE_H
#define WENDREL_DUMPWRITE_H

#include <cstdint>

#include "outbuf.h"
#include "sitegraph.h"

namespace wendrel {

// Writes the whole of `g` as a dump to `o`, numbering the sites as it
// goes (each site's `index`). Sites with an empty name cannot be written
// in this format; they and every link to or from them are left out, and
// the header and trailer count only what was written. Returns false,
// writing nothing, when no article was counted, unless `evenempty`: the
// dump of an interval without traffic (historydiff.h) is written all the
// same, its mean time its start.
bool writedump(outbuf* o, graph* g, bool evenempty = false);

// Makes g's time totals what they would be after the graph was written as
// a dump and read back into a graph started at `now`: the dump keeps the
// mean time in whole seconds. Counts and records are untouched. Nothing
// changes when no article was counted (no dump would be written).
void roundtotals(graph* g, uint32_t now);

}  // namespace wendrel

#endif
