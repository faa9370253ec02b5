// A tally: the sites and links that one counting worker meets, and their
// counts, in as little memory as counting needs. Many workers count side
// by side, each into a tally of its own, and all of them share the
// processor's last cache: what a line touches (an index slot, a site
// record with its name, a link record) is kept small and free of
// pointers, so that every worker's working set stays in that cache. The
// run's graph (sitegraph.h), with its chains and lists for the dump and
// the report, is built from the tallies by workqueue.cc, which replays
// their creations from the log (mergelog.h).
//
// Records are addressed by 32-bit numbers into chunks of one size that
// never move, so that a merge on another thread may read the records
// a worker has handed over while the worker goes on creating more. Every
// byte comes straight from the system and goes back to it whole when the
// tally is deleted (pages.h).
#ifndef WENDREL_TALLY_H
#define WENDREL_TALLY_H

#include <cstddef>
#include <cstdint>

#include "sitegraph.h"

namespace wendrel {

struct createlog;

// No record: the site number of an empty last-link cache.
constexpr uint32_t knone = ~uint32_t{0};

// Elements of type T by number, in chunks of 2^bits elements, each got
// from the system when its first element is asked for: finding one costs
// a shift, a mask and a load from a table that stays in the nearest
// cache. Numbers go up to kchunks << bits: a tally holds up to 2^26 links
// and 2^30 bytes of site records, far more than a day of news gives; one
// that would pass them runs out of memory like one the system refuses,
// and its worker's input is counted again on one thread.
template <typename T, int bits>
struct numbered {
  static constexpr uint64_t kchunks = 1024;
  static constexpr uint64_t kchunk = uint64_t{1} << bits;  // elements per chunk
  T* chunks[kchunks] = {};

  // Element n, whose chunk must be there.
  T* at(uint64_t n) const { return chunks[n >> bits] + (n & (kchunk - 1)); }
  // Element n, or nullptr when its chunk was never got.
  T* find(uint64_t n) const {
    return (n >> bits) < kchunks && chunks[n >> bits] != nullptr ? at(n) : nullptr;
  }
};

// Gets chunk c of `bytes` bytes (zeroed) into chunks[c]; false when the
// system refuses, or `*budget` (when not null and not 0) would be passed.
bool numberedroom(void** chunks, uint64_t c, size_t bytes, size_t* budget);

// Gets the chunk of element n of `a` unless it is there; false when it
// cannot be had or n is past the last chunk.
template <typename T, int bits>
bool roomat(numbered<T, bits>* a, uint64_t n, size_t* budget = nullptr) {
  const uint64_t c = n >> bits;
  if (c >= a->kchunks) return false;
  if (a->chunks[c] != nullptr) return true;
  return numberedroom(reinterpret_cast<void**>(a->chunks), c, a->kchunk * sizeof(T), budget);
}

// Gives back every chunk of `a`.
void numberedfree(void** chunks, uint64_t n, size_t bytes);

template <typename T, int bits>
void freenumbered(numbered<T, bits>* a) {
  numberedfree(reinterpret_cast<void**>(a->chunks), a->kchunks, a->kchunk * sizeof(T));
}

// A site: what a line touches, and its name right behind it. Records lie
// at 8-byte units of the tally's record space, each as many units as its
// name needs, and at least 8 bytes of name room, so that a name is always
// read as whole words.
struct tallysite {
  int64_t count;      // occurrences counted
  uint32_t lastfrom;  // the number of the source of the link into this
  uint32_t lastin;    // site found last, and that link's: a lookup cache
  uint32_t number;    // this site's place in creation order, from 0
  uint8_t len;        // the name's length
  char first[3];      // the name's first bytes; the rest follows the record
  const char* name() const { return first; }
};

// The bytes of a record before its name.
constexpr size_t ksitehead = offsetof(tallysite, first);

// The bytes behind every site record that lie in its chunk, which may be
// read, never written: a name can be compared a vector at a time.
constexpr size_t ktallyslack = 32;

// The 8-byte units a site record with a name of `len` bytes takes.
inline uint32_t siteunits(size_t len) { return static_cast<uint32_t>((ksitehead + (len < 8 ? 8 : len) + 7) / 8); }

// The longest name a tally holds: more than any path gives.
constexpr size_t ktallyname = 255;

// A link: from the site numbered `from` to the one numbered `to`.
struct tallylink {
  uint32_t from;
  uint32_t to;
  int64_t count;
};

// The record space of a tally's sites, in 8-byte units.
using tallyspace = numbered<uint64_t, 17>;

struct tally {
  // Sites by key: each slot 0, or the site's record reference below five
  // bits of its key, so that a probe rarely reads a record that is not the
  // one.
  uint32_t* siteslots = nullptr;
  uint64_t sitemask = 0;
  int sitebits = 0;
  // Links by (source, target): each slot 0, or the link's number + 1.
  uint32_t* linkslots = nullptr;
  uint64_t linkmask = 0;
  int linkbits = 0;

