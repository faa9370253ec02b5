// The rules of Path lines: how input is taken in pieces, which part of a
// line is the kept path, which names it holds, and where a block of input
// may be cut so that no piece is judged differently. The scanner is a
// template over the way 64 bytes are read (plain SSE2 or AVX2), so that
// the counting loop (pathinput.h) can be built once for each with the
// scanner inside it.
#ifndef WENDREL_PATHSCAN_H
#define WENDREL_PATHSCAN_H

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "instream.h"
#include "sitegraph.h"

namespace wendrel {

// The longest site name taken from a path; a longer one ends its path.
constexpr size_t kmaxname = 127;

// The line buffer the reader imitates holds 1023 bytes and a NUL: a line
// is read in pieces of at most kpiece bytes.
constexpr size_t kpiece = 1023;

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
// path, and of *bangs where it is a '!'; samebytes(r, name, len) is
// samename() for a name of the path and a record's copy of a name. The
// scanner below is a template over them, built once for each.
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
};
#endif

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
inline const char* skiprest(const char* p, const char* e, size_t base, uint64_t bangs, uint64_t stops, uint32_t kept,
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
inline const char* scannames(const char* p, const char* e, size_t same, separators* sep, nameref* names, uint16_t* pos,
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
inline size_t sameprefix(const char* a, const char* b, size_t n) {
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

// path start (behind a leading "Path: ") to its first whitespace or NUL.
// `stop` is what findstop() or scannames() found there.
inline bool haswhitespace(const char* stop, const char* limit) { return stop < limit && *stop != '\0'; }

// Where the path of the piece at `p` (of `n` bytes at most) starts.
inline const char* pathstart(const char* p, size_t n) {
  return n >= 6 && std::memcmp(p, "Path: ", 6) == 0 ? p + 6 : p;
}

// Finds the last place in the `len` bytes at `data` where a piece ends,
// given that `data` starts where one starts, *lineoff bytes into its line.
// Sets *at to it, *lineoff to how far into its line it is (0 at a line's
// end), and *complete to the reader's flag there. False when no piece
// ends in these bytes (fewer than kpiece of them and no newline).
bool findcut(const char* data, size_t len, size_t* lineoff, bool* complete, size_t* at);

// Where a block of the `len` bytes at `data` ends: at the input's end when
// they are its `last` bytes (*complete and *lineoff then stay), otherwise
// at findcut()'s place, which a buffer of at least 2 * kpiece bytes always
// has. Returns the block's length.
size_t cutblock(const char* data, size_t len, bool last, size_t* lineoff, bool* complete);

}  // namespace wendrel

#endif
