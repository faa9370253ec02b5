#include "pathinput.h"

#include <cassert>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "clock.h"
#include "sitegraph.h"

namespace wendrel {

namespace {

// The line buffer these pieces imitate holds 1023 bytes and a NUL.
constexpr size_t kpiece = 1023;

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
// the start of the kept path. Fills names[] and returns their number; sets
// *ended when an over-long name ended the path. With `padded`, the path
// must have 7 readable bytes behind its end (see namekey).
template <bool padded>
size_t pathnames(const char* path, const uint32_t* bounds, size_t nbounds, bool atstart, nameref* names,
                 bool* ended) {
  size_t n = 0;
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
    names[n++] = nameref{path + from, static_cast<uint32_t>(len), namekey<padded>(path + from, len)};
  }
  return n;
}

// Counts the sites of a path and the links between differing neighbours;
// *prev is the site before names[0] (nullptr at a path's start) and is
// left at the last site counted. Returns 0, or -1 when memory ran out
// (what was counted before stays).
int countnames(const nameref* names, size_t n, site** prev) {
  site* sites[kpiece + 1];
  size_t found = lookupsites(names, n, sites);
  prefetchlinks(sites, found);
  for (size_t i = 0; i < found; i++) {
    site* s = sites[i];
    // A merged dump may already hold counts at the top of the range.
    addcount(&s->count, 1);
    if (*prev != nullptr && *prev != s) {
      link* l = findlink(*prev, s);
      if (l == nullptr) return -1;
      addcount(&l->count, 1);
    }
    *prev = s;
  }
  return found == n ? 0 : -1;
}

void countarticle() {
  addcount(&narticles, 1);
  totalage += static_cast<int32_t>(now() - starttime);
}

}  // namespace

int parsepath(const char* path, size_t len) {
  // A path of any length, in windows of at most kpiece names that end at a
  // separator, so that every window holds whole names.
  uint32_t bounds[kpiece];
  nameref names[kpiece];
  site* prev = nullptr;
  const char* end = path + len;
  bool atstart = true;
  for (const char* p = path; p < end; atstart = false) {
    size_t nb = 0;
    bool last = false;
    for (const char* q = p; nb < kpiece && !last;) {
      const auto* bang = static_cast<const char*>(std::memchr(q, '!', static_cast<size_t>(end - q)));
      last = bang == nullptr;
      bounds[nb++] = static_cast<uint32_t>((last ? end : bang) - p);
      if (!last) q = bang + 1;
    }
    bool ended;
    size_t n = pathnames<false>(p, bounds, nb, atstart, names, &ended);
    if (countnames(names, n, &prev) < 0) return -1;
    if (ended || last) break;
    p += bounds[nb - 1] + 1;
  }
  return 0;
}

namespace {

// Lines are scanned a batch at a time, and all their names' lookups are
// started before the first is counted: waiting for one cache miss after
// another is what bounds the speed of counting.
constexpr size_t kbatchnames = 4096;
constexpr size_t kbatchlines = 64;

struct batch {
  nameref names[kbatchnames + kpiece];
  uint32_t first[kbatchlines + 1];  // line i's names are first[i]..first[i+1]
  size_t nlines = 0;
};

// Counts the batched lines in order, each as one article. Returns 0, or
// -1 when memory ran out in a line (that line is not counted).
int countbatch(batch* b) {
  prefetchsites(b->names, b->first[b->nlines]);
  for (size_t i = 0; i < b->nlines; i++) {
    site* prev = nullptr;
    if (countnames(b->names + b->first[i], b->first[i + 1] - b->first[i], &prev) < 0) return -1;
    countarticle();
  }
  b->nlines = 0;
  return 0;
}

}  // namespace

int readinput(instream* in) {
  in->ctx = "readinput";
  bool complete = true;
  uint32_t bangs[kpiece + 1];
  static batch b;
  b.nlines = 0;
  b.first[0] = 0;
  for (;;) {
    size_t avail = in->end - in->pos;
    if (avail < kpiece && !in->eof) {
      // Refilling moves the buffered bytes that the batch points into.
      if (countbatch(&b) < 0) return -1;
      avail = fill(in, kpiece);
    }
    if (avail == 0) return countbatch(&b);
    const char* piece = in->buf + in->pos;
    const char* limit = piece + (avail < kpiece ? avail : kpiece);

    const char* start = piece;
    if (limit - piece >= 6 && std::memcmp(piece, "Path: ", 6) == 0) start += 6;

    // The first whitespace is nearly always the newline that ends the
    // piece, so one scan finds the piece's end, its whitespace and its
    // names' separators together.
    size_t nbangs;
    const char* stop = scanpath(start, limit, bangs, &nbangs);
    const char* end;
    if (stop < limit && *stop == '\n') {
      end = stop + 1;
    } else {
      const char* from = stop < limit ? stop : limit;
      const char* nl = static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(limit - from)));
      end = nl != nullptr ? nl + 1 : limit;
    }
    in->pos += static_cast<size_t>(end - piece);

    if (stop == limit || *stop == '\0') {
      complete = false;  // no whitespace: an over-long line's head, or a last line
      continue;
    }
    if (!complete) {
      complete = true;  // the tail of an over-long line goes with it
      continue;
    }

    // The kept path ends at the last '!' before the whitespace; when that
    // '!' is the path's first byte the path is empty.
    uint32_t n = b.first[b.nlines];
    if (nbangs > 0 && bangs[nbangs - 1] > 0) {
      bool ended;
      n += static_cast<uint32_t>(pathnames<true>(start, bangs, nbangs, true, b.names + n, &ended));
    }
    assert(n <= kbatchnames + kpiece);
    b.first[++b.nlines] = n;
    if ((b.nlines == kbatchlines || n >= kbatchnames) && countbatch(&b) < 0) return -1;
  }
}

}  // namespace wendrel
