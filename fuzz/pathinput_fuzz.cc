// The path reader on arbitrary bytes, on one worker and on several with
// small work units, and with the scanner for the baseline instructions
// as well as the one the CPU allows: the graphs must be the same in table
// order, count for count, with the same totals; and every record is
// reachable in table order exactly once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "clock.h"
#include "cpuwide.h"
#include "fuzzutil.h"

using namespace wendrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both runs must see the same clock for their summed ages to agree.
  setclock([] { return uint32_t{1007}; });
  setworksplit(worksplit{1, 0, 0});
  graph* g = fuzzgraph();
  readbytes(g, data, size, false);
  int64_t sites = 0, links = 0;
  walksites(*g, [&](const site* s) {
    sites++;
    for (const wendrel::link* l = s->links; l != nullptr; l = l->next) links++;
  });
  if (sites != g->nsites || links != g->nlinks) std::abort();
  const std::string one = tableimage(*g);
  // The unit, the bytes counted before the workers start and how many
  // blocks in a row each worker takes come from the input's size, so that
  // the cuts and the workers' shares move over the input from run to run.
  // The workers' code runs on this thread: threads started for each input
  // would cost more than the counting.
  setworksplit(worksplit{3, 2 * kpiece + size % 3001, 1 + size % 2000, 1 + size % 3});
  readbytes(g, data, size, false);
  setworksplit(worksplit{});
  if (tableimage(*g) != one) {
    std::fprintf(stderr, "several workers counted differently from one\n");
    std::abort();
  }
  setworksplit(worksplit{1, 0, 0});
  setnarrow(true);
  readbytes(g, data, size, false);
  setnarrow(false);
  if (tableimage(*g) != one) {
    std::fprintf(stderr, "the narrow scanner counted differently from the wide one\n");
    std::abort();
  }
  return 0;
}
