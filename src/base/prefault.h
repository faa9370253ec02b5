// Pages faulted in ahead of their first use, by another thread: the first
// write to a fresh page makes the kernel clear it, and for a reader that
// fills a few hundred megabytes of records and indexes that clearing is a
// third of its time. The owner of the memory adds ranges it is about to
// fill; a helper thread (jobthread.h) faults them in, a piece at a time,
// while it has nothing else to do. Faulting a page in never changes what
// it holds, so the two threads need not agree on anything but the ranges.
#ifndef WENDREL_PREFAULT_H
#define WENDREL_PREFAULT_H

#include <atomic>
#include <cstddef>

namespace wendrel {

struct prefaultqueue {
  static constexpr size_t kranges = 16;
  struct range {
    char* p;
    size_t n;
  };
  range ranges[kranges];
  std::atomic<size_t> added{0};  // ranges added, by the owner
  std::atomic<size_t> taken{0};  // ranges finished, by the helper
  size_t done = 0;               // the helper's: bytes of the current range
};

// Owner: queues the `n` bytes at `p`, a block from pagealloc() (pages.h),
// for faulting in (pagetouch()). False, queueing nothing, when the queue
// is full. The block must stay mapped until the helper is done with it.
bool addprefault(prefaultqueue* q, void* p, size_t n);

// Helper: faults in the next piece (at most 2 MiB) of the oldest range
// not yet done. Returns false when there was nothing to do.
bool prefaultstep(void* queue);

}  // namespace wendrel

#endif
