#include "pathinput.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "clock.h"
#include "cpuwide.h"
#include "message.h"
#include "pages.h"
#include "sitegraph.h"
#include "tally.h"

namespace wendrel {

namespace {

// The scanner loads 64 bytes at a time, the comparison of a path with the
// one before 16 and the padded name key 8, possibly past the last byte of
// the input buffer.
static_assert(kinslack >= 64, "the input buffers' slack must cover a 64-byte load");

// The position of the lowest bit set in `x`, or 63 when none is: without
// the test for zero that std::countr_zero makes.
inline uint32_t lowbit(uint64_t x) { return static_cast<uint32_t>(__builtin_ctzll(x | (uint64_t{1} << 63))); }

// Sets *stops and *bangs to the masks `st` and `bs` of a 64-byte block
// without the bits of bytes past its first `valid`.
inline void keepvalid(ptrdiff_t valid, uint64_t st, uint64_t bs, uint64_t* stops, uint64_t* bangs) {
  if (valid < 64) {
    const uint64_t in = (uint64_t{1} << valid) - 1;
    st &= in;
    bs &= in;
  }
  *stops = st;
  *bangs = bs;
}

// Each way of reading the 64 bytes at `q`, of which the first `valid`
// (at least 1) count: get() sets bit i of *stops where byte i ends the
// path, and of *bangs where it is a '!'. And its way of comparing the
// names read with those of the records: same{}(record, name, len) is
// samename() for either kind of record. The scanner below is a template
// over them, built once for each.
struct narrowmasks {
  static void get(const char* q, ptrdiff_t valid, uint64_t* stops, uint64_t* bangs) {
#if defined(__SSE2__)
    __m128i v[4];
    for (int i = 0; i < 4; i++) v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * i));
    auto movemask = [](__m128i m) { return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m))); };
    const __m128i bang = _mm_set1_epi8('!');
    const __m128i space = _mm_set1_epi8(' ');
    uint64_t bs = 0;
    uint64_t st = 0;
    for (int i = 0; i < 4; i++) {
      bs |= movemask(_mm_cmpeq_epi8(v[i], bang)) << (16 * i);
      st |= movemask(_mm_cmpeq_epi8(_mm_min_epu8(v[i], space), v[i])) << (16 * i);
    }
    // Bytes up to ' ' are rare inside a path: only a block that holds one
    // (nearly always the line's end) is tested byte class by byte class.
    if (st != 0) {
      st = 0;
      for (int i = 0; i < 4; i++) {
        __m128i ctl = _mm_and_si128(_mm_cmpgt_epi8(v[i], _mm_set1_epi8(8)), _mm_cmplt_epi8(v[i], _mm_set1_epi8(14)));
        __m128i stop =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v[i], space), _mm_cmpeq_epi8(v[i], _mm_setzero_si128())), ctl);
        st |= movemask(stop) << (16 * i);
      }
    }
#else
    // A byte ends the path the reader looks at when it is whitespace or NUL.
    auto isstop = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == '\0'; };
    uint64_t st = 0, bs = 0;
    for (int i = 0; i < 64 && i < valid; i++) {
      st |= uint64_t{isstop(static_cast<unsigned char>(q[i]))} << i;
      bs |= uint64_t{q[i] == '!'} << i;
    }
#endif
    keepvalid(valid, st, bs, stops, bangs);
  }
  // samename() for a name of the path and a record's copy of a name, for
  // up to 32 bytes in two compares. Both may be read 32 bytes from their
  // start: the name lies in the input block (kinslack), the copy in an
  // arena (karenaslack) or a tally's record space (ktallyslack). The bytes
  // past `len` are left out of the answer.
  static bool samebytes(const char* r, const char* name, size_t len) {
#if defined(__SSE2__)
    if (len > 32) [[unlikely]] return samename(r, name, len);
    auto eq = [&](size_t at) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + at));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name + at));
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))));
    };
    return (~(eq(0) | eq(16) << 16) & ((uint64_t{1} << len) - 1)) == 0;
