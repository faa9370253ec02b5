// Nothing lost: a site graph built from fuzzer-chosen Path lines, written
// as a dump and read into an empty graph, has every count it had.
#include <cstddef>
#include <cstdint>

#include "fuzzutil.h"

using namespace wendrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  graph* g = fuzzgraph();
  readbytes(g, data, size, false);
  checkroundtrip(g);
  return 0;
}
