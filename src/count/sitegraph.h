// The site graph: every site name seen, the links between neighbouring
// sites, and the article and time totals of the measuring period. A
// program owns its graph and hands it to every stage; a graph is emptied
// by initgraph() and then only ever grows. Counting on several threads
// gives each worker a tally of its own (tally.h), which countpool merges
// into the program's graph.
#ifndef WENDREL_SITEGRAPH_H
#define WENDREL_SITEGRAPH_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "arena.h"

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

// The table in slices of buckets, each holding a known number of named
// sites (graph.named), so that a writer can number the sites of a slice
// without walking the slices before it.
constexpr int kslicebuckets = 1024;
constexpr int kslices = kbuckets / kslicebuckets;

// An index slot: 0 when empty, or the address of a record in its low 48
// bits (Linux hands out no user-space address above them unless asked)
// and, above them, 16 bits of the hash the slot was chosen by (the top
// one always set), so that a probe passes over nearly every record that
// is not the one without loading it.
using indexslot = uintptr_t;
constexpr int ktagshift = 48;
constexpr uintptr_t kslotaddress = (uintptr_t{1} << ktagshift) - 1;

// The record a full slot names.
inline void* slotrecord(indexslot v) { return reinterpret_cast<void*>(v & kslotaddress); }

// An open-addressing index beside the bucket chains, kept at most half
// full, so that lookups stay constant time however long a chain or a hub's
// link list grows; it never changes the order anything is walked in.
struct lookupindex {
  indexslot* slots = nullptr;
  size_t mask = 0;  // capacity - 1; capacity is a power of two
  int bits = 0;
};

struct graph {
  // Bucket heads; a site lives in bucket hashname(name). Walking buckets
  // 0..65535, each chain from its head, and each link list from its head is
  // the table order that the dump and the report are written in.
  site* sitetable[kbuckets];
  // Bit b % 64 of used[b / 64] is set once bucket b holds a chain: walks
  // and initgraph() pass over the empty buckets in whole words, so that a
  // small graph costs a thousand steps, not 65536.
  uint64_t used[kbuckets / 64];
  int64_t nsites = 0;     // site records created
  int64_t nunnamed = 0;   // of them, those whose name is empty
  int64_t named[kslices] = {};  // of them, those with a name, per slice
  int64_t nlinks = 0;     // link records created
  int64_t narticles = 0;  // articles counted, own and merged
  uint32_t starttime = 0; // start of the measuring period, seconds
  double totalage = 0.0;  // sum over articles of (time counted - starttime)

  arena records;          // records and names
  lookupindex siteindex;  // sites by key
  lookupindex linkindex;  // links by (source, target)
  bool charged = true;    // its memory counts against the memory limit
  bool quiet = false;     // out of memory without the warning
  // A site or link record could not be had since initgraph(): some count
  // is missing, whoever asked for the record and whatever they did next.
  bool starved = false;

};

// A graph on the heap (its bucket table is half a megabyte), zeroed and
// constructed but not yet initgraph()ed; nullptr when memory is exhausted.
// deletegraph() releases its records and frees it.
graph* newgraph();
void deletegraph(graph* g);

struct graphdeleter {
  void operator()(graph* g) const { deletegraph(g); }
};
using graphptr = std::unique_ptr<graph, graphdeleter>;

// newgraph() and initgraph(start) together: what a program's run owns.
graphptr makegraph(uint32_t start);

// Starts loading the cache line at `p` (any address: nothing is read).
// The empty asm gives it an effect: g++ takes a function whose only work
// is __builtin_prefetch for one that does nothing, and drops the calls to
// it once inlined, so that a look-ahead in an inline helper or a lambda
// would silently be gone.
inline void loadline(const void* p) {
  __builtin_prefetch(p);
  asm volatile("" : : "r"(p));
}

// What a walk of the table in bucket order, now at bucket `b`, loads
// ahead: the chain heads eight buckets ahead, and the records of the chain
// six buckets ahead when they lie together (see below); with `withlinks`,
// also the link lists of the sites four buckets ahead, and then, two
// buckets ahead, loadtarget(t) for the target t of each of their links.
// The records lie all over memory, so this is what keeps a walk from
// waiting on each.
//
// A graph read from a dump, as every night's is, holds each bucket's
// records (names beside them) side by side, the buckets one above the
// other in table order, and each chain runs down from its head through
// its bucket's records: they are the bytes between the head of the bucket
// before and its own head's record. Those are loaded, so that following
// the chain does not wait on one record after another. Where the two
// heads do not lie close together in that order (records made while
// counting paths, in the order the paths named them), nothing is.
constexpr size_t kchainbytes = 16384;  // the most bytes a chain is taken to span

