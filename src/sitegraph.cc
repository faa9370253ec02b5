#include "sitegraph.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "arena.h"
#include "message.h"

namespace wendrel {

site* sitetable[kbuckets];
int64_t nsites;
int64_t nunnamed;
int64_t nlinks;
int64_t narticles;
uint32_t starttime;
double totalage;

namespace {

arena records;

// The bucket chains fix the table order, but with a million sites a 16-bit
// hash makes them long, and a hub site may have thousands of links. Two
// open-addressing indexes sit beside them, kept at most half full, so that
// lookups stay constant time; they never change what order anything is
// walked in.
struct index {
  void** slots = nullptr;
  size_t mask = 0;  // capacity - 1; capacity is a power of two
  int bits = 0;
};

index siteindex;
index linkindex;

constexpr int kminbits = 12;

size_t siteslot(const index& x, uint64_t key) {
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - x.bits));
}

size_t linkslot(const index& x, const site* from, const site* to) {
  uint64_t k = reinterpret_cast<uintptr_t>(from) * 0x9E3779B97F4A7C15ull;
  k ^= reinterpret_cast<uintptr_t>(to) * 0xC2B2AE3D27D4EB4Full;
  k ^= k >> 31;
  return static_cast<size_t>((k * 0x9E3779B97F4A7C15ull) >> (64 - x.bits));
}

void freeindex(index* x) {
  if (x->slots != nullptr) {
    memrelease((x->mask + 1) * sizeof(void*));
    std::free(x->slots);
  }
  *x = index{};
}

bool allocindex(index* x, int bits) {
  size_t cap = size_t{1} << bits;
  if (!memcharge(cap * sizeof(void*))) return false;
  x->slots = static_cast<void**>(std::calloc(cap, sizeof(void*)));
  if (x->slots == nullptr) {
    memrelease(cap * sizeof(void*));
    return false;
  }
  x->mask = cap - 1;
  x->bits = bits;
  return true;
}

// Doubles an index once it would pass half full with one more entry.
template <typename Slot>
bool roomfor(index* x, int64_t entries, Slot slotof) {
  if (x->slots != nullptr && static_cast<size_t>(entries + 1) * 2 <= x->mask + 1) return true;
  index bigger;
  if (!allocindex(&bigger, x->slots == nullptr ? kminbits : x->bits + 1)) {
    warnoutofmemory();
    return false;
  }
  for (size_t i = 0; x->slots != nullptr && i <= x->mask; i++) {
    void* e = x->slots[i];
    if (e == nullptr) continue;
    size_t j = slotof(bigger, e);
    while (bigger.slots[j] != nullptr) j = (j + 1) & bigger.mask;
    bigger.slots[j] = e;
  }
  freeindex(x);
  *x = bigger;
  return true;
}

size_t siteslotof(const index& x, void* e) { return siteslot(x, static_cast<site*>(e)->key); }

size_t linkslotof(const index& x, void* e) {
  auto* l = static_cast<link*>(e);
  return linkslot(x, l->from, l->site);
}

// Returns the slot holding the site, or the empty slot where it belongs.
size_t probesite(const char* name, size_t len, uint64_t key) {
  size_t i = siteslot(siteindex, key);
  for (;; i = (i + 1) & siteindex.mask) {
    auto* s = static_cast<site*>(siteindex.slots[i]);
    if (s == nullptr) return i;
    if (s->key == key && s->len == len && std::memcmp(s->name, name, len) == 0) return i;
  }
}

}  // namespace

void initgraph(uint32_t start) {
  arenareset(&records);
  freeindex(&siteindex);
  freeindex(&linkindex);
  std::memset(sitetable, 0, sizeof sitetable);
  nsites = 0;
  nunnamed = 0;
  nlinks = 0;
  narticles = 0;
  starttime = start;
  totalage = 0.0;
}

uint32_t hashfull(const char* name, size_t len) {
  uint32_t h = 0;
  for (size_t i = 0; i < len; i++) h = hashstep(h, static_cast<unsigned char>(name[i]));
  return h;
}

int hashname(const char* name) { return static_cast<int>(hashfull(name, std::strlen(name)) & 0xFFFF); }

void* getmem(size_t size) {
  void* p = arenaalloc(&records, size);
  if (p == nullptr) warnoutofmemory();
  return p;
}

site* findsite(const char* name, size_t len) {
  if (siteindex.slots == nullptr) return nullptr;
  return static_cast<site*>(siteindex.slots[probesite(name, len, namekey(name, len))]);
}

