#include "pathinput.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "clock.h"
#include "message.h"
#include "sitegraph.h"

namespace wendrel {

namespace {

// The scanner loads 16 bytes at a time and the padded name key 8, both
// possibly past the last byte of the input buffer.
static_assert(kinslack >= 16, "the input buffers' slack must cover a 16-byte load");

// Finds the first whitespace or NUL byte in [p, e) and the offset from p
// of every '!' before it, in order. Returns the stop byte, or e.
const char* scanpath(const char* p, const char* e, uint32_t* bangs, size_t* nbangs) {
  size_t nb = 0;
  const char* q = p;
#if defined(__SSE2__)
  // Sixteen bytes at a time; the buffer's slack makes reading past e safe,
  // and the bytes past e are masked off.
  const __m128i bang = _mm_set1_epi8('!');
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i zero = _mm_setzero_si128();
  const __m128i eight = _mm_set1_epi8(8);
  const __m128i fourteen = _mm_set1_epi8(14);
  for (; q < e; q += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    __m128i ctl = _mm_and_si128(_mm_cmpgt_epi8(v, eight), _mm_cmplt_epi8(v, fourteen));
    __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, zero)), ctl);
    auto stops = static_cast<uint32_t>(_mm_movemask_epi8(stop));
    auto bs = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, bang)));
    if (e - q < 16) {
      uint32_t valid = (uint32_t{1} << (e - q)) - 1;
      stops &= valid;
      bs &= valid;
    }
    if (stops != 0) bs &= (uint32_t{1} << __builtin_ctz(stops)) - 1;
    for (; bs != 0; bs &= bs - 1) bangs[nb++] = static_cast<uint32_t>(q - p + __builtin_ctz(bs));
    if (stops != 0) {
      *nbangs = nb;
      return q + __builtin_ctz(stops);
    }
  }
  *nbangs = nb;
  return e;
#else
  auto isstop = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == '\0'; };
  for (; q < e && !isstop(static_cast<unsigned char>(*q)); q++)
    if (*q == '!') bangs[nb++] = static_cast<uint32_t>(q - p);
  *nbangs = nb;
  return q;
#endif
}

// The one rule for the names of a kept path: a name is what stands
// between separators, a run of '!' is one separator (so an empty name is a
// real site only at the very start of the path), and a name over kmaxname
// bytes ends the path. `bounds` holds the offset from `path` of each
// separator that closes a name, in order; `atstart` says whether `path` is
// the start of the kept path. The names closed by the first `known`
// separators are only counted, into *nknown (the line before had them
// too); the rest go into names[], and their number is returned. Sets
// *ended when an over-long name ended the path. With `padded`, the path
// must have 7 readable bytes behind its end (see namekey).
template <bool padded>
size_t pathnames(const char* path, const uint32_t* bounds, size_t nbounds, size_t known, bool atstart, nameref* names,
                 size_t* nknown, bool* ended) {
  size_t n = 0;
  size_t k = 0;
  size_t from = 0;
  *ended = false;
  for (size_t i = 0; i < nbounds; from = bounds[i++] + 1u) {
    assert(bounds[i] >= from);
    size_t len = bounds[i] - from;
    if (len == 0 && (i > 0 || !atstart)) continue;
    if (len > kmaxname) {
      *ended = true;
      break;
    }
    if (i < known) {
      k++;
      continue;
    }
    names[n++] = nameref{path + from, static_cast<uint32_t>(len), namekey<padded>(path + from, len)};
  }
  *nknown = k;
  return n;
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

// Counts the sites of a path and the links between differing neighbours.
// The first `shared` names are the first of the path counted before, whose
// sites and links sites[] and links[] still hold (links[i] is the link
// into sites[i], nullptr where there is none); the other `n` are looked
// up, and sites[] and links[] are left holding this path's. Returns 0, or
// -1 when memory ran out (what was counted before stays).
int countnames(graph* g, const nameref* names, size_t n, size_t shared, site** sites, link** links) {
  assert(shared + n <= kpiece);
  size_t found = shared + lookupsites(g, names, n, sites + shared);
  for (size_t i = 0; i < shared; i++) {
    // A merged dump may already hold counts at the top of the range.
    addcount(&sites[i]->count, 1);
    if (links[i] != nullptr) addcount(&links[i]->count, 1);
  }
  // links[] takes the links read ahead as guesses first.
  prefetchlinks(*g, sites, shared, found, links);
  for (size_t i = shared; i < found; i++) {
    site* s = sites[i];
    addcount(&s->count, 1);
    link* l = nullptr;
    if (i > 0 && sites[i - 1] != s) {
      l = findlink(g, sites[i - 1], s, links[i]);
      if (l == nullptr) return -1;
      addcount(&l->count, 1);
    }
    links[i] = l;
  }
  return found == shared + n ? 0 : -1;
}

// Whether a piece holds whitespace where the reader looks for it: from its
// path start (behind a leading "Path: ") to its first whitespace or NUL.
// `stop` is what scanpath() found there.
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
  nameref names[kbatchnames + kpiece];
  uint32_t first[kbatchlines + 1];  // line i's own names are first[i]..first[i+1]
  uint32_t shared[kbatchlines];     // how many names before them are line i-1's
  size_t nlines = 0;
  uint32_t bangs[kpiece + 1];
  const char* lastpath = nullptr;   // the kept path of the line batched last
  uint32_t lastbang = 0;            // and the offset of its last separator
  site* sites[kpiece + 1];          // the sites of the path counted last
  link* links[kpiece + 1];          // and the link into each
};

