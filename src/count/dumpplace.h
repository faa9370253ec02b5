// Where dumps live on disk: the nightly dump replaced safely (or put
// beside a file that must not be replaced), a named dump read, and the
// history kept when a merge fails. The format itself is dumpwrite.h's.
#ifndef WENDREL_DUMPPLACE_H
#define WENDREL_DUMPPLACE_H

#include <string>

#include "instream.h"
#include "sitegraph.h"

namespace wendrel {

// Where writedumpfile() puts a dump.
enum class dumpplace {
  replace,  // over the file of the given name
  beside,   // under a new name beside it, which is left as it is
};

// Writes g's dump to the file `name` or, when that is a symbolic link, to
// the file the link finally names. The file is replaced atomically (see
// replacefile.h): the dump goes to a temporary file in the same
// directory, which is synced and renamed over the old one only when every
// write succeeded; in a directory that refuses new files, an existing
// writable dump is rewritten in place after a warning. With
// dumpplace::beside the dump goes to the first free "<file>.new[.N]"
// instead and "warning: this run's dump is in <name>" says where. What is
// not a regular file is never replaced: "writedumpfile: not a regular file
// (<kind>); <file> is left as it is", and the dump goes beside `name`; so
// it does after "writedumpfile: rename: <strerror>; <file> is left as it
// is" when the system refuses the rename (a sticky directory). On any
// other failure "writedumpfile: <step>: <strerror>" goes to standard
// error (step "fopen" when no file can be created), the temporary file is
// removed and an earlier dump stays as it was. This stage says its lines
// itself, in order, as they arise. With no article counted nothing is
// created or changed. Returns true when the dump is where `name` says, or
// when nothing was counted and so nothing needed writing; false otherwise
// (beside, as asked or after a refusal, or not written at all).
//
// With `keep` from 1 to kmaxkept, the file's last `keep` states are kept
// beside it (keptstates.h): once the new dump is whole and synced beside
// the old one, the old one becomes "<file>.1", the kept ones move one
// place up, and only then is the new one renamed into place; the oldest
// goes once it is. A rotation that fails is put back, "writedumpfile:
// keep: <step>: <strerror>; no state of <file> is kept this night" said,
// and the new dump still goes into place: false then, as it does when
// the dump can only be rewritten in place, which keeps no state: after
// the rewrite, "writedumpfile: keep: no state of <file> is kept, as no
// file can be created in <dir>".
bool writedumpfile(graph* g, const char* name, dumpplace place = dumpplace::replace, int keep = 0);

// writedumpfile() to the file `path`, its messages beginning
// "<context>: ". Only `nightly`, wendrel's own dump, gets the fallbacks
// above: the rewrite in place, and the dump beside a file that cannot be
// replaced; otherwise each of those is a failure. Returns true when the
// dump is where it was asked to go, false otherwise (nothing counted
// included). Like writedumpfile() it says its lines itself, failures
// included, and hands no reason back: a refusal is followed by what it
// goes on to do, and the lines must stand in that order. With
// `evenempty`, a graph without articles is written too (writedump()).
// `keep` as for writedumpfile(), for dumpplace::replace.
bool savedump(graph* g, const std::string& path, dumpplace place, bool nightly, const char* context,
              bool evenempty = false, int keep = 0);

// readdump() of the file `name`, or of `stdinstream` when `name` is "-"
// or names the very file standard input is (such as "/dev/stdin"), so that
// the Path lines behind the dump are still read from the same stream.
// readdump()'s warning names it `name` ("the dump on standard input" for
// "-"). Fails as readdump() does, or, without a read, with "readdumpfile: fopen:
// <strerror>" in *err for a file that cannot be opened and "readdumpfile:
// fopen: not a regular file (<kind>)" for one that is not a regular file
// (a FIFO would block the run for ever). *missing, when given, says
// whether the failure was only that no file has that name (as on a first
// night: nothing merged, and nothing damaged either).
bool readdumpfile(const char* name, instream* stdinstream, graph* g, std::string* err, bool* missing = nullptr);

// After a failed merge of `merged` ("-" for standard input): the dump file
// `dumpname`, which this run is about to replace, may be the only copy of
// the history (it is usually the very dump that failed). When it is a
// regular file (nothing else holds counts, and nothing else is replaced),
// keeps its bytes under the next free "<dumpname>.bad[.N]" and says so
// with "warning: <what> could not be merged; <dumpname> kept as <name>"
// (a warning, said here: the run goes on). Returns true when `dumpname`
// may be replaced: it was kept, or there was none. When no copy can be
// made, returns false with why and what it means in *err ("error: <what>
// could not be merged and no copy of <dumpname> could be kept (<why>);
// ..."): the caller must then leave `dumpname` alone.
bool keepunmerged(const char* merged, const char* dumpname, std::string* err);

}  // namespace wendrel

#endif
