/*
 * Keeps one process-wide split and fills in an unset worker count or serial size at each read.
 */
#include "worksplit.h"

#include <sched.h>

namespace wendrel {

namespace {

worksplit split;

}  // namespace

void setworksplit(worksplit w) { split = w; }

worksplit currentsplit() {
  worksplit w = split;
  if (w.workers <= 0) w.workers = usablecpus();
  if (w.serial == 0) w.serial = kserialbytes;
  return w;
}

int usablecpus() {
  // A plain cpu_set_t stops at 1024 CPUs, and sched_getaffinity() fails when the mask is smaller
  // than the kernel's.
  cpu_set_t* set = CPU_ALLOC(4096);
  if (set == nullptr) return 1;
  size_t size = CPU_ALLOC_SIZE(4096);
  int n = ::sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : 1;
  CPU_FREE(set);
  return n > 0 ? n : 1;
}

}  // namespace wendrel