bool opencounter(counter* c, graph* g) {
  *c = counter{};
  c->g = g;
  c->batch = new (std::nothrow) pathbatch;
  if (c->batch == nullptr) return false;
  c->batch->first[0] = 0;
  return true;
}

void closecounter(counter* c) {
  delete c->batch;
  c->batch = nullptr;
}

namespace {

void countarticle(counter* c) {
  addcount(&c->g->narticles, 1);
  c->agesum += static_cast<int32_t>(now() - c->start);
}

// The one failure of counting: a record of the graph could not be had.
bool outofmemory(std::string* err) {
  *err = kmemorywarning;
  return false;
}

// Counts the batched lines in order, each as one article. Returns 0, or
// -1 when memory ran out in a line (that line is not counted).
int countbatch(counter* c) {
  pathbatch* b = c->batch;
  graph* g = c->g;
  prefetchsites(*g, b->names, b->first[b->nlines]);
  for (size_t i = 0; i < b->nlines; i++) {
    if (countnames(g, b->names + b->first[i], b->first[i + 1] - b->first[i], b->shared[i], b->sites, b->links) < 0)
      return -1;
    countarticle(c);
  }
  b->nlines = 0;
  return 0;
}

}  // namespace

bool countblock(counter* c, const char* data, size_t len, bool* complete, std::string* err) {
  pathbatch* b = c->batch;
  uint32_t* bangs = b->bangs;
  b->nlines = 0;
  b->lastpath = nullptr;
  const char* p = data;
  const char* const end = data + len;
  while (p < end) {
    const char* piece = p;
    const char* limit = piece + (end - piece < static_cast<ptrdiff_t>(kpiece) ? end - piece : kpiece);
    const char* start = pathstart(piece, static_cast<size_t>(limit - piece));

    // The first whitespace is nearly always the newline that ends the
    // piece, so one scan finds the piece's end, its whitespace and its
    // names' separators together.
    size_t nbangs;
    const char* stop = scanpath(start, limit, bangs, &nbangs);
    if (stop < limit && *stop == '\n') {
      p = stop + 1;
    } else {
      const char* from = stop < limit ? stop : limit;
      const char* nl = static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(limit - from)));
      p = nl != nullptr ? nl + 1 : limit;
    }

    if (!haswhitespace(stop, limit)) {
      *complete = false;  // no whitespace: an over-long line's head, or a last line
      continue;
    }
    if (!*complete) {
      *complete = true;  // the tail of an over-long line goes with it
      continue;
    }

    // The kept path ends at the last '!' before the whitespace; when that
    // '!' is the path's first byte the path is empty.
    uint32_t n = b->first[b->nlines];
    size_t shared = 0;
    if (nbangs > 0 && bangs[nbangs - 1] > 0) {
      // The names closed by separators within the bytes this path shares
      // with the last one batched are that one's first names.
      size_t known = 0;
      if (b->lastpath != nullptr) {
        size_t same = sameprefix(start, b->lastpath, std::min(bangs[nbangs - 1], b->lastbang) + size_t{1});
        while (known < nbangs && bangs[known] < same) known++;
      }
      bool ended;
      n += static_cast<uint32_t>(pathnames<true>(start, bangs, nbangs, known, true, b->names + n, &shared, &ended));
      b->lastpath = start;
      b->lastbang = bangs[nbangs - 1];
    } else {
      b->lastpath = nullptr;
    }
    assert(n <= pathbatch::kbatchnames + kpiece);
    b->shared[b->nlines] = static_cast<uint32_t>(shared);
    b->first[++b->nlines] = n;
    if ((b->nlines == pathbatch::kbatchlines || n >= pathbatch::kbatchnames) && countbatch(c) < 0) return outofmemory(err);
  }
  return countbatch(c) == 0 || outofmemory(err);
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
  uint32_t bangs[kpiece + 1];
  size_t nbangs;
  *complete = haswhitespace(scanpath(start, limit, bangs, &nbangs), limit);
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