site* lookupsite(const char* name, size_t len, uint64_t key) {
  assert(key == namekey(name, len));
  if (siteindex.slots != nullptr) {
    size_t i = probesite(name, len, key);
    if (siteindex.slots[i] != nullptr) return static_cast<site*>(siteindex.slots[i]);
  }
  if (!roomfor(&siteindex, nsites, siteslotof)) return nullptr;
  // The name lives right behind its record, so a lookup that reaches the
  // record finds the name in the same cache lines.
  auto* s = static_cast<site*>(getmem(sizeof(site) + len + 1));
  if (s == nullptr) return nullptr;
  char* copy = reinterpret_cast<char*>(s + 1);
  std::memcpy(copy, name, len);
  copy[len] = '\0';
  uint32_t hash = hashfull(name, len);
  int b = static_cast<int>(hash & 0xFFFF);
  *s = site{sitetable[b], nullptr, copy, 0, 0, key, nullptr, nullptr, static_cast<uint32_t>(len)};
  sitetable[b] = s;
  siteindex.slots[probesite(name, len, key)] = s;
  nsites++;
  if (len == 0) nunnamed++;
  return s;
}

site* lookupsite(const char* name) {
  size_t len = std::strlen(name);
  return lookupsite(name, len, namekey(name, len));
}

size_t lookupsites(const nameref* names, size_t n, site** out) {
  for (size_t i = 0; i < n; i++)
    if ((out[i] = lookupsite(names[i].p, names[i].len, names[i].key)) == nullptr) return i;
  return n;
}

void prefetchsites(const nameref* names, size_t n) {
  if (siteindex.slots == nullptr) return;
  // Every slot first, then every record its slot names: by the time a
  // slot is read, its load has had the others' time to arrive.
  for (size_t i = 0; i < n; i++) __builtin_prefetch(&siteindex.slots[siteslot(siteindex, names[i].key)]);
  for (size_t i = 0; i < n; i++)
    if (void* s = siteindex.slots[siteslot(siteindex, names[i].key)]) {
      // A record and the name behind it usually straddle two cache lines.
      __builtin_prefetch(s);
      __builtin_prefetch(static_cast<char*>(s) + 64);
    }
}

void prefetchlinks(site* const* sites, size_t n) {
  if (linkindex.slots == nullptr) return;
  // Repeats give no link, and a link the target's cache holds needs no
  // index; the rest get their slot loaded, then the link it names.
  auto needsindex = [&](size_t i) { return sites[i - 1] != sites[i] && sites[i]->lastfrom != sites[i - 1]; };
  for (size_t i = 1; i < n; i++)
    if (needsindex(i)) __builtin_prefetch(&linkindex.slots[linkslot(linkindex, sites[i - 1], sites[i])]);
  for (size_t i = 1; i < n; i++)
    if (needsindex(i))
      if (void* l = linkindex.slots[linkslot(linkindex, sites[i - 1], sites[i])]) __builtin_prefetch(l);
}

link* findlink(site* from, site* to) {
  // Most paths reach a site through the same neighbour as last time.
  if (to->lastfrom == from) return to->lastin;
  if (linkindex.slots != nullptr) {
    for (size_t i = linkslot(linkindex, from, to);; i = (i + 1) & linkindex.mask) {
      auto* l = static_cast<link*>(linkindex.slots[i]);
      if (l == nullptr) break;
      if (l->from == from && l->site == to) {
        to->lastfrom = from;
        return to->lastin = l;
      }
    }
  }
  if (!roomfor(&linkindex, nlinks, linkslotof)) return nullptr;
  auto* l = static_cast<link*>(getmem(sizeof(link)));
  if (l == nullptr) return nullptr;
  *l = link{from->links, to, 0, from};
  from->links = l;
  to->lastin = l;
  to->lastfrom = from;
  size_t i = linkslot(linkindex, from, to);
  while (linkindex.slots[i] != nullptr) i = (i + 1) & linkindex.mask;
  linkindex.slots[i] = l;
  nlinks++;
  return l;
}

void blanksite(site* s) {
  if (s->len != 0) nunnamed++;
  s->name = "";
  s->len = 0;
  // A key other than the empty name's keeps the record from ever being
  // mistaken for the site named "".
  s->key = namekey("", 0) ^ 1;
}

}  // namespace wendrel
