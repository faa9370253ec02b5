// scanf-style reading on an instream, for the dump reader: the dump format
// is defined by scanf patterns, and where a pattern stops matters (with
// "-readdump -" the path reader goes on from exactly there).
#ifndef WENDREL_SCAN_H
#define WENDREL_SCAN_H

#include <cstddef>
#include <cstdint>

#include "instream.h"

namespace wendrel {

// Whitespace as the C locale's isspace() has it.
inline bool isspacebyte(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Applies the pattern `fmt` to `in` exactly as the C library's fscanf
// applies it to a stream: consumes the same bytes, stores the same values
// and returns the same count. The directives understood are those of the
// dump format: whitespace (skips any run of whitespace, possibly none), a
// literal byte (must be the next byte; a byte that differs stays unread),
// "%Ns" (char*, at most N bytes that are not whitespace, then a NUL),
// "%d" (int*), "%ld" (int64_t*), "%lu" (uint64_t*). A number is an
// optional sign and decimal digits; a sign is consumed even when no digit
// follows it, and "%lu" takes a '-' as negation modulo 2^64. Returns the
// number of values stored, or -1 when the input ended before the first
// value was stored. A number too large for its type, where the C library's
// result is undefined, is consumed, stops the pattern as a mismatch would,
// and sets in->overflow. Sets in->cut, and clears it otherwise, when the
// input ended right behind a number's digits or its lone sign (after a
// value was stored), or ended before a directive
// other than whitespace after a value was stored: what was read may then
// be the front of something longer that was cut off (":0!1" of ":0!12").
int scanpattern(instream* in, const char* fmt, ...) __attribute__((format(scanf, 2, 3)));

}  // namespace wendrel

#endif
