// The site graph: every site name seen, the links between neighbouring
// sites, and the article and time totals of the measuring period. This is
// process-wide state, created empty by initgraph() and only ever growing.
#ifndef WENDREL_SITEGRAPH_H
#define WENDREL_SITEGRAPH_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace wendrel {

struct link;

struct site {
  site* next;        // next record in the same bucket chain
  link* links;       // this site's outgoing links, newest first
  const char* name;  // NUL-terminated private copy; compared byte for byte
  int64_t index;     // position given by the last dump written
  int64_t count;     // occurrences in counted paths plus merged counts
  uint64_t key;      // namekey(name): what lookups compare first
  link* lastin;      // the link into this site found last, a lookup cache,
  site* lastfrom;    // and its source, to test it without touching the link
  uint32_t len;      // strlen(name)
};

struct link {
  link* next;          // next link of the same source site
  struct site* site;   // the target: the site to the right of the source
  int64_t count;       // occurrences plus merged counts
  struct site* from;   // the source, so the pair index can compare keys
};

constexpr int kbuckets = 65536;

// Bucket heads; a site lives in bucket hashname(name). Walking buckets
// 0..65535, each chain from its head, and each link list from its head is
// the table order that the dump and the report are written in.
extern site* sitetable[kbuckets];
extern int64_t nsites;     // site records created
extern int64_t nunnamed;   // of them, those whose name is empty (or blanked)
extern int64_t nlinks;     // link records created
extern int64_t narticles;  // articles counted, own and merged
extern uint32_t starttime; // start of the measuring period, seconds
extern double totalage;    // sum over articles of (time counted - starttime)

// Calls visit(site*) for every site in table order: buckets 0..65535
// ascending, each chain from its head. The records lie all over memory in
// that order, so the walk starts loading chain heads a few buckets ahead.
// With `withlinks`, it also loads the link list of a site a little ahead
// and the targets of a site's links before visiting it, for walks that
// follow the links.
template <typename Visit>
void walksites(Visit&& visit, bool withlinks = false) {
  constexpr int ahead = 8;
  for (int b = 0; b < kbuckets; b++) {
    if (b + ahead < kbuckets && sitetable[b + ahead] != nullptr) __builtin_prefetch(sitetable[b + ahead]);
    if (withlinks && b + ahead / 2 < kbuckets && sitetable[b + ahead / 2] != nullptr &&
        sitetable[b + ahead / 2]->links != nullptr)
      __builtin_prefetch(sitetable[b + ahead / 2]->links);
    for (site* s = sitetable[b]; s != nullptr; s = s->next) {
      if (withlinks)
        for (const link* l = s->links; l != nullptr; l = l->next) __builtin_prefetch(l->site);
      visit(s);
    }
  }
}

// Empties the graph, releases every record, and sets starttime to `start`.
void initgraph(uint32_t start);

// One step of the name hash: multiply, then XOR the byte sign-widened, as
// the stored dumps' table order depends on.
inline uint32_t hashstep(uint32_t h, unsigned char c) {
  return (h * 0x01000193u) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
}

// The full 32-bit hash of `len` bytes at `name`.
uint32_t hashfull(const char* name, size_t len);

// The bucket of a NUL-terminated name: hashfull() AND 0xFFFF.
int hashname(const char* name);

inline uint64_t keymix(uint64_t h, uint64_t w) {
  h = (h ^ w) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

// The lookup key of `len` bytes at `name`: a hash that takes eight bytes
// at a time, so finding a name costs far less than its bucket hash, which
// is computed only when a site is created. With `padded`, the name must
// have at least 7 readable bytes behind it: the tail is then one load and
// a mask instead of a byte copy.
template <bool padded = false>
inline uint64_t namekey(const char* name, size_t len) {
  uint64_t h = len * 0xC2B2AE3D27D4EB4Full;
  for (; len >= 8; name += 8, len -= 8) {
    uint64_t w;
    std::memcpy(&w, name, 8);
    h = keymix(h, w);
  }
  if (len > 0) {
    uint64_t w = 0;
    if (padded && std::endian::native == std::endian::little) {
      std::memcpy(&w, name, 8);
      w &= ~uint64_t{0} >> (64 - 8 * len);
    } else {
      std::memcpy(&w, name, len);
    }
    h = keymix(h, w);
  }
  return h ^ (h >> 32);
}

// Finds the site named by the `len` bytes at `name` (which may hold no NUL),
// creating it with count 0 at the head of its bucket if absent. `key` must
// be namekey(name, len). Returns nullptr, after the warning
// "warning: out of memory", when memory is exhausted.
site* lookupsite(const char* name, size_t len, uint64_t key);
site* lookupsite(const char* name);

// A name to look up, with its key.
struct nameref {
  const char* p;
  uint32_t len;
  uint64_t key;
};

// lookupsite() for each of `n` names in turn, into out[0..n-1]. Returns
// n, or the index of the name whose lookup ran out of memory.
size_t lookupsites(const nameref* names, size_t n, site** out);

// Hints that these names will be looked up soon: starts loading their
// index slots and records, so that the cache misses of many lookups are
// waited for together instead of one after another. Changes nothing.
void prefetchsites(const nameref* names, size_t n);

// The same for the links between consecutive differing sites of a path.
void prefetchlinks(site* const* sites, size_t n);

// Finds the site with this name without creating it; nullptr if absent.
site* findsite(const char* name, size_t len);

// Finds the link from `from` to `to` (by record identity), creating it with
// count 0 at the head of from's list if absent. Constant time however many
// links `from` has. Returns nullptr (after the out-of-memory warning) when
// memory is exhausted.
link* findlink(site* from, site* to);

// Allocates `size` bytes that live until initgraph() is called again; on
// failure writes "warning: out of memory\n" to standard error and returns
// nullptr.
void* getmem(size_t size);

// Makes the site's name empty; listings skip it from then on, and the dump
// leaves it out. The record can no longer be found by its old name.
void blanksite(site* s);

// Adds `v` to a count. Counts that leave the 64-bit range wrap around
// rather than invoke undefined behaviour; hostile dumps can ask for it.
inline void addcount(int64_t* c, int64_t v) {
  *c = static_cast<int64_t>(static_cast<uint64_t>(*c) + static_cast<uint64_t>(v));
}

}  // namespace wendrel

#endif