#else
    return samename(r, name, len);
#endif
  }
  struct same {
    bool operator()(const site& s, const char* name, size_t len) const { return samebytes(namecopy(s), name, len); }
    bool operator()(const tallysite& s, const char* name, size_t len) const { return samebytes(s.name(), name, len); }
  };
};

#if defined(__x86_64__)
// Half as many instructions, for the CPUs that widecpu() finds. The exact
// class of every byte is cheap enough here to take without first asking
// whether the block holds a byte up to ' ', a question whose answer
// changes with every line's length.
struct widemasks {
  [[gnu::target("avx2,bmi,bmi2")]] static void get(const char* q, ptrdiff_t valid, uint64_t* stops,
                                                   uint64_t* bangs) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
    // NUL and '\t' to '\r' by their low four bits, for the bytes below 16
    // (a byte with its top bit set looks up 0).
    const __m256i controls = _mm256_setr_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1, 0, 0,  //
                                              -1, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1, 0, 0);
    // No lambdas: they would not take the function's instruction set.
    const __m256i fifteen = _mm256_set1_epi8(15);
    const __m256i space = _mm256_set1_epi8(' ');
    const __m256i bang = _mm256_set1_epi8('!');
    const __m256i low0 = _mm256_cmpeq_epi8(_mm256_min_epu8(v0, fifteen), v0);
    const __m256i low1 = _mm256_cmpeq_epi8(_mm256_min_epu8(v1, fifteen), v1);
    const __m256i stop0 =
        _mm256_or_si256(_mm256_cmpeq_epi8(v0, space), _mm256_and_si256(_mm256_shuffle_epi8(controls, v0), low0));
    const __m256i stop1 =
        _mm256_or_si256(_mm256_cmpeq_epi8(v1, space), _mm256_and_si256(_mm256_shuffle_epi8(controls, v1), low1));
    uint64_t bs = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v0, bang))) |
                  uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v1, bang)))} << 32;
    uint64_t st = static_cast<uint32_t>(_mm256_movemask_epi8(stop0)) |
                  uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(stop1))} << 32;
    keepvalid(valid, st, bs, stops, bangs);
  }
  // As narrowmasks::samebytes(), in one compare.
  [[gnu::target("avx2,bmi,bmi2")]] static bool samebytes(const char* r, const char* name, size_t len) {
    if (len > 32) [[unlikely]] return samename(r, name, len);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(name));
    const auto same = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b)));
    return _bzhi_u32(~same, static_cast<uint32_t>(len)) == 0;
  }
  struct same {
    [[gnu::target("avx2,bmi,bmi2")]] bool operator()(const site& s, const char* name, size_t len) const {
      return samebytes(namecopy(s), name, len);
    }
    [[gnu::target("avx2,bmi,bmi2")]] bool operator()(const tallysite& s, const char* name, size_t len) const {
      return samebytes(s.name(), name, len);
    }
  };
};
#endif

// Finds the first byte in [p, e) that ends the path, or e. The buffer's
// slack makes reading past e safe; the bytes past e are masked off.
const char* findstop(const char* p, const char* e) {
  for (const char* q = p; q < e; q += 64) {
    uint64_t stops, bangs;
    narrowmasks::get(q, e - q, &stops, &bangs);
    if (stops != 0) return q + lowbit(stops);
  }
  return e;
}

// Room for the separators of one piece.
constexpr size_t kseparators = kpiece;

// The most names a piece can hold: each after the first takes a byte and
// a separator.
constexpr size_t kmaxnames = kpiece / 2 + 1;

// The separators of the last path scanned, which the next path reuses for
// the bytes the two share: at[k] is the offset of the k-th, kept[k] how
// many names the path keeps that separators before the k-th close, and
// `ended` the first that closes a name over the limit (n or more: none).
struct separators {
  uint32_t at[kseparators];
  uint32_t kept[kseparators + 1] = {0};
  size_t n = 0;
  size_t ended = kseparators;
};

