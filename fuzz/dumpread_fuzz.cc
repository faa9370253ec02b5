// The dump reader on arbitrary bytes, then the path reader on the rest of
// the same stream, as "-readdump -" does. The reader must stop at the byte
// where the C library's fscanf, applying the same patterns, stops; and
// whatever was merged must survive a dump written and read back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzzutil.h"
#include "message.h"
#include "scanref.h"

using namespace wendrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The messages of damaged dumps are expected; they would only slow the run.
  setmessagesink({[](void*, const char*, size_t) {}, nullptr});
  graph* g = fuzzgraph();
  initgraph(g, 1000);
  instream in;
  openmemstream(&in, reinterpret_cast<const char*>(data), size);
  std::string err;
  int r = readdump(&in, g, &err) ? 0 : -1;
  // Numbers too large for their type are undefined in C; the reader
  // flags every one it meets, and such inputs are not compared.
  if (!in.overflow && size > 0) {
    refstop ref = refreaddump(std::string(reinterpret_cast<const char*>(data), size));
    if (ref.result != r || ref.pos != static_cast<long>(in.pos)) {
      std::fprintf(stderr, "reader: result %d at %zu; fscanf: result %d at %ld\n", r, in.pos, ref.result, ref.pos);
      std::abort();
    }
  }
  // What follows the dump is counted on workers, in small units, whose
  // code runs on this thread.
  setworksplit(worksplit{2, 2 * kpiece + size % 2000, 1 + size % 1500, 1 + size % 2});
  readinput(&in, g, &err);
  setworksplit(worksplit{});
  closeinstream(&in);
  checkroundtrip(g);
  return 0;
}
