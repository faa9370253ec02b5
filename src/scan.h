// scanf-style reading on an instream, for the dump reader. Each function
// consumes exactly what the corresponding scanf directive would, and a
// byte that does not fit is left unread for the next one.
#ifndef WENDREL_SCAN_H
#define WENDREL_SCAN_H

#include <cstddef>
#include <cstdint>

#include "instream.h"

namespace wendrel {

// Whitespace as the C locale's isspace() has it.
inline bool isspacebyte(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A space or newline in a pattern: skips any run of whitespace.
void skipspace(instream* in);

// A literal pattern character: consumes the next byte if it is `c`.
bool scanchar(instream* in, char c);

// Each byte of `s` in turn as literal characters; false at the first
// byte that does not match (the bytes before it stay consumed).
bool scanliteral(instream* in, const char* s);

// "%Ns": skips whitespace, then reads up to `width` bytes that are not
// whitespace into `buf` (which must hold width + 1) and terminates it.
// False when no byte could be read. Returns the bytes read in *len.
bool scanword(instream* in, char* buf, size_t width, size_t* len);

enum scanresult { kscanok, kscannone, kscanrange };

// "%ld": skips whitespace, then an optional sign and decimal digits.
// kscannone when no digit follows (nothing but the whitespace is then
// consumed); kscanrange when the value does not fit 64 bits (the digits
// are consumed).
scanresult scansigned(instream* in, int64_t* v);

// "%lu": the same, for an unsigned 64-bit value; a '-' negates modulo 2^64
// as strtoul does.
scanresult scanunsigned(instream* in, uint64_t* v);

}  // namespace wendrel

#endif
