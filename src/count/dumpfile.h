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

// The file name a template gives at time `t`: "%ld" (or "%d", "%i", "%lu",
// "%u", "%li") becomes the decimal time and "%%" a single '%'; any other
// '%' stands for itself. At most 1023 bytes are kept.
std::string expandtemplate(const char* tmpl, long t);

// Writes the whole of `g` as a dump to `o`, numbering the sites as it
// goes (each site's `index`). Sites with an empty name cannot be written
// in this format; they and every link to or from them are left out, and
// the header and trailer count only what was written. Returns -1, writing
// nothing, when no article was counted; otherwise 0.
int writedump(outbuf* o, graph* g);

// Makes g's time totals what they would be after the graph was written as
// a dump and read back into a graph started at `now`: the dump keeps the
// mean time in whole seconds. Counts and records are untouched. Nothing
// changes when no article was counted (no dump would be written).
void asdumped(graph* g, uint32_t now);

// Where writedumpfile() puts a dump.
enum class dumpplace {
  replace,  // over the file the template names
  beside,   // under a new name beside it, which is left as it is
};

// Writes g's dump to standard output when `tmpl` is "-"; otherwise to the
// file expandtemplate(tmpl, now()) names, or, when that is a symbolic
// link, to the file the link finally names. The file is replaced
// atomically (see replacefile.h): the dump goes to a temporary file in the
// same directory, which is synced and renamed over the old one only when
// every write succeeded; in a directory that refuses new files, an
// existing writable dump is rewritten in place after a warning. With
// dumpplace::beside the dump goes to the first free "<file>.new[.N]"
// instead and "warning: this run's dump is in <name>" says where. What is
// not a regular file is never replaced: "writedumpfile: not a regular file
// (<kind>); <file> is left as it is", and the dump goes beside the name
// the template gives; so it does after "writedumpfile: rename: <strerror>;
// <file> is left as it is" when the system refuses the rename (a sticky
// directory). On any other failure "writedumpfile: <step>: <strerror>"
// goes to standard error (step "fopen" when no file can be created), the
// temporary file is removed and an earlier dump stays as it was. With no
// article counted nothing is created or changed. Returns 0 when the dump
// is where it was asked to go, -1 otherwise (beside after a refusal, or
// not written at all).
int writedumpfile(graph* g, const char* tmpl, dumpplace place = dumpplace::replace);

// writedumpfile() to the file `path` itself (no template), its messages
// beginning "<context>: ". Only `nightly`, wendrel's own dump, gets the
// fallbacks above: the rewrite in place, and the dump beside a file that
// cannot be replaced; otherwise each of those is a failure. Returns 0 when
// the dump is where it was asked to go, -1 otherwise (nothing counted
// included).
int writedumpto(graph* g, const std::string& path, dumpplace place, bool nightly, const char* context);

// Merges the dump on `in` into `g`: site counts, link counts,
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
int readdump(instream* in, graph* g);

// readdump() of the file `name`, or of `stdinstream` when `name` is "-"
// or names the very file standard input is (such as "/dev/stdin"), so that
// the Path lines behind the dump are still read from the same stream. A
// file that cannot be opened gives "readdumpfile: fopen: <strerror>", and
// one that is not a regular file (a FIFO would block the run for ever)
// "readdumpfile: fopen: not a regular file (<kind>)", without a read.
int readdumpfile(const char* name, instream* stdinstream, graph* g);

// After a failed merge of `merged` ("-" for standard input): the dump file
// `dumpname`, which this run is about to replace, may be the only copy of
// the history (it is usually the very dump that failed). When it is a
// regular file (nothing else holds counts, and nothing else is replaced),
// keeps its bytes under the next free "<dumpname>.bad[.N]" and says so
// with "warning: <what> could not be merged; <dumpname> kept as <name>".
// Returns true when `dumpname` may be replaced: it was kept, or there was
// none. When no copy can be made it says why and what it means, and
// returns false: the caller must then leave `dumpname` alone.
bool keepunmerged(const char* merged, const char* dumpname);

}  // namespace wendrel

#endif
