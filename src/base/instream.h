// Buffered input shared by the dump reader and the path reader, so that
// one can go on exactly where the other stopped on the same stream.
#ifndef WENDREL_INSTREAM_H
#define WENDREL_INSTREAM_H

#include <cstddef>

namespace wendrel {

struct instream {
  int fd = -1;           // -1 for a stream over fixed bytes
  char* buf = nullptr;   // bytes [pos, end) are read but not yet consumed
  size_t cap = 0;
  size_t pos = 0;
  size_t end = 0;
  bool eof = false;      // no more bytes will arrive behind end
  bool failed = false;   // the input ended in a read error, not at its end
  const char* ctx = "read";  // names the reader in a read error message
  bool overflow = false;     // a number scanned did not fit its type
  bool cut = false;          // the last pattern ran into the input's end (scan.h)
};

constexpr size_t kinbuf = 256 * 1024;

// Every buffer has this many zero bytes allocated behind its capacity, so
// that word-at-a-time scanners may read a little past the data.
constexpr size_t kinslack = 64;

// Prepares a stream reading the open descriptor `fd` (not closed by
// closeinstream). Returns false when the buffer cannot be had.
bool openinstream(instream* in, int fd);

// A stream that yields a copy of `len` bytes at `data` and then ends.
bool openmemstream(instream* in, const char* data, size_t len);

// Frees the buffer.
void closeinstream(instream* in);

// Reads until at least `want` bytes (at most kinbuf) stand between pos and
// end, or the input ends. May move the buffered bytes, so pointers into
// buf taken before it are stale after it. Returns end - pos. A read error
// writes "<ctx>: read: <strerror>" to standard error once and is then taken
// as the end of the input.
size_t fill(instream* in, size_t want);

// The next byte without consuming it, or -1 at the end of input.
inline int peekbyte(instream* in) {
  if (in->pos == in->end && fill(in, 1) == 0) return -1;
  return static_cast<unsigned char>(in->buf[in->pos]);
}

// Takes up to `want` bytes into `dst`: first those the stream holds, then
// from its descriptor, reading as fill() does (a read error is reported
// once and ends the input). Returns how many; fewer only at the end.
size_t readinto(instream* in, char* dst, size_t want);

// How many bytes are still to come from the stream, those it holds
// included: known for bytes in memory and for a regular file (from its
// size, so a file that grows meanwhile yields more); -1 otherwise.
long long bytesleft(const instream* in);

// Copies the last `n` bytes of the input (fewer when it is shorter, or
// when bytesleft() is unknown: none) into `dst`, without consuming
// anything, and returns how many. For a size estimate only: a regular
// file is read by offset, and what it holds may still change.
size_t inputtail(const instream* in, char* dst, size_t n);

// A place in a stream to come back to, so that what follows can be read a
// second time: possible for bytes in memory and for a regular file.
struct streammark {
  bool possible = false;
  size_t pos = 0;    // bytes in memory: where in the buffer
  long long offset = 0;  // a regular file: where in the file
};
streammark markstream(const instream* in);

// Goes back to the mark; false when the file cannot be positioned.
bool backtomark(instream* in, const streammark& m);

}  // namespace wendrel

#endif
