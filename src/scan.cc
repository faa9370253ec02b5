/*
 * Matches characters, words and numbers by peeking at a byte and advancing the position only once
 * it fits. Both number readers share scanmagnitude, which gathers sign and magnitude apart, and
 * each then applies its own range rule.
 */
#include "scan.h"

namespace wendrel {

void skipspace(instream* in) {
  for (;;) {
    while (in->pos < in->end && isspacebyte(static_cast<unsigned char>(in->buf[in->pos]))) in->pos++;
    // Fresh bytes may be whitespace too, so a successful fill goes round again.
    if (in->pos < in->end || fill(in, 1) == 0) return;
  }
}

bool scanchar(instream* in, char c) {
  if (peekbyte(in) != static_cast<unsigned char>(c)) return false;
  in->pos++;
  return true;
}

bool scanliteral(instream* in, const char* s) {
  for (; *s != '\0'; s++)
    if (!scanchar(in, *s)) return false;
  return true;
}

bool scanword(instream* in, char* buf, size_t width, size_t* len) {
  skipspace(in);
  size_t n = 0;
  for (int c; n < width && (c = peekbyte(in)) >= 0 && !isspacebyte(c); n++) {
    buf[n] = static_cast<char>(c);
    in->pos++;
  }
  buf[n] = '\0';
  *len = n;
  return n > 0;
}

namespace {

// Reads the sign and digits; *neg tells the sign, *mag the magnitude, and
// the result whether it went past 64 bits.
scanresult scanmagnitude(instream* in, bool* neg, uint64_t* mag) {
  skipspace(in);
  int c = peekbyte(in);
  *neg = false;
  if (c == '+' || c == '-') {
    // Peeks past the sign before consuming it, so a sign without a digit stays unread.
    int d = peekbyte2(in);
    if (d < '0' || d > '9') return kscannone;
    *neg = c == '-';
    in->pos++;
  } else if (c < '0' || c > '9') {
    return kscannone;
  }
  uint64_t v = 0;
  bool over = false;
  while ((c = peekbyte(in)) >= '0' && c <= '9') {
    in->pos++;
    auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since v would wrap: at 1844674407370955161 a next digit 5 still
    // fits, 6 does not. The loop goes on to consume the remaining digits.
    if (v > (UINT64_MAX - digit) / 10) over = true;
    v = v * 10 + digit;
  }
  *mag = v;
  return over ? kscanrange : kscanok;
}

}  // namespace

scanresult scansigned(instream* in, int64_t* v) {
  bool neg;
  uint64_t mag;
  scanresult r = scanmagnitude(in, &neg, &mag);
  if (r != kscanok) return r;
  // The negative side reaches one further: -9223372036854775808 passes, +9223372036854775808 is
  // out of range.
  if (mag > (neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return kscanrange;
  *v = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return kscanok;
}

scanresult scanunsigned(instream* in, uint64_t* v) {
  bool neg;
  uint64_t mag;
  scanresult r = scanmagnitude(in, &neg, &mag);
  if (r != kscanok) return r;
  *v = neg ? 0 - mag : mag;
  return kscanok;
}

}  // namespace wendrel
