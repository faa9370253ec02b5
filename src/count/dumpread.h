// The dump reader: a dump (the format is dumpwrite.h's) merged into a
// graph, with every damage it cannot use reported by number.
#ifndef WENDREL_DUMPREAD_H
#define WENDREL_DUMPREAD_H

#include <string>

#include "instream.h"
#include "sitegraph.h"

namespace wendrel {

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
// A dump whose header says it was written, or started, later than now()
// is merged as any other, after "warning: <what> was written later than
// now (by <N> s); its counts are merged, but the mean age may come out too
// small, or below 0" ("started" when only its start lies ahead).
bool readdump(instream* in, graph* g, std::string* err, bool followed = false, const char* what = "the dump");

}  // namespace wendrel

#endif
