// How much of the work a process may spread over threads: the workers that
// count a large input, the second thread of a walk over a large table, the
// thread that parses a dump ahead. One setting for all of them, read where
// each decides, so that a test can put a run on one CPU or on many.
#ifndef WENDREL_WORKSPLIT_H
#define WENDREL_WORKSPLIT_H

#include <cstddef>

namespace wendrel {

// How counting is split. Defaults: every CPU the process may use, blocks
// of kinbuf bytes on the calling thread and of kparallelunit bytes on the
// workers, and kserialbytes counted on the calling thread before workers
// are started (an input that ends before that never starts them; a
// regular file with that much left is handed to the workers at once).
struct worksplit {
  int workers = 0;    // 0: the CPUs the process may use (its affinity mask)
  size_t unit = 0;    // bytes per block, on every thread; at least two line pieces
  size_t serial = 0;  // bytes counted on the calling thread first
  // Test seam: when not 0, no thread is started; the calling thread runs
  // the workers' code itself, block after block as the reader cuts them
  // (or, for a regular file, as the workers would read them),
  // `turn` blocks in a row for each worker in order, then the next, up to
  // `workers` of them and round again. The cuts, the workers' tallies, the
  // merge and the replay are those of the threads, for a fuzzer that
  // counts many thousand inputs a second and compares with one worker.
  size_t turn = 0;
};
constexpr size_t kserialbytes = 4u << 20;
constexpr size_t kparallelunit = 256u << 10;

// Test seam: replaces the split; worksplit{} restores the defaults.
void setworksplit(worksplit w);

// The split in force, with the worker count and the serial bytes filled in.
worksplit currentsplit();

// The CPUs this process may run on (its affinity mask, so that taskset
// limits it), at least 1.
int usablecpus();

}  // namespace wendrel

#endif
