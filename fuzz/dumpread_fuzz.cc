// The dump reader on arbitrary bytes, then the path reader on the rest of
// the same stream, as "-readdump -" does; whatever was merged must then
// survive a dump written and read back.
#include <cstddef>
#include <cstdint>

#include "fuzzutil.h"

using namespace wendrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  readbytes(data, size, true);
  checkroundtrip();
  return 0;
}