  // The record space: site records in creation order, a reference being
  // the record's first 8-byte unit. Unit 0 is never a record's, so that a
  // reference is never 0. fill[c] is how many units of chunk c hold
  // records (a record never spans two chunks).
  tallyspace units;
  uint32_t fill[tallyspace::kchunks] = {};
  uint64_t nextunit = 1;

  numbered<tallylink, 16> links;  // by number: creation order

  uint32_t nsites = 0;
  uint32_t nlinks = 0;
  int64_t narticles = 0;

  createlog* log = nullptr;  // when set, every creation is noted there
  // Test seam: when not 0, the bytes this tally may still take from the
  // system; past that it runs out of memory as when the system refuses.
  size_t budget = 0;
};

// An empty tally from fresh pages; nullptr when the system refuses.
// deletetally() gives back everything it holds and itself.
tally* newtally();
void deletetally(tally* t);

// The record of the site with reference `ref`.
inline tallysite* siteat(const tally& t, uint64_t ref) { return reinterpret_cast<tallysite*>(t.units.at(ref)); }

// Link number n.
inline tallylink* linkat(const tally& t, uint32_t n) { return t.links.at(n); }

// Grows the indexes at once to what holding `sites` sites and `links`
// links would grow them to. A hint: false, with nothing changed, when the
// memory is not there.
bool reservetally(tally* t, int64_t sites, int64_t links);

// Finds the site named by the `len` bytes at `name` (at most ktallyname;
// at least 7 readable bytes behind them), creating it with count 0 if
// absent. `key` must be namekey(name, len). nullptr when memory ran out
// or the name is longer (then nothing was created).
tallysite* lookupsite(tally* t, const char* name, size_t len, uint64_t key);

// lookupsites() of sitegraph.h looks the names of a path up in a tally as
// well, with this lookupsite() and samename(s.name(), name, len).

// Sets the key of each of `n` names and starts loading their index slots
// and records, as keysites() does for a graph; sets hints[i] to the record
// that the first slot a probe for names[i] reads names (nullptr when that
// slot is empty). A hint is a guess: records created meanwhile and names
// whose slots collide make it wrong.
void keysites(const tally& t, nameref* names, size_t n, const tallysite** hints);

// Starts loading the links between consecutive sites of a path,
// sites[from - 1] to sites[n - 1], and sets slotlinks[i] for each i from
// `from` (or 1) to n - 1 to the number of the link its index slot names
// first (knone when none), a guess for findlink().
void prefetchlinks(const tally& t, tallysite* const* sites, size_t from, size_t n, uint32_t* slotlinks);

// Finds the link from `from` to `to`, creating it with count 0 if absent;
// leaves it in to's last-link cache. nullptr when memory ran out.
tallylink* findlinkindexed(tally* t, tallysite* from, tallysite* to);

// findlink() with a guess at the link's number, `slotlink` (or knone), as
// for a graph: the target's cache first, then the guess, then the index.
inline tallylink* findlink(tally* t, tallysite* from, tallysite* to, uint32_t slotlink) {
  // As for a graph (sitegraph.h): the candidate is picked without a
  // branch, and only whether it is the link is tested.
  const uint32_t hit = 0u - static_cast<uint32_t>(to->lastfrom == from->number);
  const uint32_t n = (to->lastin & hit) | (slotlink & ~hit);
  if (n == knone) [[unlikely]] return findlinkindexed(t, from, to);
  tallylink* l = linkat(*t, n);
  if (l->from != from->number || l->to != to->number) [[unlikely]] return findlinkindexed(t, from, to);
  to->lastfrom = from->number;
  to->lastin = n;
  return l;
}

// Calls visit(s, ref) for every site record s of `t` in creation order,
// with its reference.
template <typename Visit>
void walktally(const tally& t, Visit&& visit) {
  for (uint64_t c = 0; c < tallyspace::kchunks && t.units.chunks[c] != nullptr; c++) {
    for (uint64_t u = c == 0 ? 1 : 0; u < t.fill[c];) {
      const auto* s = reinterpret_cast<const tallysite*>(t.units.chunks[c] + u);
      visit(s, c * tallyspace::kchunk + u);
      u += siteunits(s->len);
    }
  }
}

}  // namespace wendrel

#endif
