// The path reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "instream.h"
#include "pathinput.h"
#include "sitegraph.h"

using namespace wendrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  initgraph(1000);
  instream in;
  openmemstream(&in, reinterpret_cast<const char*>(data), size);
  readinput(&in);
  closeinstream(&in);
  // Every record is reachable in table order exactly once.
  int64_t sites = 0, links = 0;
  for (site* b : sitetable)
    for (site* s = b; s != nullptr; s = s->next, sites++)
      for (link* l = s->links; l != nullptr; l = l->next) links++;
  if (sites != nsites || links != nlinks) std::abort();
  return 0;
}