// The separators of the 64 bytes at p + base (and, past those, how many
// may count), below the first byte that ends the path, and whether one
// does: bit i of *bangs, of *stops, is byte i.
template <typename Masks>
inline void blockbangs(const char* p, const char* e, size_t base, uint64_t* bangs, uint64_t* stops) {
  Masks::get(p + base, e - (p + base), stops, bangs);
  if (*stops != 0) *bangs &= (*stops & -*stops) - 1;
}

// The rest of the scan of a path whose names a name over the limit has
// ended: records in `sep` (from its nat-th on) the separators still in
// `bangs` of the block at p + base, whose stop bytes are in `stops`, and
// those of the blocks after it up to the stop, each with `kept` names
// before it. Returns the stop.
template <typename Masks>
const char* skiprest(const char* p, const char* e, size_t base, uint64_t bangs, uint64_t stops, uint32_t kept,
                     separators* sep, size_t nat) {
  for (;;) {
    for (; bangs != 0; bangs &= bangs - 1) {
      sep->at[nat] = static_cast<uint32_t>(base) + static_cast<uint32_t>(__builtin_ctzll(bangs));
      sep->kept[++nat] = kept;
    }
    base += 64;
    if (stops != 0 || base >= static_cast<size_t>(e - p)) {
      sep->n = nat;
      return stops != 0 ? p + base - 64 + lowbit(stops) : e;
    }
    blockbangs<Masks>(p, e, base, &bangs, &stops);
  }
}

// The one rule for the names of a kept path: the kept path runs from `p`
// to the last '!' before the first byte that ends the path (or before
// e); a name is what stands between separators, a run of '!' is one
// separator (so an empty name is a real site only at the very start of
// the path), and a name over kmaxname bytes ends the path; when the last
// '!' is the first byte, the path is empty.
//
// One scan finds the stop byte, which it returns, and the separators
// before it, which go into `sep`; the names go into names[], without
// their keys, and their places in the path into pos[]: their number goes
// in *nnames. The first `same` bytes are those of the path `sep` held
// before (its separators are kept for those bytes): they are not scanned
// again, and the names closed by separators within them are only counted,
// into *nknown (that path has them too). *lastbang is the offset of the
// last separator, -1 without one. The bytes from p to 64 past e must be
// readable.
template <typename Masks>
const char* scannames(const char* p, const char* e, size_t same, separators* sep, nameref* names, uint16_t* pos,
                      size_t* nnames, size_t* nknown, ptrdiff_t* lastbang) {
  size_t nat = 0;
  while (nat < sep->n && sep->at[nat] < same) nat++;
  const size_t known = sep->kept[nat];
  // Where the name the next separator closes starts.
  size_t from = nat > 0 ? sep->at[nat - 1] + 1 : 0;
  size_t own = 0;
  const char* stop = e;
  const auto size = static_cast<size_t>(e - p);
  if (sep->ended < nat) {
    // A name over the limit within the shared bytes ended the path there.
    sep->n = nat;
    if (same < size) {
      uint64_t bangs, stops;
      blockbangs<Masks>(p, e, same, &bangs, &stops);
      stop = skiprest<Masks>(p, e, same, bangs, stops, static_cast<uint32_t>(known), sep, nat);
    }
  } else {
    sep->ended = kseparators;
    for (size_t base = same; base < size; base += 64) {
      uint64_t bangs, stops;
      blockbangs<Masks>(p, e, base, &bangs, &stops);
      for (; bangs != 0; bangs &= bangs - 1) {
        const uint32_t at = static_cast<uint32_t>(base) + static_cast<uint32_t>(__builtin_ctzll(bangs));
        const size_t len = at - from;
        if (len > kmaxname) [[unlikely]] {
          sep->ended = nat;
          stop = skiprest<Masks>(p, e, base, bangs, stops, static_cast<uint32_t>(known + own), sep, nat);
          goto scanned;
        }
        // Each name is written where the next one kept goes, so that one
        // that is skipped (empty after the first) is overwritten by it: a
        // name is kept if it has a byte or is the first.
        names[own].p = p + from;
        names[own].len = static_cast<uint32_t>(len);
        pos[own] = static_cast<uint16_t>(known + own);
        own += static_cast<size_t>(len > 0) | static_cast<size_t>(nat == 0);
        sep->at[nat] = at;
        sep->kept[++nat] = static_cast<uint32_t>(known + own);
        from = at + 1;
      }
      if (stops != 0) {
        stop = p + base + lowbit(stops);
        break;
      }
    }
    sep->n = nat;
  }
scanned:
  nat = sep->n;
  assert(known + own <= kmaxnames);
  const ptrdiff_t lastsep = nat > 0 ? static_cast<ptrdiff_t>(sep->at[nat - 1]) : -1;
  *nnames = lastsep > 0 ? own : 0;
  *nknown = lastsep > 0 ? known : 0;
  *lastbang = lastsep;
  return stop;
}

