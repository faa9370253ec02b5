// Buffered output: everything a run prints goes through one big buffer
// and leaves it in few large writes.
#ifndef WENDREL_OUTBUF_H
#define WENDREL_OUTBUF_H

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "syncahead.h"

namespace wendrel {

struct outbuf {
  int fd = -1;                  // where flushes go, unless sink is set
  std::string* sink = nullptr;  // collects the output instead (tests)
  char* buf = nullptr;
  size_t n = 0;
  size_t cap = 0;
  int err = 0;  // errno of the first failed write; later output is dropped
  uint64_t out = 0;              // bytes written to fd so far
  syncahead* ahead = nullptr;    // told of every write to fd, when set
};

constexpr size_t koutbuf = 256 * 1024;

// Prepares a buffer writing to `fd`, or appending to `*sink` when it is
// given. Returns false when the buffer cannot be had.
bool openoutbuf(outbuf* o, int fd, std::string* sink = nullptr);

// Flushes and frees the buffer; returns flushout()'s result.
int closeoutbuf(outbuf* o);

// Writes everything buffered. Returns 0, or -1 once any write has failed
// (o->err then holds its errno).
int flushout(outbuf* o);

void putslow(outbuf* o, const char* p, size_t len);

// Each put returns the number of characters it wrote, as printf would.
inline size_t put(outbuf* o, const char* p, size_t len) {
  if (len <= o->cap - o->n) {
    for (size_t i = 0; i < len; i++) o->buf[o->n + i] = p[i];
    o->n += len;
  } else {
    putslow(o, p, len);
  }
  return len;
}

inline size_t putch(outbuf* o, char c) {
  if (o->n == o->cap) flushout(o);
  o->buf[o->n++] = c;
  return 1;
}

// For writers that build a record in place: where at least `len` bytes
// (no more than the buffer's capacity) can be written, after a flush if
// the buffer has less room left. Written bytes are kept by advancing
// o->n to their end (keepupto()).
inline char* room(outbuf* o, size_t len) {
  if (o->cap - o->n < len) flushout(o);
  return o->buf + o->n;
}

inline void keepupto(outbuf* o, const char* end) { o->n = static_cast<size_t>(end - o->buf); }

// The most decimal characters a 64-bit number takes: "-9223372036854775808",
// "18446744073709551615".
constexpr size_t klongestnumber = 20;

// The two digits of each number below 100, side by side.
struct digitpairs {
  char d[200];
  constexpr digitpairs() : d() {
    for (int i = 0; i < 100; i++) {
      d[2 * i] = static_cast<char>('0' + i / 10);
      d[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
inline constexpr digitpairs kdigitpairs{};

// The decimal digits of `u`, below 10^9, at `at`; returns their end. The
// length comes from the number's bit width and one compare, and the
// digits are written from the last, four at a time while more than four
// are left: the quotient by 10000 and the two pairs of the remainder are
// three independent multiplies, where pair after pair would wait for
// each division before the next.
inline char* smalldigits(char* at, uint32_t u) {
  // 1233 / 4096 is just above log10(2): `widthdigits` is the length of the
  // smallest number of u's bit width, one less than u's when u reaches
  // the next power of ten. Static, or the table is built on the stack at
  // every call.
  static constexpr uint32_t powers[] = {1,      10,      100,      1000,      10000,
                                        100000, 1000000, 10000000, 100000000, 1000000000};
  const uint32_t widthdigits = static_cast<uint32_t>((32 - std::countl_zero(u | 1)) * 1233) >> 12;
  const uint32_t len = widthdigits + static_cast<uint32_t>((u | 1) >= powers[widthdigits]);  // 0 has a digit too
  char* p = at + len;
  while (u >= 10000) {
    const uint32_t q = u / 10000;
    const uint32_t r = u - q * 10000;
    const uint32_t hi = r / 100;
    p -= 4;
    std::memcpy(p, kdigitpairs.d + 2 * hi, 2);
    std::memcpy(p + 2, kdigitpairs.d + 2 * (r - hi * 100), 2);
    u = q;
  }
  if (u >= 100) {
    const uint32_t q = u / 100;
    p -= 2;
    std::memcpy(p, kdigitpairs.d + 2 * (u - q * 100), 2);
    u = q;
  }
  if (u >= 10) {
    std::memcpy(p - 2, kdigitpairs.d + 2 * u, 2);
  } else {
    p[-1] = static_cast<char>('0' + u);
  }
  return at + len;
}

// The decimal digits of `v` at `at`, which has room for klongestnumber
// bytes; returns their end. Nearly every number a writer puts (indices,
// counts) has fewer than ten digits, and those are written in line
// without the library's loop of divisions; longer ones go to it.
inline char* digits(char* at, int64_t v) {
  if (v <= -1000000000 || v >= 1000000000) return std::to_chars(at, at + klongestnumber, v).ptr;
  if (v < 0) {
    *at++ = '-';
    v = -v;
  }
  return smalldigits(at, static_cast<uint32_t>(v));
}

inline char* digits(char* at, uint64_t v) {
  if (v >= 1000000000) return std::to_chars(at, at + klongestnumber, v).ptr;
  return smalldigits(at, static_cast<uint32_t>(v));
}

size_t putstr(outbuf* o, const char* s);
size_t putint(outbuf* o, int64_t v);
size_t putuint(outbuf* o, uint64_t v);

}  // namespace wendrel

#endif
