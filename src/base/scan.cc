#include "scan.h"

#include <cassert>
#include <cstdarg>

namespace wendrel {

namespace {

void skipspace(instream* in) {
  for (;;) {
    while (in->pos < in->end && isspacebyte(static_cast<unsigned char>(in->buf[in->pos]))) in->pos++;
    if (in->pos < in->end || fill(in, 1) == 0) return;
  }
}

bool isdigit(int c) { return c >= '0' && c <= '9'; }

enum class kind { sgn32, sgn64, uns64 };

// A number's input item: an optional sign, then digits, as the C library
// reads it. False when no digit followed (the sign, if any, is consumed);
// otherwise *neg and *mag tell the value, *over whether it passed 64 bits.
bool readnumber(instream* in, bool* neg, uint64_t* mag, bool* over) {
  int c = peekbyte(in);
  *neg = false;
  if (c == '+' || c == '-') {
    *neg = c == '-';
    in->pos++;
    c = peekbyte(in);
  }
  if (!isdigit(c)) return false;
  uint64_t v = 0;
  *over = false;
  for (; isdigit(c); c = peekbyte(in)) {
    in->pos++;
    auto digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) *over = true;
    v = v * 10 + digit;
  }
  *mag = v;
  return true;
}

// Whether the number fits the conversion's type; stores it if so.
bool storenumber(kind k, bool neg, uint64_t mag, va_list* ap) {
  switch (k) {
    case kind::sgn32:
      if (mag > (neg ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1)) return false;
      *va_arg(*ap, int*) = static_cast<int>(neg ? 0 - static_cast<int64_t>(mag) : static_cast<int64_t>(mag));
      return true;
    case kind::sgn64:
      if (mag > (neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return false;
      *va_arg(*ap, int64_t*) = static_cast<int64_t>(neg ? 0 - mag : mag);
      return true;
    case kind::uns64:
      *va_arg(*ap, uint64_t*) = neg ? 0 - mag : mag;
      return true;
  }
  return false;
}

}  // namespace

int scanpattern(instream* in, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int done = 0;
  // The C library's two ways to stop: a mismatch returns what was stored,
  // the end of the input before anything was stored returns -1.
  auto inputfailure = [&] {
    in->cut = done > 0;
    return done == 0 ? -1 : done;
  };
  in->cut = false;
  int result = -2;
  for (const char* f = fmt; *f != '\0' && result == -2;) {
    if (isspacebyte(static_cast<unsigned char>(*f))) {
      skipspace(in);
      f++;
      continue;
    }
    if (*f != '%') {
      int c = peekbyte(in);
      if (c < 0) {
        result = inputfailure();
      } else if (c != static_cast<unsigned char>(*f)) {
        result = done;
      } else {
        in->pos++;
        f++;
      }
      continue;
    }
    f++;
    size_t width = 0;
    for (; isdigit(*f); f++) width = width * 10 + static_cast<size_t>(*f - '0');
    bool islong = *f == 'l';
    if (islong) f++;
    char conv = *f++;
    skipspace(in);
    if (peekbyte(in) < 0) {
      result = inputfailure();
      continue;
    }
    if (conv == 's') {
      assert(width > 0);
      char* out = va_arg(ap, char*);
      size_t n = 0;
      for (int c; n < width && (c = peekbyte(in)) >= 0 && !isspacebyte(c); n++) {
        out[n] = static_cast<char>(c);
        in->pos++;
      }
      out[n] = '\0';
      done++;
      continue;
    }
    assert(conv == 'd' || conv == 'u');
    kind k = conv == 'u' ? kind::uns64 : islong ? kind::sgn64 : kind::sgn32;
    bool neg, over;
    uint64_t mag;
    if (!readnumber(in, &neg, &mag, &over)) {
      // A sign up to the very end may be the front of a number.
      if (peekbyte(in) < 0) in->cut = done > 0;
      result = done;
    } else if (over || !storenumber(k, neg, mag, &ap)) {
      in->overflow = true;
      result = done;
    } else {
      done++;
      // Digits up to the very end may be the front of a longer number.
      if (peekbyte(in) < 0) in->cut = true;
    }
  }
  va_end(ap);
  return result == -2 ? done : result;
}

}  // namespace wendrel