// How many of the first `n` bytes at `a` and at `b` are the same, before
// the first that differs. Both must have 16 readable bytes behind those n.
size_t sameprefix(const char* a, const char* b, size_t n) {
#if defined(__SSE2__)
  for (size_t i = 0; i < n; i += 16) {
    auto eq = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)))));
    if (eq != 0xFFFF) return std::min(n, i + static_cast<size_t>(__builtin_ctz(~eq)));
  }
  return n;
#else
  size_t i = 0;
  while (i < n && a[i] == b[i]) i++;
  return i;
#endif
}

// The records of each kind of graph counted into, and what a guess at a
// link is there.
template <typename G>
struct kindof;
template <>
struct kindof<graph> {
  using siterec = site;
  using linkrec = link;
  using guess = link*;
};
template <>
struct kindof<tally> {
  using siterec = tallysite;
  using linkrec = tallylink;
  using guess = uint32_t;
};

// Counts the sites of a path and the links between differing neighbours.
// The first `shared` names are the first of the path counted before, whose
// sites and links sites[] and links[] still hold (links[i] is the link
// into sites[i], nullptr where there is none); the other `n` are looked
// up, with hints[] the records keysites() guessed for them, and sites[]
// and links[] are left holding this path's. For a graph, guess[j] is the
// link read ahead into the j-th of the n; a tally reads its links ahead
// here, into guess[shared..]. Returns 0, or -1 when memory ran out (what
// was counted before stays).
template <typename Masks, typename G>
int countnames(G* g, const nameref* names, const typename kindof<G>::siterec* const* hints, size_t n, size_t shared,
               typename kindof<G>::siterec** sites, typename kindof<G>::linkrec** links,
               typename kindof<G>::guess* guess) {
  using linkrec = typename kindof<G>::linkrec;
  assert(shared + n <= kmaxnames);
  constexpr bool istally = std::is_same_v<G, tally>;
  const size_t found = shared + lookupsites(g, names, hints, n, sites + shared, typename Masks::same{});
  for (size_t i = 0; i < shared; i++) {
    // A merged dump may already hold counts at the top of the range.
    addcount(&sites[i]->count, 1);
    if (links[i] != nullptr) addcount(&links[i]->count, 1);
  }
  if constexpr (istally) prefetchlinks(*g, sites, shared, found, guess);
  const size_t first = istally ? 0 : shared;  // where guess[] starts
  for (size_t i = shared; i < found; i++) {
    auto* s = sites[i];
    addcount(&s->count, 1);
    linkrec* l = nullptr;
    if (i > 0 && sites[i - 1] != s) {
      l = findlink(g, sites[i - 1], s, guess[i - first]);
      if (l == nullptr) return -1;
      addcount(&l->count, 1);
    }
    links[i] = l;
  }
  return found == shared + n ? 0 : -1;
}

