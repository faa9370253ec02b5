// The fast path of the dump reader: whole runs of well-formed site entries
// and link records parsed straight from the bytes a stream holds, so that
// their lookups can be batched. It only ever takes a record whose every
// byte, and the byte behind it, lies in the buffer and has the form the
// writer gives it; anything else (a sign without digits, a number too long
// to be sure of, whitespace inside a link record, the end of the buffered
// bytes) stops it before that record, and the exact pattern engine
// (scan.h) takes over from there. A record it takes ends where the
// engine's pattern would have left the stream.
#ifndef WENDREL_DUMPSCAN_H
#define WENDREL_DUMPSCAN_H

#include <cstddef>
#include <cstdint>

#include "instream.h"

namespace wendrel {

// A site entry, "%127s %ld ": the name (in the stream's buffer, holding no
// NUL, at most 127 bytes), its count, and the buffer offset behind the
// whitespace that follows the entry.
struct entryitem {
  const char* name;
  uint32_t len;
  int64_t count;
  size_t end;
};

// Parses up to `max` site entries from in->buf[in->pos, in->end). Returns
// how many; the stream itself is not moved.
size_t scanentries(const instream* in, entryitem* out, size_t max);

// A link record of the 3.1 form: a source (" :%d"), or a link of the
// current source ("!%d,%ld", count 1 when it has none), with the buffer
// offset behind it.
struct linkitem {
  bool source;
  int32_t index;  // the source's, or the target's
  int64_t count;
  size_t end;
};

// Parses up to `max` link records of the 3.1 form from in->buf[in->pos,
// in->end). `*inrun` says whether the next record may be a link (a source
// was read and no byte since ended its run); it is left as it stands
// behind the last record returned, or behind the end of a run that was
// seen to end there. Returns how many.
size_t scanlinks(const instream* in, bool* inrun, linkitem* out, size_t max);

}  // namespace wendrel

#endif
