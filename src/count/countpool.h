// Counting a whole input of Path lines into a graph: on the calling thread,
// or, for a large input, on many threads with the result of one. The input
// is cut where pieces end (with the reader's flag there, so that no piece
// is judged differently), workers count whole blocks into tallies of
// their own (tally.h), and those are merged into the run's graph in the
// order in which the sequential reader would have created each site and
// link: the table order, every count, the article count and the summed
// age come out the same to the byte.
#ifndef WENDREL_COUNTPOOL_H
#define WENDREL_COUNTPOOL_H

#include <cstddef>
#include <string>

#include "instream.h"
#include "pathinput.h"
#include "sitegraph.h"
#include "worksplit.h"

namespace wendrel {

// Reads `in` to its end as Path lines into `g`, taken in pieces of at most
// 1023 bytes exactly as a line reader with a 1024-byte buffer would: a
// piece ends after a newline, when 1023 bytes are read, or at the end of
// input. For every complete line, drops an optional leading "Path: ",
// keeps what stands before the last '!' that precedes the first
// whitespace, counts its names (see pathinput.h), and counts one article
// at the current time. Pieces of over-long lines and a last line without
// whitespace are dropped; the piece after one with a NUL before its first
// whitespace is dropped as that line's tail. Returns true at the end of
// input. Returns false when it stopped because memory ran out (the line
// it stopped in is not counted; everything before it is), with the line
// to say in *err: "warning: out of memory" (kmemorywarning; the graph is
// held quiet meanwhile, so this is said once, by the caller), "warning:
// out of memory; counting stopped early" when workers counting a pipe ran
// out (see countparallel()), "error: out of memory" (kmemoryerror) when
// no counter could be had, or, should a file that was read once not be
// found again, "readinput: lseek: <strerror>". A read error is no
// failure of this reader: it ends the input, and the stream itself says
// "readinput: read: <strerror>" where it happens, in its place among the
// other lines, and sets in->failed, which the caller checks. A pipe on
// `in` is widened to hold a megabyte (never narrowed), so that the
// program writing into it can run ahead of the reader.
bool readinput(instream* in, graph* g, std::string* err);

// Counts `in` with `c` on this thread, in blocks of the work unit, from a
// place where a piece starts, with the flag and line offset there (both
// left as they stand where it stops). Stops at the end of input, or, once
// `stopafter` bytes were counted, at the next block boundary with *more
// set when input is left. Returns true, or false when memory ran out,
// with kmemorywarning in *err (the graph also says it, unless it is
// quiet: readinput() holds it quiet).
bool countserial(counter* c, instream* in, bool* complete, size_t* lineoff, size_t stopafter, bool* more,
                 std::string* err);

// Counts the rest of `in` into c's graph on w.workers threads, from a
// place where a piece starts, with the reader's complete-line flag and
// line offset there. A regular file is read by offset by the workers
// themselves, each finding where its blocks are cut, while this thread
// merges what they counted as they go; other input is read and cut by
// this thread while a thread of its own merges. `c` is the calling
// thread's counter on that graph; the workers' ages are added to its
// agesum. Returns and fails as readinput() does (c's graph held quiet by
// the caller, as there). When memory runs out, or a worker meets a read
// error, the result is the sequential reader's: the workers' tallies are
// dropped and the input from where they began is counted again on this
// thread, when it can be read again (bytes in memory, or a regular file).
// Everything the workers took has gone back to the system by then,
// address space included, so that under ulimit -v this thread finds the
// room it would have had alone, to the byte. From a pipe it cannot: what
// the workers counted is merged, counting stops, and *err says so:
// "warning: out of memory; counting stopped early". When the merge itself
// runs out, the workers' counts are not added (the records it created stay,
// with what was counted before the workers began), so that every count
// kept is one of the articles kept.
bool countparallel(counter* c, instream* in, bool complete, size_t lineoff, const worksplit& w, std::string* err);

}  // namespace wendrel

#endif