// Whether a piece holds whitespace where the reader looks for it: from its
// path start (behind a leading "Path: ") to its first whitespace or NUL.
// `stop` is what findstop() or scannames() found there.
bool haswhitespace(const char* stop, const char* limit) { return stop < limit && *stop != '\0'; }

// Where the path of the piece at `p` (of `n` bytes at most) starts.
const char* pathstart(const char* p, size_t n) {
  return n >= 6 && std::memcmp(p, "Path: ", 6) == 0 ? p + 6 : p;
}

}  // namespace

// Lines are scanned a batch at a time, and all their names' lookups are
// started before the first is counted: waiting for one cache miss after
// another is what bounds the speed of counting.
// Consecutive lines often begin with the same sites (the same feeds, in
// the same order): a line's first names that are the line before's, byte
// for byte, take that line's sites and links without a lookup.
struct pathbatch {
  static constexpr size_t kbatchnames = 4096;
  static constexpr size_t kbatchlines = 64;
  nameref names[kbatchnames + kmaxnames + 1];
  uint16_t pos[kbatchnames + kmaxnames + 1];       // each name's place in its path
  const site* hints[kbatchnames + kmaxnames + 1];  // the record each name's slot names
  // For a graph: the record guessed for the name before each in its path,
  // the place of the link index slot where the link from that record into
  // the name's belongs, and then the link it names, a guess. ahead[k + 1]
  // is the record guessed for the name at place k of the path batched
  // last; ahead[0] stands before the first and stays nullptr.
  const site* before[kbatchnames + kmaxnames + 1];
  size_t linkat[kbatchnames + kmaxnames + 1];
  link* guesses[kbatchnames + kmaxnames + 1];
  const site* ahead[kmaxnames + 1];
  const tallysite* thints[kbatchnames + kmaxnames + 1];  // the records guessed in a tally
  uint32_t first[kbatchlines + 1];  // line i's own names are first[i]..first[i+1]
  uint32_t shared[kbatchlines];     // how many names before them are line i-1's
  size_t nlines = 0;
  const char* lastpath = nullptr;   // the kept path of the line batched last
  uint32_t lastbang = 0;            // and the offset of its last separator
  separators sep;                   // of the piece scanned last
  // The sites of the path counted last and the link into each, in the
  // records of the kind of graph counted into; and the guesses at a
  // tally's links.
  site* sites[kmaxnames];
  link* links[kmaxnames];
  tallysite* tsites[kmaxnames];
  tallylink* tlinks[kmaxnames];
  uint32_t tguess[kmaxnames];
};

namespace {

bool openbatch(counter* c) {
  // From fresh pages: a worker's batch goes back to the system whole.
  void* mem = pagealloc(sizeof(pathbatch));
  if (mem == nullptr) return false;
  c->batch = new (mem) pathbatch;
  c->batch->first[0] = 0;
  c->batch->ahead[0] = nullptr;
  return true;
}

}  // namespace

bool opencounter(counter* c, graph* g) {
  *c = counter{};
  c->g = g;
  return openbatch(c);
}

bool opencounter(counter* c, tally* t) {
  *c = counter{};
  c->t = t;
  return openbatch(c);
}

void closecounter(counter* c) {
  if (c->batch != nullptr) {
    c->batch->~pathbatch();
    pagefree(c->batch, sizeof(pathbatch));
  }
  c->batch = nullptr;
}