template <typename LoadTarget>
void loadahead(const graph& g, int b, bool withlinks, LoadTarget&& loadtarget) {
  constexpr int ahead = 8;
  if (b + ahead < kbuckets && g.sitetable[b + ahead] != nullptr) loadline(g.sitetable[b + ahead]);
  constexpr int chainahead = ahead * 3 / 4;
  if (b + chainahead < kbuckets && g.sitetable[b + chainahead] != nullptr && g.sitetable[b + chainahead - 1] != nullptr) {
    // Addresses, not pointers: the lines between two heads need not belong
    // to any one record.
    const uintptr_t head = reinterpret_cast<uintptr_t>(g.sitetable[b + chainahead]);
    const uintptr_t below = reinterpret_cast<uintptr_t>(g.sitetable[b + chainahead - 1]);
    if (below < head && head - below <= kchainbytes)
      for (uintptr_t p = head + 64; p > below; p -= 64) loadline(reinterpret_cast<const void*>(p));
  }
  if (!withlinks) return;
  if (b + ahead / 2 < kbuckets)
    for (const site* s = g.sitetable[b + ahead / 2]; s != nullptr; s = s->next)
      if (s->links != nullptr) loadline(s->links);
  if (b + ahead / 4 < kbuckets)
    for (const site* s = g.sitetable[b + ahead / 4]; s != nullptr; s = s->next)
      for (const link* l = s->links; l != nullptr; l = l->next) loadtarget(l->site);
}

// Calls visit(s) for every site s of `g` whose bucket lies in [lo, hi),
// both multiples of 64, in table order: buckets ascending, each chain from
// its head; s is a const site* when `g` is a const graph. The records lie
// all over memory in that order, so the walk starts loading chain heads a
// few buckets ahead. With `withlinks`, it also loads the link lists and
// the links' targets of the sites a few buckets ahead, for walks that
// follow the links. A walk that starts past bucket 0 first loads what a
// walk from there would have loaded by then.
template <typename Graph, typename Visit>
void walkbuckets(Graph& g, int lo, int hi, Visit&& visit, bool withlinks = false) {
  using siteref = std::conditional_t<std::is_const_v<Graph>, const site*, site*>;
  // A walk that follows the links reads the whole record of each target.
  auto loadtarget = [](const site* t) {
    loadline(t);
    loadline(reinterpret_cast<const char*>(t) + sizeof(site) / 2);
    loadline(reinterpret_cast<const char*>(t) + sizeof(site) - 1);
  };
  for (int b = lo >= 8 ? lo - 8 : 0; b < lo; b++) loadahead(g, b, withlinks, loadtarget);
  for (int word = lo / 64; word < hi / 64; word++) {
    for (uint64_t bits = g.used[word]; bits != 0; bits &= bits - 1) {
      const int b = word * 64 + std::countr_zero(bits);
      loadahead(g, b, withlinks, loadtarget);
      for (siteref s = g.sitetable[b]; s != nullptr; s = s->next) visit(s);
    }
  }
}

// walkbuckets() over the whole table: every site of `g` in table order.
template <typename Graph, typename Visit>
void walksites(Graph& g, Visit&& visit, bool withlinks = false) {
  walkbuckets(g, 0, kbuckets, visit, withlinks);
}

// Empties `g`, releases every record, and sets its starttime to `start`.
void initgraph(graph* g, uint32_t start);

// Gives back every record and index of `g`, which must be initgraph()ed
// before it is used again.
void releasegraph(graph* g);

// One step of the name hash: multiply, then XOR the byte sign-widened, as
// the stored dumps' table order depends on.
inline uint32_t hashstep(uint32_t h, unsigned char c) {
  return (h * 0x01000193u) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
}

// The full 32-bit hash of `len` bytes at `name`.
uint32_t hashfull(const char* name, size_t len);

