// What the fuzz targets share: feeding bytes to the readers, and the
// "nothing lost" check of a dump written and read back.
#ifndef WENDREL_FUZZUTIL_H
#define WENDREL_FUZZUTIL_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "dumpread.h"
#include "dumpwrite.h"
#include "instream.h"
#include "outbuf.h"
#include "countpool.h"
#include "sitegraph.h"

namespace wendrel {

// The graph a fuzz target works on, made once: the bucket table is large,
// and a target runs many thousand times.
inline graph* fuzzgraph() {
  static graphptr g = makegraph(1000);
  if (g == nullptr) std::abort();
  return g.get();
}

// Reads `size` bytes as Path lines into `g`, emptied first, after merging
// them as a dump first when `dumpfirst` is set.
inline void readbytes(graph* g, const uint8_t* data, size_t size, bool dumpfirst) {
  initgraph(g, 1000);
  instream in;
  openmemstream(&in, reinterpret_cast<const char*>(data), size);
  std::string err;
  if (dumpfirst) readdump(&in, g, &err);
  readinput(&in, g, &err);
  closeinstream(&in);
}

// The whole graph as the dump and the report see it: table order, every
// count, the article count and the summed age.
inline std::string tableimage(const graph& g) {
  std::string t;
  walksites(g, [&](const site* s) {
    t += std::string(s->name, s->len) + " " + std::to_string(s->count) + "\n";
    for (const link* l = s->links; l != nullptr; l = l->next)
      t += " >" + std::string(l->site->name, l->site->len) + " " + std::to_string(l->count) + "\n";
  });
  char totals[64];
  std::snprintf(totals, sizeof totals, "%lld %.17g\n", static_cast<long long>(g.narticles), g.totalage);
  return t + totals;
}

// Every count the dump format can carry: sites and links by name, and the
// article count. Sites with the empty name cannot be written and are left
// out, with their links.
inline std::map<std::string, int64_t> snapshot(const graph& g) {
  std::map<std::string, int64_t> m;
  walksites(g, [&](const site* s) {
    if (s->len == 0) return;
    m[std::string(s->name, s->len)] = s->count;
    for (const link* l = s->links; l != nullptr; l = l->next)
      // Names hold no whitespace, so "from to" can be no site's name.
      if (l->site->len != 0) m[std::string(s->name, s->len) + " " + l->site->name] = l->count;
  });
  m[" articles"] = g.narticles;
  return m;
}

// Writes the graph as a dump, reads it into an empty graph, and aborts
// with the first record that came back different.
inline void checkroundtrip(graph* g) {
  if (g->narticles == 0) return;
  std::map<std::string, int64_t> before = snapshot(*g);
  std::string dump;
  outbuf o;
  openoutbuf(&o, -1, &dump);
  writedump(&o, g);
  closeoutbuf(&o);
  initgraph(g, g->starttime);
  instream in;
  openmemstream(&in, dump.data(), dump.size());
  std::string err;
  int r = readdump(&in, g, &err) ? 0 : -1;
  closeinstream(&in);
  std::map<std::string, int64_t> after = snapshot(*g);
  if (r != 0) {
    std::fprintf(stderr, "round trip: the written dump did not read back:\n%s\n", dump.c_str());
    std::abort();
  }
  for (const auto& [k, v] : before) {
    auto it = after.find(k);
    if (it == after.end() || it->second != v) {
      std::fprintf(stderr, "round trip lost %s: %lld became %lld\n", k.c_str(), static_cast<long long>(v),
                   it == after.end() ? 0LL : static_cast<long long>(it->second));
      std::abort();
    }
  }
  if (after.size() != before.size()) {
    std::fprintf(stderr, "round trip made %zu records out of %zu\n", after.size(), before.size());
    std::abort();
  }
}

}  // namespace wendrel

#endif