namespace {

template <typename G>
void countarticle(counter* c, G* g) {
  addcount(&g->narticles, 1);
  c->agesum += static_cast<int32_t>(now() - c->start);
}

// The one failure of counting: a record of the graph could not be had.
bool outofmemory(std::string* err) {
  if (err != nullptr) *err = kmemorywarning;
  return false;
}

// Counts the batched lines in order, each as one article. Returns 0, or
// -1 when memory ran out in a line (that line is not counted).
template <typename Masks, typename G>
int countbatchinto(counter* c, G* g) {
  pathbatch* b = c->batch;
  // The keys of the whole batch, and the loads of their slots and
  // records, in loops that cost no branch per line.
  const size_t total = b->first[b->nlines];
  if constexpr (std::is_same_v<G, tally>) {
    keysites(*g, b->names, total, b->thints);
  } else {
    keysites(*g, b->names, total, b->hints);
    // And of the whole batch's links, from the records guessed: a path's
    // first names are those of the path before, so the record before
    // each name is the one last guessed at the place before its own.
    for (size_t j = 0; j < total; j++) {
      const size_t k = b->pos[j];
      b->ahead[k + 1] = b->hints[j];
      b->before[j] = b->ahead[k];
    }
    loadlinkslots(*g, b->before, b->hints, total, b->linkat);
    loadlinkguesses(*g, b->linkat, total, b->guesses);
  }
  for (size_t i = 0; i < b->nlines; i++) {
    const nameref* names = b->names + b->first[i];
    const size_t n = b->first[i + 1] - b->first[i];
    int r;
    if constexpr (std::is_same_v<G, tally>) {
      r = countnames<Masks>(g, names, b->thints + b->first[i], n, b->shared[i], b->tsites, b->tlinks, b->tguess);
    } else {
      r = countnames<Masks>(g, names, b->hints + b->first[i], n, b->shared[i], b->sites, b->links,
                            b->guesses + b->first[i]);
    }
    if (r < 0) return -1;
    countarticle(c, g);
  }
  b->nlines = 0;
  return 0;
}

}  // namespace

namespace {

// countblock() with the scanner read by `Masks`: false when memory ran out.
template <typename Masks, typename G>
bool countpieces(counter* c, G* g, const char* data, size_t len, bool* complete) {
  pathbatch* b = c->batch;
  b->nlines = 0;
  b->lastpath = nullptr;
  const char* p = data;
  const char* const end = data + len;
  while (p < end) {
    const char* piece = p;
    const char* limit = piece + (end - piece < static_cast<ptrdiff_t>(kpiece) ? end - piece : kpiece);
    const char* start = pathstart(piece, static_cast<size_t>(limit - piece));

    // The names closed by separators within the bytes this path shares
    // with the last one batched are that one's first names.
    size_t same = 0;
    if (b->lastpath != nullptr)
      same = sameprefix(start, b->lastpath, std::min(b->lastbang + size_t{1}, static_cast<size_t>(limit - start)));

    // The first whitespace is nearly always the newline that ends the
    // piece, so one scan finds the piece's end, its whitespace and its
    // names together. They go into the batch, and stay there only if the
    // line is counted.
    uint32_t n = b->first[b->nlines];
    size_t nnames;
    size_t shared;
    ptrdiff_t lastbang;
    const char* stop =
        scannames<Masks>(start, limit, same, &b->sep, b->names + n, b->pos + n, &nnames, &shared, &lastbang);
    if (stop < limit && *stop == '\n') {
      p = stop + 1;
    } else {
      const char* from = stop < limit ? stop : limit;
      const char* nl = static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(limit - from)));
      p = nl != nullptr ? nl + 1 : limit;
    }

    // A piece that is not counted has left its own separators behind, so
    // the next path shares nothing with the last one batched. Such pieces
    // begin with one without whitespace (a tail that is skipped follows
    // one, or starts the block, where nothing is batched yet).
    if (!haswhitespace(stop, limit)) {
      *complete = false;  // no whitespace: an over-long line's head, or a last line
      b->lastpath = nullptr;
      continue;
    }
    if (!*complete) {
      *complete = true;  // the tail of an over-long line goes with it
      continue;
    }

    if (lastbang > 0) {
      b->lastpath = start;
      b->lastbang = static_cast<uint32_t>(lastbang);
    } else {
      b->lastpath = nullptr;
    }
    n += static_cast<uint32_t>(nnames);
    assert(n <= pathbatch::kbatchnames + kmaxnames);
    b->shared[b->nlines] = static_cast<uint32_t>(shared);
    b->first[++b->nlines] = n;
    if ((b->nlines == pathbatch::kbatchlines || n >= pathbatch::kbatchnames) && countbatchinto<Masks>(c, g) < 0)
      return false;
  }
  return countbatchinto<Masks>(c, g) == 0;
}

