// Reads Path lines and counts their sites, links and articles into the
// site graph, on one thread or, for large inputs, on every core the
// process may use (see countpool.h) with the same result to the byte.
#ifndef WENDREL_PATHINPUT_H
#define WENDREL_PATHINPUT_H

#include <cstddef>
#include <cstdint>

#include "instream.h"
#include "sitegraph.h"

namespace wendrel {

// The longest site name taken from a path; a longer one ends its path.
constexpr size_t kmaxname = 127;

// The line buffer the reader imitates holds 1023 bytes and a NUL: a line
// is read in pieces of at most kpiece bytes.
constexpr size_t kpiece = 1023;

// Counts the kept path held in the `len` bytes at `path` (any length, no
// whitespace or NUL among them): every name between '!' separators once as
// a site, and every pair of differing neighbours once as a link. A run of
// '!' is one separator, so an empty name arises only at the path's start;
// a name longer than kmaxname bytes ends the path there with success. The
// article itself is not counted. The same rule readinput() applies to
// every line. Returns 0, or -1 when memory ran out (what was counted
// before stays).
int parsepath(const char* path, size_t len);

// Reads `in` to its end as Path lines, taken in pieces of at most 1023
// bytes exactly as a line reader with a 1024-byte buffer would: a piece
// ends after a newline, when 1023 bytes are read, or at the end of input.
// For every complete line, drops an optional leading "Path: ", keeps what
// stands before the last '!' that precedes the first whitespace, counts
// its names as parsepath() does, and counts one article at the current
// time. Pieces of over-long lines and a last line without whitespace are
// dropped; the piece after one with a NUL before its first whitespace is
// dropped as that line's tail. Returns 0 at the end of input, or -1 when
// it stopped because memory ran out (the line it stopped in is not
// counted; everything before it is).
int readinput(instream* in);

// One counting worker: the graph it counts into and its batch of lines.
struct pathbatch;
struct counter {
  graph* g = nullptr;
  pathbatch* batch = nullptr;
  uint32_t start = 0;   // the starttime articles' ages are measured from
  __int128 agesum = 0;  // the ages of the articles counted, in seconds:
                        // summed exactly, added to totalage once
};

// Prepares a counter for `g`; false when its batch cannot be had.
bool opencounter(counter* c, graph* g);
void closecounter(counter* c);

// Counts the `len` bytes at `data`, which hold whole pieces: they start
// where a piece starts and end where one ends (or at the input's end).
// `*complete` is the reader's complete-line flag at the start, and is left
// as it stands at the end. The bytes behind data + len must be readable
// (kinslack of them at the least). Returns 0, or -1 when memory ran out.
int countblock(counter* c, const char* data, size_t len, bool* complete);

// Finds the last place in the `len` bytes at `data` where a piece ends,
// given that `data` starts where one starts, *lineoff bytes into its line.
// Sets *at to it, *lineoff to how far into its line it is (0 at a line's
// end), and *complete to the reader's flag there. False when no piece
// ends in these bytes (fewer than kpiece of them and no newline).
bool findcut(const char* data, size_t len, size_t* lineoff, bool* complete, size_t* at);

// Where a block of the `len` bytes at `data` ends: at the input's end when
// they are its `last` bytes (*complete and *lineoff then stay), otherwise
// at findcut()'s place, which a buffer of at least 2 * kpiece bytes always
// has. Returns the block's length.
size_t cutblock(const char* data, size_t len, bool last, size_t* lineoff, bool* complete);

// Counts `in` with `c` on this thread, in blocks of the work unit, from a
// place where a piece starts, with the flag and line offset there (both
// left as they stand where it stops). Stops at the end of input, or, once
// `stopafter` bytes were counted, at the next block boundary with *more
// set when input is left. Returns 0, or -1 when memory ran out.
int countserial(counter* c, instream* in, bool* complete, size_t* lineoff, size_t stopafter, bool* more);

// How counting is split. Defaults: every CPU the process may use, blocks
// of kinbuf bytes on the calling thread and of kparallelunit bytes on the
// workers, and kserialbytes counted on the calling thread before workers
// are started (an input that ends before that never starts them).
struct worksplit {
  int workers = 0;    // 0: the CPUs the process may use (its affinity mask)
  size_t unit = 0;    // bytes per block, on every thread; at least 2 * kpiece
  size_t serial = 0;  // bytes counted on the calling thread first
};
constexpr size_t kserialbytes = 4u << 20;
constexpr size_t kparallelunit = 256u << 10;

// Test seam: replaces the split; worksplit{} restores the defaults.
void setworksplit(worksplit w);

// The split in force, with the worker count and the serial bytes filled in.
worksplit currentsplit();

}  // namespace wendrel

#endif