// The bucket of a NUL-terminated name: hashfull() AND 0xFFFF.
int hashname(const char* name);

// Eight bytes at `p` as one word, in the machine's order.
inline uint64_t loadword(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Mixes sixteen bytes of a name, as two words, into a key.
inline uint64_t keymix(uint64_t h, uint64_t a, uint64_t b) {
  uint64_t m = (h ^ a) * 0x9E3779B97F4A7C15ull + std::rotl(b * 0xC2B2AE3D27D4EB4Full, 32);
  return m ^ (m >> 29);
}

// Where the four words a name of 8 to 32 bytes is read as start: 0, o1,
// o2 and o3, so that together they cover every byte and none reaches past
// the last (a shorter name is one word, read four times). Names of every
// length up to 32 take the same steps, chosen by conditional moves: the
// lengths of neighbouring names are too mixed for a branch on them to be
// guessed right.
struct nameoffsets {
  uint64_t mask;  // the bytes of the first word that belong to the name
  uint8_t o1, o2, o3;
};

constexpr std::array<nameoffsets, 33> makenameoffsets() {
  std::array<nameoffsets, 33> t{};
  for (size_t len = 0; len <= 32; len++) {
    nameoffsets& o = t[len];
    o.mask = len >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * len)) - 1;
    o.o1 = static_cast<uint8_t>(len >= 8 ? len - 8 : 0);
    o.o2 = static_cast<uint8_t>(len > 16 ? 8 : o.o1);
    o.o3 = static_cast<uint8_t>(len > 16 ? len - 16 : 0);
  }
  return t;
}

// Looked up rather than computed: a table of 33 entries stays in the
// nearest cache, and conditions would become branches.
inline constexpr std::array<nameoffsets, 33> knameoffsets = makenameoffsets();

inline const nameoffsets& offsetsof(size_t len) { return knameoffsets[len]; }

// The lookup key of `len` bytes at `name`: a hash that takes sixteen
// bytes at a step, so finding a name costs far less than its bucket hash,
// which is computed only when a site is created. A name of up to 32
// bytes is read as the four words of offsetsof(), a longer one sixteen
// bytes at a time up to its last 32. With `padded`, the name has at least
// 7 readable bytes behind it, so a short one is loaded whole and masked;
// without, it is copied into a word.
template <bool padded = false>
inline uint64_t namekey(const char* name, size_t len) {
  uint64_t h = len * 0xC2B2AE3D27D4EB4Full;
  if (len > 32) [[unlikely]] {
    const char* p = name;
    for (size_t n = len; n > 32; p += 16, n -= 16) h = keymix(h, loadword(p), loadword(p + 8));
    const char* e = name + len;
    h = keymix(h, loadword(e - 32), loadword(e - 24));
    h = keymix(h, loadword(e - 16), loadword(e - 8));
    return h ^ (h >> 32);
  }
  constexpr bool copy = !padded || std::endian::native != std::endian::little;
  const char* p = name;
  char word[8];
  if (copy && len < 8) {
    std::memset(word, 0, sizeof word);
    std::memcpy(word, name, len);
    p = word;
  }
  const nameoffsets& o = offsetsof(len);
  const uint64_t mask = copy ? ~uint64_t{0} : o.mask;
  // Four products side by side instead of a chain: the index slot is
  // taken from the key's top bits after one more multiply.
  h ^= (loadword(p) & mask) * 0x9E3779B97F4A7C15ull;
  h ^= std::rotl((loadword(p + o.o1) & mask) * 0xC2B2AE3D27D4EB4Full, 21);
  h += (loadword(p + o.o2) & mask) * 0x165667B19E3779F9ull;
  h ^= std::rotl((loadword(p + o.o3) & mask) * 0xD6E8FEB86659FD93ull, 43);
  return h ^ (h >> 29);
}

