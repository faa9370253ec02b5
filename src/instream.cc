/*
 * Buffers a descriptor's input or a copy of memory; callers consume from pos, and fill() tops up
 * the unread bytes before end.
 */
#include "instream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "message.h"

namespace wendrel {

bool openinstream(instream* in, int fd) {
  *in = instream{};
  in->buf = static_cast<char*>(std::calloc(1, kinbuf + kinslack));
  if (in->buf == nullptr) return false;
  in->fd = fd;
  in->cap = kinbuf;
  return true;
}

bool openmemstream(instream* in, const char* data, size_t len) {
  *in = instream{};
  in->buf = static_cast<char*>(std::calloc(1, len + kinslack));
  if (in->buf == nullptr) return false;
  if (len > 0) std::memcpy(in->buf, data, len);
  in->cap = len;
  in->end = len;
  // Keeps fill() from ever reading a descriptor for this stream.
  in->eof = true;
  return true;
}

void closeinstream(instream* in) {
  std::free(in->buf);
  *in = instream{};
}

size_t fill(instream* in, size_t want) {
  // Otherwise a full buffer would ask read() for 0 bytes and take the 0 returned for end of input.
  if (want > in->cap) want = in->cap;
  while (in->end - in->pos < want && !in->eof) {
    if (in->pos > 0) {
      // Pointers into buf go stale here: with pos 900 and end 1000, 100 bytes move to the front.
      std::memmove(in->buf, in->buf + in->pos, in->end - in->pos);
      in->end -= in->pos;
      in->pos = 0;
    }
    ssize_t r = ::read(in->fd, in->buf + in->end, in->cap - in->end);
    if (r > 0) {
      in->end += static_cast<size_t>(r);
    } else if (r == 0) {
      in->eof = true;
    } else if (errno != EINTR) {
      saysys((std::string(in->ctx) + ": read").c_str(), errno);
      // An error ends the stream too, but bytes already buffered still count.
      in->eof = true;
    }
  }
  return in->end - in->pos;
}

}  // namespace wendrel
