// The dump: a text file that keeps everything a run accumulated, so that
// the next run can merge it and the counts grow from run to run.
//
//   !!KORB 3.1.1 <start> <written> <sites> <articles> <meantime>
//   <name> <count> <name> <count> ...      (entry n is the site of index n)
//   !!NLREC
//   :<src>!<dst>[,<count>]!<dst>... :<src>...   (count left out when 1)
//   !!NLEND <links>
#ifndef WENDREL_DUMPFILE_H
#define WENDREL_DUMPFILE_H

#include <cstdint>
#include <string>

#include "instream.h"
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

// Merges the dump on `in` into `g`: site counts, link counts,
// and, only for a dump read to its end, the article count and the time
// totals (starttime moves back to the dump's start if that is earlier).
// Stops at the first thing it cannot use, leaving `in` just there, and
// returns false with "dump file format error #N" in *err:
//   0 header incomplete, a negative site count, a number over 64 bits
//   1 site entry unreadable (preceded by "read <i> ")
//   2 the "!!NLREC" marker missing
//   3 trailer missing, or its count differs from the links read
//   4 a link index outside the site entries, or a number over 64 bits
//   9 version neither 3.0 nor 3.1 (preceded by "version <v> ")
// or with kmemorywarning when a record of `g` cannot be had (the graph
// says nothing itself meanwhile), kmemoryerror when the index of entries
// cannot grow. Counts merged before the failure stay. After a good dump,
// the whitespace behind its trailer is consumed too. A read error of the
// stream is said by the stream and ends the input there. With `followed`,
// other input may stand behind the dump on `in` (Path lines on standard
// input): the end of the input and its size then say nothing of the dump.
bool readdump(instream* in, graph* g, std::string* err, bool followed = false);

}  // namespace wendrel

#endif