// Whether the `len` bytes at `name`, which have at least 7 readable bytes
// behind them, are the `len` bytes of a record's name at `r`, whose copy
// fills whole words (at least one): the bytes are compared a word at a
// time without a call, as the four words of offsetsof() up to 32 bytes.
inline bool samename(const char* r, const char* name, size_t len) {
  if constexpr (std::endian::native != std::endian::little) return std::memcmp(r, name, len) == 0;
  if (len > 32) [[unlikely]] {
    for (size_t i = 0; i + 8 < len; i += 8)
      if (loadword(r + i) != loadword(name + i)) return false;
    return loadword(r + len - 8) == loadword(name + len - 8);
  }
  const nameoffsets& o = offsetsof(len);
  uint64_t d = (loadword(r) ^ loadword(name)) | (loadword(r + o.o1) ^ loadword(name + o.o1)) |
               (loadword(r + o.o2) ^ loadword(name + o.o2)) | (loadword(r + o.o3) ^ loadword(name + o.o3));
  return (d & o.mask) == 0;
}

// The copy of the name of `s`, right behind its record (lookupsite() puts
// it there): s.name without the load of s.name, one more to wait for.
inline const char* namecopy(const site& s) { return reinterpret_cast<const char*>(&s + 1); }

// The same for the name of `s`, which is `len` bytes long, read from its
// copy, which fills whole words of the arena.
inline bool samename(const site& s, const char* name, size_t len) { return samename(namecopy(s), name, len); }

// Copies the name of `s` (or the `len` bytes at `name`, the name of a
// site) to `to` a word at a time, as its copy fills whole words: `to`
// needs room for the name's length rounded up to a multiple of
// 8, and the bytes behind the name up to there are left undefined.
// Returns the end of the name.
inline char* copyname(char* to, const char* name, size_t len) {
  for (size_t i = 0; i < len; i += 8) std::memcpy(to + i, name + i, 8);
  return to + len;
}

inline char* copyname(char* to, const site& s) { return copyname(to, s.name, s.len); }

// The longest name a writer copies with copyname() into room it asks the
// output buffer for (outbuf.h), with the 8 bytes of a word's overrun
// behind it; a longer one, which no Path line or dump entry gives, goes
// through put().
constexpr size_t klongname = 1024;

// Finds the site of `g` named by the `len` bytes at `name` (which may hold
// no NUL), creating it with count 0 at the head of its bucket if absent.
// `key` must be namekey(name, len). Returns nullptr, after the warning
// "warning: out of memory" (unless g->quiet), when memory is exhausted;
// g->starved is then set.
site* lookupsite(graph* g, const char* name, size_t len, uint64_t key);

// A name to look up, with its key; the name has at least 7 readable
// bytes behind it.
struct nameref {
  const char* p;
  uint32_t len;
  uint64_t key;
};

// lookupsite() for each of `n` names in turn, into out[0..n-1], where
// hints[i] is the record keysites() guessed for names[i] (or nullptr):
// a guess whose name is the one is taken without a probe. For a graph, or
// a tally of sites (tally.h) with its own lookupsite(). same(s, name, len)
// must answer as samename() for the record s; each build of the path loop
// passes a compare of its own. Returns n, or the index of the name whose
// lookup ran out of memory.
template <typename G, typename Record, typename Same>
inline size_t lookupsites(G* g, const nameref* names, const Record* const* hints, size_t n, Record** out,
                          Same&& same) {
  // Nearly every name of a path has been seen before, and is the record
  // keysites() found behind the first slot of its tag: only its name is
  // compared here, and any other name pays for the call that probes the
  // index (and can create its record).
  for (size_t i = 0; i < n; i++) {
    const nameref& r = names[i];
    auto* s = const_cast<Record*>(hints[i]);
    if (s == nullptr || s->len != r.len || !same(*s, r.p, r.len)) {
      if ((s = lookupsite(g, r.p, r.len, r.key)) == nullptr) return i;
    }
    out[i] = s;
  }
  return n;
}

// Hints that these names will be looked up soon: starts loading their
// index slots and records, so that the cache misses of many lookups are
// waited for together instead of one after another. Changes nothing.
void prefetchsites(const graph& g, const nameref* names, size_t n);

// Sets the key of each of `n` names (namekey<true>()) and does what
// prefetchsites() does for them, in the same loops; sets hints[i] to the
// record that a probe for names[i] would compare first (the first whose
// slot's tag agrees), or nullptr when it meets an empty slot first. A
// hint is a guess: the records created meanwhile and the names that
// share a tag can make it wrong.
void keysites(const graph& g, nameref* names, size_t n, const site** hints);

// The same for a site of another kind of record with this key: loads the
// index slot where `g` would hold it.
void prefetchsite(const graph& g, uint64_t key);

