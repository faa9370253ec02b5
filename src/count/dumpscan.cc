#include "dumpscan.h"

#include <bit>
#include <cstring>

#include "scan.h"

namespace wendrel {

namespace {

bool isdigitbyte(char c) { return c >= '0' && c <= '9'; }

// Reads the digits at *q, at most `most` of them, into *v. False when
// there are none, when there are more (the value may not fit; the pattern
// engine judges it), or when the byte behind them is not buffered, so
// that the number might go on.
[[gnu::always_inline]] inline bool digits(const char** q, const char* e, int most, uint64_t* v) {
  const char* p = *q;
  if constexpr (std::endian::native == std::endian::little) {
    // Nearly every number has fewer than eight digits: those are found
    // and converted eight bytes at a time. t holds each byte less '0'; a
    // byte is a digit when that is below 10, and the borrows of the
    // subtraction only run upwards from a byte that is none, past the
    // first of them, which is all that counts.
    constexpr uint64_t ones = 0x0101010101010101ull;
    uint64_t w;
    std::memcpy(&w, p, 8);  // the buffer has room behind its end for it
    const uint64_t t = w - ones * '0';
    const uint64_t nondigit = (t | (t + ones * 0x76)) & ones * 0x80;
    if (nondigit != 0) {
      const int n = std::countr_zero(nondigit) / 8;
      if (n == 0 || n >= e - p) return false;
      // The digits moved to the top, below them zeros, then summed in
      // pairs, fours and eights.
      uint64_t x = t << (64 - 8 * n);
      x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFull;
      x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFull;
      x = (x * 10000 + (x >> 32)) & 0xFFFFFFFFull;
      *q = p + n;
      *v = x;
      return true;
    }
  }
  uint64_t x = 0;
  int n = 0;
  for (; p < e && isdigitbyte(*p); p++, n++) {
    if (n == most) return false;
    x = x * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (n == 0 || p == e) return false;
  *q = p;
  *v = x;
  return true;
}

const char* skipspaces(const char* p, const char* e) {
  while (p < e && isspacebyte(static_cast<unsigned char>(*p))) p++;
  return p;
}

// Skips, eight at a time, the bytes from `p` on that are all above ' ',
// up to `most`: a name ends at whitespace or a NUL, every one of them a
// byte up to ' ', so what is skipped is name. Returns where the byte loop
// is to go on: at the first byte up to ' ' (which may still be part of
// the name), or within the last eight before `most`. The buffer has room
// behind its end for the loads.
const char* pastnamebytes(const char* p, const char* most) {
  if constexpr (std::endian::native != std::endian::little) return p;
  constexpr uint64_t ones = 0x0101010101010101ull;
  while (most - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // The lowest byte below 0x21 sets its top bit here, and no byte below
    // it sets one: the borrows only run upwards from it.
    uint64_t low = (w - ones * 0x21) & ~w & (ones * 0x80);
    if (low != 0) return p + std::countr_zero(low) / 8;
    p += 8;
  }
  return p;
}

// Up to 18 digits always fit a signed 64-bit count; up to 9 an int index.
constexpr int kcountdigits = 18;
constexpr int kindexdigits = 9;

}  // namespace

size_t scanentries(const instream* in, entryitem* out, size_t max) {
  const char* const base = in->buf;
  const char* const e = in->buf + in->end;
  const char* p = in->buf + in->pos;
  size_t n = 0;
  while (n < max) {
    // "%127s": whitespace, then the name up to whitespace. A NUL would
    // end the name as the reader sees it, so it is left to the engine.
    const char* q = skipspaces(p, e);
    // Only 128 bytes are looked at, so that a long token costs the
    // engine's time and not this scan's as well.
    const char* name = q;
    const char* most = e - q > 128 ? q + 128 : e;
    q = pastnamebytes(q, most);
    while (q < most && !isspacebyte(static_cast<unsigned char>(*q)) && *q != '\0') q++;
    if (q == most || *q == '\0' || q == name) break;
    auto len = static_cast<uint32_t>(q - name);
    // " %ld ": whitespace, an optional sign, digits, then whitespace up to
    // the next byte that is none.
    q = skipspaces(q, e);
    bool neg = false;
    if (q < e && (*q == '-' || *q == '+')) neg = *q++ == '-';
    uint64_t v;
    if (!digits(&q, e, kcountdigits, &v)) break;
    q = skipspaces(q, e);
    if (q == e) break;
    out[n++] = entryitem{name, len, neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v),
                         static_cast<size_t>(q - base)};
    p = q;
  }
  return n;
}

size_t scanlinks(const instream* in, bool* inrun, linkitem* out, size_t max) {
  const char* const base = in->buf;
  const char* const e = in->buf + in->end;
  const char* p = in->buf + in->pos;
  bool run = *inrun;
  size_t n = 0;
  while (n < max) {
    uint64_t v;
    if (!run) {
      // " :%d", the writer's form: the colon, then the digits at once.
      const char* q = skipspaces(p, e);
      if (q == e || *q != ':') break;
      q++;
      if (!digits(&q, e, kindexdigits, &v)) break;
      out[n++] = linkitem{true, static_cast<int32_t>(v), 0, static_cast<size_t>(q - base)};
      p = q;
      run = true;
      continue;
    }
    if (p == e) break;
    // Any byte but '!' ends the run, and is left for the next source.
    if (*p != '!') {
      run = false;
      continue;
    }
    const char* q = p + 1;
    if (!digits(&q, e, kindexdigits, &v)) break;
    int64_t count = 1;
    if (*q == ',') {
      q++;
      bool neg = false;
      if (q < e && (*q == '-' || *q == '+')) neg = *q++ == '-';
      uint64_t c;
      if (!digits(&q, e, kcountdigits, &c)) break;
      count = neg ? -static_cast<int64_t>(c) : static_cast<int64_t>(c);
    }
    out[n++] = linkitem{false, static_cast<int32_t>(v), count, static_cast<size_t>(q - base)};
    p = q;
  }
  *inrun = run;
  return n;
}

}  // namespace wendrel
