#include "sitegraph.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <new>

#include "arena.h"
#include "message.h"
#include "pages.h"

namespace wendrel {

namespace {

constexpr int kminbits = 12;

// Where a record belongs in an index: the slot its probe starts at, and
// the tag its slot holds above the address (indexslot in sitegraph.h),
// both from one hash. The slot takes the hash's top bits and the tag bits
// 16 to 30, apart from them up to 2^34 slots, more than memory holds.
struct place {
  size_t slot;
  uintptr_t tag;
};

place placeof(const lookupindex& x, uint64_t h) {
  return place{static_cast<size_t>(h >> (64 - x.bits)), ((h >> 16) | 0x8000) << ktagshift};
}

uint64_t sitehash(uint64_t key) { return key * 0x9E3779B97F4A7C15ull; }

uint64_t linkhash(const site* from, const site* to) {
  uint64_t k = reinterpret_cast<uintptr_t>(from) * 0x9E3779B97F4A7C15ull;
  k ^= reinterpret_cast<uintptr_t>(to) * 0xC2B2AE3D27D4EB4Full;
  k ^= k >> 31;
  return k * 0x9E3779B97F4A7C15ull;
}

place siteplace(const lookupindex& x, uint64_t key) { return placeof(x, sitehash(key)); }

place linkplace(const lookupindex& x, const site* from, const site* to) { return placeof(x, linkhash(from, to)); }

// The record in slot value `v` if its tag is `tag`, else 0: the XOR
// leaves the address alone exactly when the tags agree. An empty slot
// never agrees, as every tag has its top bit set.
uintptr_t tagged(indexslot v, uintptr_t tag) {
  const uintptr_t r = v ^ tag;
  return r <= kslotaddress ? r : 0;
}

// The first record from slot `at.slot` on whose tag is at.tag, or 0 at
// the first empty slot: which record a lookup will compare first.
uintptr_t firsttagged(const lookupindex& x, place at) {
  for (size_t i = at.slot;; i = (i + 1) & x.mask) {
    const indexslot v = x.slots[i];
    if (v == 0) return 0;
    if (const uintptr_t r = tagged(v, at.tag)) return r;
  }
}

void freeindex(const graph& g, lookupindex* x) {
  if (x->slots != nullptr) {
    if (g.charged) memrelease((x->mask + 1) * sizeof(indexslot));
    tablefree(x->slots, (x->mask + 1) * sizeof(indexslot));
  }
  *x = lookupindex{};
}

bool allocindex(const graph& g, lookupindex* x, int bits) {
  size_t cap = size_t{1} << bits;
  if (g.charged && !memcharge(cap * sizeof(indexslot))) return false;
  x->slots = static_cast<indexslot*>(tablealloc(cap * sizeof(indexslot)));
  if (x->slots == nullptr) {
    if (g.charged) memrelease(cap * sizeof(indexslot));
    return false;
  }
  x->mask = cap - 1;
  x->bits = bits;
  return true;
}

void outofmemory(graph* g) {
  g->starved = true;
  if (!g->quiet) warnoutofmemory();
}

// Whether `need` entries leave an index of `cap` slots no more than half
// full.
bool fits(size_t cap, size_t need) { return need * 2 <= cap; }

// Moves every entry of an index into a new one of 2^bits slots. False,
// leaving it as it was, when the memory is not there.
template <typename Slot>
bool regrow(graph* g, lookupindex* x, int bits, Slot slotof) {
  lookupindex bigger;
  if (!allocindex(*g, &bigger, bits)) return false;
  // The records lie all over memory: the slot of each is computed from
  // the record, so the records some slots ahead are loaded meanwhile.
  constexpr size_t ahead = 16;
  for (size_t i = 0; x->slots != nullptr && i <= x->mask; i++) {
    if (i + ahead <= x->mask && x->slots[i + ahead] != 0) __builtin_prefetch(slotrecord(x->slots[i + ahead]));
    const indexslot v = x->slots[i];
    if (v == 0) continue;
    const place at = slotof(bigger, slotrecord(v));
    size_t j = at.slot;
    while (bigger.slots[j] != 0) j = (j + 1) & bigger.mask;
    bigger.slots[j] = v;
  }
  freeindex(*g, x);
  *x = bigger;
  return true;
}

// Doubles an index once it would pass half full with one more entry.
template <typename Slot>
bool roomfor(graph* g, lookupindex* x, int64_t entries, Slot slotof) {
  if (x->slots != nullptr && fits(x->mask + 1, static_cast<size_t>(entries + 1))) return true;
  if (regrow(g, x, x->slots == nullptr ? kminbits : x->bits + 1, slotof)) return true;
  outofmemory(g);
  return false;
}

// Grows an index at once to the size that doubling would reach with
// `entries` entries.
template <typename Slot>
bool reserve(graph* g, lookupindex* x, int64_t entries, Slot slotof) {
  const auto need = static_cast<size_t>(entries);
  if (entries <= 0 || (x->slots != nullptr && fits(x->mask + 1, need))) return true;
  int bits = x->slots == nullptr ? kminbits : x->bits + 1;
  while (!fits(size_t{1} << bits, need))
    if (++bits == 48) return false;
  return regrow(g, x, bits, slotof);
}

place siteplaceof(const lookupindex& x, void* e) { return siteplace(x, static_cast<site*>(e)->key); }

place linkplaceof(const lookupindex& x, void* e) {
  auto* l = static_cast<link*>(e);
  return linkplace(x, l->from, l->site);
}

// Returns the slot holding the site, or the empty slot where it belongs.
// Only the records whose tag agrees are compared.
size_t probesite(const lookupindex& x, const char* name, size_t len, uint64_t key) {
  const place at = siteplace(x, key);
  for (size_t i = at.slot;; i = (i + 1) & x.mask) {
    const indexslot v = x.slots[i];
    if (v == 0) return i;
    const auto* s = reinterpret_cast<const site*>(tagged(v, at.tag));
    if (s != nullptr && s->key == key && s->len == len && std::memcmp(s->name, name, len) == 0) return i;
  }
}

void* graphmem(graph* g, size_t size) {
  void* p = arenaalloc(&g->records, size);
  if (p == nullptr) outofmemory(g);
  return p;
}

}  // namespace

graph* newgraph() {
  // Fresh pages, so that all of it goes back when it is deleted.
  void* mem = pagealloc(sizeof(graph));
  return mem != nullptr ? new (mem) graph : nullptr;
}

void deletegraph(graph* g) {
  if (g == nullptr) return;
  releasegraph(g);
  g->~graph();
  pagefree(g, sizeof(graph));
}

graphptr makegraph(uint32_t start) {
  graphptr g(newgraph());
  if (g != nullptr) initgraph(g.get(), start);
  return g;
}

void releasegraph(graph* g) {
  arenareset(&g->records);
  freeindex(*g, &g->siteindex);
  freeindex(*g, &g->linkindex);
}

void initgraph(graph* g, uint32_t start) {
  releasegraph(g);
  g->records.charged = g->charged;
  // Only the buckets that hold a chain are emptied.
  for (int word = 0; word < kbuckets / 64; word++)
    for (uint64_t bits = g->used[word]; bits != 0; bits &= bits - 1)
      g->sitetable[word * 64 + std::countr_zero(bits)] = nullptr;
  std::memset(g->used, 0, sizeof g->used);
  g->nsites = 0;
  g->nunnamed = 0;
  std::fill(std::begin(g->named), std::end(g->named), 0);
  g->nlinks = 0;
  g->narticles = 0;
  g->starttime = start;
  g->totalage = 0.0;
  g->starved = false;
}

uint32_t hashfull(const char* name, size_t len) {
  uint32_t h = 0;
  size_t i = 0;
  // Four steps a round: the chain of multiplies is the same, but the
  // loop's own count, test and branch come once for four bytes; a large
  // dump's reader hashes every name it creates.
  for (; i + 4 <= len; i += 4) {
    h = hashstep(h, static_cast<unsigned char>(name[i]));
    h = hashstep(h, static_cast<unsigned char>(name[i + 1]));
    h = hashstep(h, static_cast<unsigned char>(name[i + 2]));
    h = hashstep(h, static_cast<unsigned char>(name[i + 3]));
  }
  for (; i < len; i++) h = hashstep(h, static_cast<unsigned char>(name[i]));
  return h;
}

int hashname(const char* name) { return static_cast<int>(hashfull(name, std::strlen(name)) & 0xFFFF); }

const site* findsite(const graph& g, const char* name, size_t len) {
  const lookupindex& x = g.siteindex;
  if (x.slots == nullptr) return nullptr;
  return static_cast<const site*>(slotrecord(x.slots[probesite(x, name, len, namekey(name, len))]));
}

site* lookupsite(graph* g, const char* name, size_t len, uint64_t key) {
  assert(key == namekey(name, len));
  lookupindex& x = g->siteindex;
  // The probe ends at the slot a new site goes into, unless the index
  // grows for it.
  size_t i = 0;
  const int bits = x.bits;
  if (x.slots != nullptr) {
    i = probesite(x, name, len, key);
    if (x.slots[i] != 0) return static_cast<site*>(slotrecord(x.slots[i]));
  }
  if (!roomfor(g, &x, g->nsites, siteplaceof)) return nullptr;
  // The name lives right behind its record, so a lookup that reaches the
  // record finds the name in the same cache lines.
  auto* s = static_cast<site*>(graphmem(g, sizeof(site) + len + 1));
  if (s == nullptr) return nullptr;
  char* copy = reinterpret_cast<char*>(s + 1);
  std::memcpy(copy, name, len);
  copy[len] = '\0';
  *s = site{nullptr, nullptr, copy, 0, 0, key, nullptr, nullptr, static_cast<uint32_t>(len)};
  const int b = static_cast<int>(hashfull(name, len) & 0xFFFF);
  s->next = g->sitetable[b];
  g->sitetable[b] = s;
  g->used[b / 64] |= uint64_t{1} << (b % 64);
  assert((reinterpret_cast<uintptr_t>(s) & ~kslotaddress) == 0);
  if (x.bits != bits) i = probesite(x, name, len, key);
  x.slots[i] = reinterpret_cast<uintptr_t>(s) | siteplace(x, key).tag;
  g->nsites++;
  if (len == 0) {
    g->nunnamed++;
  } else {
    g->named[b / kslicebuckets]++;
  }
  return s;
}

namespace {

// The second step of reading a name's site ahead, once its slot has been
// loaded: starts loading the record that a probe for `key` compares first,
// and returns it (nullptr when the probe meets an empty slot first).
const site* loadrecord(const lookupindex& x, uint64_t key) {
  const uintptr_t s = firsttagged(x, siteplace(x, key));
  if (s != 0) {
    // A record and the name behind it usually straddle two cache lines.
    __builtin_prefetch(reinterpret_cast<const char*>(s));
    __builtin_prefetch(reinterpret_cast<const char*>(s) + 64);
  }
  return reinterpret_cast<const site*>(s);
}

}  // namespace

void prefetchsites(const graph& g, const nameref* names, size_t n) {
  const lookupindex& x = g.siteindex;
  if (x.slots == nullptr) return;
  // Every slot first, then every record its slot names: by the time a
  // slot is read, its load has had the others' time to arrive.
  for (size_t i = 0; i < n; i++) __builtin_prefetch(&x.slots[siteplace(x, names[i].key).slot]);
  for (size_t i = 0; i < n; i++) loadrecord(x, names[i].key);
}

void keysites(const graph& g, nameref* names, size_t n, const site** hints) {
  const lookupindex& x = g.siteindex;
  if (x.slots == nullptr) {
    for (size_t i = 0; i < n; i++) {
      names[i].key = namekey<true>(names[i].p, names[i].len);
      hints[i] = nullptr;
    }
    return;
  }
  for (size_t i = 0; i < n; i++) {
    const uint64_t key = namekey<true>(names[i].p, names[i].len);
    names[i].key = key;
    __builtin_prefetch(&x.slots[siteplace(x, key).slot]);
  }
  // Then the record each slot names, which is kept as the guess that
  // lookupsites() needs to compare alone.
  for (size_t i = 0; i < n; i++) hints[i] = loadrecord(x, names[i].key);
}

void prefetchsite(const graph& g, uint64_t key) {
  const lookupindex& x = g.siteindex;
  if (x.slots != nullptr) __builtin_prefetch(&x.slots[siteplace(x, key).slot]);
}

void loadlinkslots(const graph& g, const site* const* from, const site* const* to, size_t n, size_t* at) {
  const lookupindex& x = g.linkindex;
  if (x.slots == nullptr) return;
  // Every pair gets its slot loaded, and then the link it names, whether
  // or not the pair will need the index (repeats give no link, and a link
  // the target's cache holds needs none): a test per pair would be
  // guessed wrong half the time, which costs more than the loads, and so
  // would a test of the slot's tag.
  for (size_t i = 0; i < n; i++) {
    const size_t slot = linkplace(x, from[i], to[i]).slot;
    __builtin_prefetch(&x.slots[slot]);
    at[i] = slot;
  }
}

void loadslotlinks(const graph& g, const size_t* at, size_t n, link** slotlinks) {
  const lookupindex& x = g.linkindex;
  if (x.slots == nullptr) {
    std::fill(slotlinks, slotlinks + n, nullptr);
    return;
  }
  for (size_t i = 0; i < n; i++) {
    auto* l = static_cast<link*>(slotrecord(x.slots[at[i]]));
    __builtin_prefetch(l);  // a prefetch of nullptr loads nothing
    slotlinks[i] = l;
  }
}

void prefetchlink(const graph& g, const site* from, const site* to, bool record) {
  const lookupindex& x = g.linkindex;
  if (x.slots == nullptr) return;
  const place at = linkplace(x, from, to);
  if (!record) {
    __builtin_prefetch(&x.slots[at.slot]);
  } else if (const uintptr_t l = firsttagged(x, at)) {
    __builtin_prefetch(reinterpret_cast<const link*>(l));
  }
}

namespace {

// findlink(), with or without the targets' last-link cache.
template <bool cached>
link* findlinkin(graph* g, site* from, site* to) {
  // Most paths reach a site through the same neighbour as last time.
  if (cached && to->lastfrom == from) return to->lastin;
  lookupindex& x = g->linkindex;
  // The probe ends at the slot a new link goes into, unless the index
  // grows for it.
  place at{0, 0};
  size_t i = 0;
  const int bits = x.bits;
  if (x.slots != nullptr) {
    at = linkplace(x, from, to);
    for (i = at.slot;; i = (i + 1) & x.mask) {
      const indexslot v = x.slots[i];
      if (v == 0) break;
      auto* l = reinterpret_cast<link*>(tagged(v, at.tag));
      if (l != nullptr && l->from == from && l->site == to) {
        if (cached) {
          to->lastfrom = from;
          to->lastin = l;
        }
        return l;
      }
    }
  }
  if (!roomfor(g, &x, g->nlinks, linkplaceof)) return nullptr;
  auto* l = static_cast<link*>(graphmem(g, sizeof(link)));
  if (l == nullptr) return nullptr;
  *l = link{from->links, to, 0, from};
  from->links = l;
  if (cached) {
    to->lastin = l;
    to->lastfrom = from;
  }
  if (x.bits != bits) {
    at = linkplace(x, from, to);
    i = at.slot;
    while (x.slots[i] != 0) i = (i + 1) & x.mask;
  }
  assert((reinterpret_cast<uintptr_t>(l) & ~kslotaddress) == 0);
  x.slots[i] = reinterpret_cast<uintptr_t>(l) | at.tag;
  g->nlinks++;
  return l;
}

}  // namespace

link* findlinkindexed(graph* g, site* from, site* to) { return findlinkin<true>(g, from, to); }

// The cache only ever names a link that exists, so leaving it as it is
// keeps it right.
link* findlinkuncached(graph* g, site* from, site* to) { return findlinkin<false>(g, from, to); }

bool reservesites(graph* g, int64_t sites) { return reserve(g, &g->siteindex, sites, siteplaceof); }

bool reservelinks(graph* g, int64_t links) { return reserve(g, &g->linkindex, links, linkplaceof); }

}  // namespace wendrel
