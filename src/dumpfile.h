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

#include <string>

#include "instream.h"
#include "outbuf.h"

namespace wendrel {

// The file name a template gives at time `t`: "%ld" (or "%d", "%i", "%lu",
// "%u", "%li") becomes the decimal time and "%%" a single '%'; any other
// '%' stands for itself. At most 1023 bytes are kept.
std::string expandtemplate(const char* tmpl, long t);

// Writes the whole site graph as a dump to `o`, numbering the sites as it
// goes (each site's `index`). Sites with an empty name cannot be written
// in this format; they and every link to or from them are left out, and
// the header and trailer count only what was written. Returns -1, writing
// nothing, when no article was counted; otherwise 0.
int writedump(outbuf* o);

// Writes the dump to standard output when `tmpl` is "-"; otherwise to the
// file expandtemplate(tmpl, now()) names. The file is replaced atomically:
// the dump goes to a temporary file in the same directory, which is
// flushed, synced and renamed over the old one only when every write
// succeeded. On failure "writedumpfile: <step>: <strerror>" goes to
// standard error (step "fopen" when the temporary file cannot be created),
// the temporary file is removed and an earlier dump stays as it was. With
// no article counted nothing is created or changed.
void writedumpfile(const char* tmpl);

// Merges the dump on `in` into the site graph: site counts, link counts,
// and, only for a dump read to its end, the article count and the time
// totals (starttime moves back to the dump's start if that is earlier).
// Stops at the first thing it cannot use, leaving `in` just there, with
// "dump file format error #N" on standard error:
//   0 header incomplete, a negative site count, a number over 64 bits
//   1 site entry unreadable (preceded by "read <i> ")
//   2 the "!!NLREC" marker missing
//   3 trailer missing, or its count differs from the links read
//   4 a link index outside the site entries, or a number over 64 bits
//   9 version neither 3.0 nor 3.1 (preceded by "version <v> ")
// Counts merged before the failure stay. After a good dump, the
// whitespace behind its trailer is consumed too. Returns 0 or -1.
int readdump(instream* in);

// readdump() of the file `name`, or of `stdinstream` when `name` is "-".
// A file that cannot be opened gives "readdumpfile: fopen: <strerror>".
int readdumpfile(const char* name, instream* stdinstream);

// After a failed merge of the file `merged`: when that file is the very
// dump file `dumpname`, which this run is about to replace, keeps its bytes
// as "<dumpname>.bad" (replacing an older one) so that the counts it holds
// beyond the damage can still be recovered by hand, and says so with
// "warning: <dumpname> could not be merged; kept as <dumpname>.bad". Does
// nothing for another file, which nothing overwrites.
void keepunmerged(const char* merged, const char* dumpname);

}  // namespace wendrel

#endif
