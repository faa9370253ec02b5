// Reads Path lines and counts their sites, links and articles into the
// site graph.
#ifndef WENDREL_PATHINPUT_H
#define WENDREL_PATHINPUT_H

#include <cstddef>

#include "instream.h"

namespace wendrel {

// The longest site name taken from a path; a longer one ends its path.
constexpr size_t kmaxname = 127;

// Counts the kept path held in the `len` bytes at `path` (any length, no
// whitespace or NUL among them): every name between '!' separators once as
// a site, and every pair of differing neighbours once as a link. A run of
// '!' is one separator, so an empty name arises only at the path's start;
// a name longer than kmaxname bytes ends the path there with success. The
// article itself is not counted. The same rule readinput() applies to
// every line. Returns 0, or -1 when memory ran out (what was counted
// before stays).
int parsepath(const char* path, size_t len);

// Reads `in` to its end as Path lines, taken in pieces of at most 1023
// bytes exactly as a line reader with a 1024-byte buffer would: a piece
// ends after a newline, when 1023 bytes are read, or at the end of input.
// For every complete line, drops an optional leading "Path: ", keeps what
// stands before the last '!' that precedes the first whitespace, counts
// its names as parsepath() does, and counts one article at the current
// time. Pieces of over-long lines and a last line without whitespace are
// dropped. Returns 0 at the end of input, or -1 when it stopped because
// memory ran out.
int readinput(instream* in);

}  // namespace wendrel

#endif
