#include "pathscan.h"

#include <cassert>
#include <cstring>

namespace wendrel {

namespace {

// Finds the first byte in [p, e) that ends the path, or e. The buffer's
// slack makes reading past e safe; the bytes past e are masked off.
const char* findstop(const char* p, const char* e) {
  for (const char* q = p; q < e; q += 64) {
    uint64_t stops, bangs;
    narrowmasks::get(q, e - q, &stops, &bangs);
    if (stops != 0) return q + lowbit(stops);
  }
  return e;
}

}  // namespace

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
  *complete = haswhitespace(findstop(start, limit), limit);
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
