#include "tally.h"

#include <cassert>
#include <cstring>
#include <new>

#include "arena.h"
#include "mergelog.h"
#include "pages.h"

namespace wendrel {

namespace {

constexpr int kminbits = 12;

// An index is grown once one more entry would take it past 5/8 full (the
// link index 3/4): many tallies are held at once, and a probe that goes on
// to the next slot mostly stays in the same cache line.
bool fits(uint64_t cap, uint64_t need) { return need * 8 <= cap * 5; }
bool linksfit(uint64_t cap, uint64_t need) { return need * 4 <= cap * 3; }

// Whether `bytes` more may be taken under the budget, which is then
// lowered by them.
bool spend(size_t* budget, size_t bytes) {
  if (budget == nullptr || *budget == 0) return true;
  if (bytes >= *budget) return false;
  *budget -= bytes;
  return true;
}

// A site slot: the record's reference, below five bits of its key. The
// slot's place comes from the key's top bits, so those five come from its
// bottom.
constexpr int krefbits = 27;
constexpr uint32_t krefmask = (uint32_t{1} << krefbits) - 1;
static_assert(tallyspace::kchunks * tallyspace::kchunk <= (uint64_t{1} << krefbits),
              "a record reference fits below the key bits of its slot");

inline uint32_t keybits(uint64_t key) { return static_cast<uint32_t>(key) >> krefbits; }
inline uint64_t siteplace(const tally& t, uint64_t key) { return key >> (64 - t.sitebits); }

uint64_t linkslot(const tally& t, uint32_t from, uint32_t to) {
  uint64_t k = from * 0x9E3779B97F4A7C15ull;
  k ^= to * 0xC2B2AE3D27D4EB4Full;
  k ^= k >> 31;
  return (k * 0x9E3779B97F4A7C15ull) >> (64 - t.linkbits);
}

template <typename Slot>
Slot* takeslots(tally* t, int bits) {
  const size_t bytes = (size_t{1} << bits) * sizeof(Slot);
  if (!spend(&t->budget, bytes)) return nullptr;
  return static_cast<Slot*>(tablealloc(bytes));
}

// Moves the site index to 2^bits slots; false, leaving it as it was, when
// the memory is not there. It is rebuilt from the records in creation
// order, which lie one after another, their keys computed again.
bool regrowsites(tally* t, int bits) {
  if (bits > 32) return false;
  auto* bigger = takeslots<uint32_t>(t, bits);
  if (bigger == nullptr) return false;
  if (t->siteslots != nullptr) tablefree(t->siteslots, (t->sitemask + 1) * sizeof(uint32_t));
  t->siteslots = bigger;
  t->sitemask = (uint64_t{1} << bits) - 1;
  t->sitebits = bits;
  walktally(*t, [&](const tallysite* s, uint64_t ref) {
    const uint64_t key = namekey<true>(s->name(), s->len);
    uint64_t j = siteplace(*t, key);
    while (bigger[j] != 0) j = (j + 1) & t->sitemask;
    bigger[j] = (keybits(key) << krefbits) | static_cast<uint32_t>(ref);
  });
  return true;
}

// The same for the link index, which is rebuilt from the links in
// creation order: they lie one after another, where the slots of the old
// index would name them all over memory.
bool regrowlinks(tally* t, int bits) {
  if (bits > 32) return false;
  auto* bigger = takeslots<uint32_t>(t, bits);
  if (bigger == nullptr) return false;
  if (t->linkslots != nullptr) tablefree(t->linkslots, (t->linkmask + 1) * sizeof(uint32_t));
  t->linkslots = bigger;
  t->linkmask = (uint64_t{1} << bits) - 1;
  t->linkbits = bits;
  for (uint32_t n = 0; n < t->nlinks; n++) {
    const tallylink* l = linkat(*t, n);
    uint64_t j = linkslot(*t, l->from, l->to);
    while (bigger[j] != 0) j = (j + 1) & t->linkmask;
    bigger[j] = n + 1;
  }
  return true;
}

// The bits an index must have to hold `need` entries, from `bits` up.
template <typename Fits>
int bitsfor(int bits, uint64_t need, Fits fit) {
  if (bits < kminbits) bits = kminbits;
  while (!fit(uint64_t{1} << bits, need)) bits++;
  return bits;
}

// Grows the site (link) index, unless it is there and holds `need`
// entries, to the first size from double its own that does.
bool growsites(tally* t, uint64_t need) {
  if (t->siteslots != nullptr && fits(t->sitemask + 1, need)) return true;
  return regrowsites(t, bitsfor(t->sitebits + 1, need, fits));
}

bool growlinks(tally* t, uint64_t need) {
  if (t->linkslots != nullptr && linksfit(t->linkmask + 1, need)) return true;
  return regrowlinks(t, bitsfor(t->linkbits + 1, need, linksfit));
}

bool roomforsite(tally* t) { return growsites(t, uint64_t{t->nsites} + 1); }
bool roomforlink(tally* t) { return growlinks(t, uint64_t{t->nlinks} + 1); }

bool notelog(tally* t, uintptr_t entry) { return t->log == nullptr || notecreated(t->log, entry); }

}  // namespace

bool numberedroom(void** chunks, uint64_t c, size_t bytes, size_t* budget) {
  if (!spend(budget, bytes)) return false;
  chunks[c] = pagealloc(bytes);
  return chunks[c] != nullptr;
}

void numberedfree(void** chunks, uint64_t n, size_t bytes) {
  for (uint64_t c = 0; c < n; c++) {
    if (chunks[c] != nullptr) pagefree(chunks[c], bytes);
    chunks[c] = nullptr;
  }
}

tally* newtally() {
  void* mem = pagealloc(sizeof(tally));
  return mem != nullptr ? new (mem) tally : nullptr;
}

void deletetally(tally* t) {
  if (t == nullptr) return;
  if (t->siteslots != nullptr) tablefree(t->siteslots, (t->sitemask + 1) * sizeof(uint32_t));
  if (t->linkslots != nullptr) tablefree(t->linkslots, (t->linkmask + 1) * sizeof(uint32_t));
  freenumbered(&t->units);
  freenumbered(&t->links);
  t->~tally();
  pagefree(t, sizeof(tally));
}

bool reservetally(tally* t, int64_t sites, int64_t links) {
  const bool s = sites <= 0 || growsites(t, static_cast<uint64_t>(sites));
  const bool l = links <= 0 || growlinks(t, static_cast<uint64_t>(links));
  return s && l;
}

namespace {

// The slot holding the site, or the empty one where it belongs.
inline uint64_t probesite(const tally& t, const char* name, size_t len, uint64_t key) {
  const uint32_t bits = keybits(key);
  for (uint64_t i = siteplace(t, key);; i = (i + 1) & t.sitemask) {
    const uint32_t e = t.siteslots[i];
    if (e == 0) return i;
    if ((e >> krefbits) == bits) {
      const tallysite* s = siteat(t, e & krefmask);
      if (s->len == len && samename(s->name(), name, len)) return i;
    }
  }
}

}  // namespace

tallysite* lookupsite(tally* t, const char* name, size_t len, uint64_t key) {
  assert(key == namekey(name, len));
  if (t->siteslots != nullptr) {
    const uint32_t e = t->siteslots[probesite(*t, name, len, key)];
    if (e != 0) return siteat(*t, e & krefmask);
  }
  if (len > ktallyname || t->nsites == knone || !roomforsite(t)) return nullptr;
  // The record goes at the next unit, or at the start of the next chunk
  // when it does not fit in this one's rest with the readable bytes that
  // stay behind every record.
  const uint32_t need = siteunits(len);
  uint64_t at = t->nextunit;
  if ((at & (tallyspace::kchunk - 1)) + need + ktallyslack / 8 > tallyspace::kchunk)
    at = (at | (tallyspace::kchunk - 1)) + 1;
  const uint64_t c = at / tallyspace::kchunk;
  if (!roomat(&t->units, at, &t->budget)) return nullptr;
  if (!notelog(t, static_cast<uintptr_t>(at) << 1)) return nullptr;
  auto* s = siteat(*t, at);
  *s = tallysite{0, knone, 0, t->nsites, static_cast<uint8_t>(len), {}};
  std::memcpy(s->first, name, len);
  t->nextunit = at + need;
  t->fill[c] = static_cast<uint32_t>(t->nextunit - c * tallyspace::kchunk);
  t->siteslots[probesite(*t, name, len, key)] = (keybits(key) << krefbits) | static_cast<uint32_t>(at);
  t->nsites++;
  return s;
}

void keysites(const tally& t, nameref* names, size_t n, const tallysite** hints) {
  if (t.siteslots == nullptr) {
    for (size_t i = 0; i < n; i++) {
      names[i].key = namekey<true>(names[i].p, names[i].len);
      hints[i] = nullptr;
    }
    return;
  }
  for (size_t i = 0; i < n; i++) {
    const uint64_t key = namekey<true>(names[i].p, names[i].len);
    names[i].key = key;
    __builtin_prefetch(&t.siteslots[siteplace(t, key)]);
  }
  // Then the record each slot names, once the slots have had time to
  // arrive: its head and the end of a name as long as the one looked for.
  // Nearly always the one: testing its key bits would cost more than the
  // comparison of a wrong guess's name, which fails at its length or its
  // first word.
  for (size_t i = 0; i < n; i++) {
    const uint32_t e = t.siteslots[siteplace(t, names[i].key)];
    const tallysite* s = e != 0 ? siteat(t, e & krefmask) : nullptr;
    hints[i] = s;
    if (s != nullptr) {
      __builtin_prefetch(s);
      __builtin_prefetch(reinterpret_cast<const char*>(s) + ksitehead + names[i].len);
    }
  }
}

void prefetchlinks(const tally& t, tallysite* const* sites, size_t from, size_t n, uint32_t* slotlinks) {
  if (from == 0) from = 1;
  if (t.linkslots == nullptr) {
    for (size_t i = from; i < n; i++) slotlinks[i] = knone;
    return;
  }
  // Every pair gets its slot loaded, then the link it names, as for a
  // graph; between the two passes slotlinks[i] holds the slot's place.
  for (size_t i = from; i < n; i++) {
    const uint64_t j = linkslot(t, sites[i - 1]->number, sites[i]->number);
    __builtin_prefetch(&t.linkslots[j]);
    slotlinks[i] = static_cast<uint32_t>(j);
  }
  for (size_t i = from; i < n; i++) {
    const uint32_t e = t.linkslots[slotlinks[i]];
    if (e != 0) __builtin_prefetch(linkat(t, e - 1));
    slotlinks[i] = e - 1;  // knone when the slot is empty
  }
}

tallylink* findlinkindexed(tally* t, tallysite* from, tallysite* to) {
  if (to->lastfrom == from->number) return linkat(*t, to->lastin);
  if (t->linkslots != nullptr) {
    for (uint64_t i = linkslot(*t, from->number, to->number);; i = (i + 1) & t->linkmask) {
      const uint32_t e = t->linkslots[i];
      if (e == 0) break;
      tallylink* l = linkat(*t, e - 1);
      if (l->from == from->number && l->to == to->number) {
        to->lastfrom = from->number;
        to->lastin = e - 1;
        return l;
      }
    }
  }
  const uint32_t n = t->nlinks;
  if (n == knone - 1 || !roomforlink(t) || !roomat(&t->links, n, &t->budget)) return nullptr;
  if (!notelog(t, (static_cast<uintptr_t>(n) << 1) | 1)) return nullptr;
  tallylink* l = linkat(*t, n);
  *l = tallylink{from->number, to->number, 0};
  uint64_t i = linkslot(*t, from->number, to->number);
  while (t->linkslots[i] != 0) i = (i + 1) & t->linkmask;
  t->linkslots[i] = n + 1;
  t->nlinks++;
  to->lastfrom = from->number;
  to->lastin = n;
  return l;
}

}  // namespace wendrel
