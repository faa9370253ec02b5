// The path reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzzutil.h"

using namespace wendrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  readbytes(data, size, false);
  // Every record is reachable in table order exactly once.
  int64_t sites = 0, links = 0;
  walksites([&](const site* s) {
    sites++;
    for (const link* l = s->links; l != nullptr; l = l->next) links++;
  });
  if (sites != nsites || links != nlinks) std::abort();
  return 0;
}