// The loop for each kind of graph in a function of its own, everything it
// calls in this file built into it, as the wide build below is.
[[gnu::flatten]] bool countnarrowgraph(counter* c, const char* data, size_t len, bool* complete) {
  return countpieces<narrowmasks>(c, c->g, data, len, complete);
}

[[gnu::flatten]] bool countnarrowtally(counter* c, const char* data, size_t len, bool* complete) {
  return countpieces<narrowmasks>(c, c->t, data, len, complete);
}

bool countnarrow(counter* c, const char* data, size_t len, bool* complete) {
  return c->t != nullptr ? countnarrowtally(c, data, len, complete) : countnarrowgraph(c, data, len, complete);
}

#if defined(__x86_64__)
// The same loop built for the wider instructions, with everything it
// calls in this file built into it (flatten) for them as well, so that no
// wide code is reached but through here. A build of its own for each kind
// of graph: in one function, the two loops would share its registers.
[[gnu::target("avx2,bmi,bmi2"), gnu::flatten]] bool countwidegraph(counter* c, const char* data, size_t len,
                                                                  bool* complete) {
  return countpieces<widemasks>(c, c->g, data, len, complete);
}

[[gnu::target("avx2,bmi,bmi2"), gnu::flatten]] bool countwidetally(counter* c, const char* data, size_t len,
                                                                  bool* complete) {
  return countpieces<widemasks>(c, c->t, data, len, complete);
}

bool countwide(counter* c, const char* data, size_t len, bool* complete) {
  return c->t != nullptr ? countwidetally(c, data, len, complete) : countwidegraph(c, data, len, complete);
}
#endif

}  // namespace

bool countblock(counter* c, const char* data, size_t len, bool* complete, std::string* err) {
#if defined(__x86_64__)
  const bool counted = widecpu() ? countwide(c, data, len, complete) : countnarrow(c, data, len, complete);
#else
  const bool counted = countnarrow(c, data, len, complete);
#endif
  return counted || outofmemory(err);
}

bool findcut(const char* data, size_t len, size_t* lineoff, bool* complete, size_t* at) {
  // Pieces never span a newline, and inside a line they fall every kpiece
  // bytes from its start: the last such boundary in the data is the cut.
  const char* nl = static_cast<const char*>(::memrchr(data, '\n', len));
  size_t open = nl != nullptr ? static_cast<size_t>(nl + 1 - data) : 0;  // where the unfinished line's bytes start
  size_t into = nl != nullptr ? 0 : *lineoff;  // how far into that line `open` is
  size_t cut = open + (into + (len - open)) / kpiece * kpiece - into;
  if (cut == 0) return false;
  // The flag there is what the piece before the cut leaves.
  const char* piece;
  if (cut > open) {
    piece = data + cut - kpiece;
  } else {
    // The cut ends a line: its last piece starts a multiple of kpiece
    // bytes into it.
    const char* prev = static_cast<const char*>(::memrchr(data, '\n', static_cast<size_t>(nl - data)));
    ptrdiff_t linestart = prev != nullptr ? prev + 1 - data : -static_cast<ptrdiff_t>(*lineoff);
    piece = data + linestart + (nl - data - linestart) / static_cast<ptrdiff_t>(kpiece) * static_cast<ptrdiff_t>(kpiece);
  }
  const char* limit = data + cut;
  const char* start = pathstart(piece, static_cast<size_t>(limit - piece));
  *complete = haswhitespace(findstop(start, limit), limit);
  *lineoff = cut - open + into;
  *at = cut;
  return true;
}

size_t cutblock(const char* data, size_t len, bool last, size_t* lineoff, bool* complete) {
  size_t at = len;
  if (!last && !findcut(data, len, lineoff, complete, &at)) assert(false);
  return at;
}

}  // namespace wendrel