// The same for the links from from[i] into to[i], records that may only
// be guessed (any address, or nullptr), in two steps, each over all n, so
// that a slot has the others' time to arrive: loadlinkslots() sets at[i]
// to the place of the index slot where that link belongs and starts
// loading the slot; then loadslotlinks() sets slotlinks[i] to the link
// the slot at at[i] names (nullptr when it is empty), a guess for findlink(),
// and starts loading it. No link may be created in between, as the index
// could grow. Without an index, loadlinkslots() sets nothing.
void loadlinkslots(const graph& g, const site* const* from, const site* const* to, size_t n, size_t* at);
void loadslotlinks(const graph& g, const size_t* at, size_t n, link** slotlinks);

// The same for the link from `from` to `to`, in two steps: the index slot
// where `g` would hold it, and then, once that slot has had time to
// arrive, with `record` the link the slot names.
void prefetchlink(const graph& g, const site* from, const site* to, bool record);

// Finds the site of `g` with this name without creating it; nullptr if
// absent.
const site* findsite(const graph& g, const char* name, size_t len);

// Finds the link of `g` from `from` to `to` (by record identity), creating
// it with count 0 at the head of from's list if absent. Constant time
// however many links `from` has. Returns nullptr (after the out-of-memory
// warning, unless g->quiet, and with g->starved set) when memory is
// exhausted.
link* findlink(graph* g, site* from, site* to);

// findlink() when the target's last-link cache does not name the link:
// looks it up in the index (and creates it), and leaves it in the cache.
link* findlinkindexed(graph* g, site* from, site* to);

// Most paths reach a site through the same neighbour as last time: then
// the link is the one the target names, without a call.
inline link* findlink(graph* g, site* from, site* to) {
  return to->lastfrom == from ? to->lastin : findlinkindexed(g, from, to);
}

// findlink() with a guess at the link, such as the one loadslotlinks()
// read ahead (or nullptr): `slotlink` is taken when it is the link between the
// two, and left in the target's cache as the index would.
inline link* findlink(graph* g, site* from, site* to, link* slotlink) {
  // Whether the cache holds the link is as good as a coin toss, so it
  // picks the candidate without a branch (a compiler makes one of a
  // conditional expression here), and the one test is whether the
  // candidate is the link: the link is loaded to be counted anyway.
  const uintptr_t hit = uintptr_t{0} - static_cast<uintptr_t>(to->lastfrom == from);
  auto* l = reinterpret_cast<link*>((reinterpret_cast<uintptr_t>(to->lastin) & hit) |
                                    (reinterpret_cast<uintptr_t>(slotlink) & ~hit));
  if (l == nullptr || l->from != from || l->site != to) [[unlikely]] return findlinkindexed(g, from, to);
  to->lastfrom = from;
  to->lastin = l;
  return l;
}

// findlink() for pairs met in no useful order, such as a dump's: the same
// result, without the last-link cache of the target, which would cost a
// load of every target's record.
link* findlinkuncached(graph* g, site* from, site* to);

// Grows g's site (link) index at once to the size it would have reached
// by holding `sites` sites (`links` links), so that creating that many
// rehashes nothing on the way; an index already that large is left alone.
// A hint only: false, with nothing changed and nothing said, when the
// memory is not there.
bool reservesites(graph* g, int64_t sites);
bool reservelinks(graph* g, int64_t links);

// Whether `count` is more than the `parts`-th part of g's articles
// (count * parts > narticles), without overflow for any 64-bit count: the
// report's rule for what is busy enough to list.
inline bool exceeds(const graph& g, int64_t count, int parts) {
  return static_cast<__int128>(count) * parts > static_cast<__int128>(g.narticles);
}

// `count` as a percentage of g's articles (0 with no article).
inline double shareof(const graph& g, int64_t count) {
  return g.narticles != 0 ? 100.0 * static_cast<double>(count) / static_cast<double>(g.narticles) : 0.0;
}

// Adds `v` to a count. Counts that leave the 64-bit range wrap around
// rather than invoke undefined behaviour; hostile dumps can ask for it.
inline void addcount(int64_t* c, int64_t v) {
  *c = static_cast<int64_t>(static_cast<uint64_t>(*c) + static_cast<uint64_t>(v));
}

}  // namespace wendrel

#endif
