// Counting Path lines on many threads with the result of one. The input is
// cut where pieces end (with the reader's flag there, so that no piece is
// judged differently), workers count whole blocks into site graphs of
// their own, and the graphs are merged into the process-wide one in the
// order in which the sequential reader would have created each site and
// link: the table order, every count, the article count and the summed
// age come out the same to the byte.
#ifndef WENDREL_COUNTPOOL_H
#define WENDREL_COUNTPOOL_H

#include "instream.h"
#include "pathinput.h"

namespace wendrel {

// The CPUs this process may run on (its affinity mask, so that taskset
// limits it), at least 1.
int usablecpus();

// Counts the rest of `in` into the process-wide graph on w.workers threads,
// from a place where a piece starts, with the reader's complete-line flag
// and line offset there. `c` is the calling thread's counter on that graph;
// the workers' ages are added to its agesum. Returns as readinput() does.
// When memory runs out, the result is the sequential reader's: the
// workers' graphs are dropped and the input from where they began is
// counted again on this thread, when it can be read again (bytes in
// memory, or a regular file). From a pipe it cannot: what the workers
// counted is merged as far as memory allows, and counting stops.
int countparallel(counter* c, instream* in, bool complete, size_t lineoff, const worksplit& w);

}  // namespace wendrel

#endif
