#include "outbuf.h"

#include <cerrno>
#include <charconv>
#include <new>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace wendrel {

bool openoutbuf(outbuf* o, int fd, std::string* sink) {
  *o = outbuf{};
  o->buf = static_cast<char*>(std::malloc(koutbuf));
  if (o->buf == nullptr) return false;
  o->fd = fd;
  o->sink = sink;
  o->cap = koutbuf;
  return true;
}

int closeoutbuf(outbuf* o) {
  int r = flushout(o);
  std::free(o->buf);
  o->buf = nullptr;
  o->cap = o->n = 0;
  return r;
}

int flushout(outbuf* o) {
  const char* p = o->buf;
  size_t left = o->n;
  o->n = 0;
  if (o->err != 0) return -1;
  if (o->sink != nullptr) {
    // Out of memory is a write error like any other: what was written so
    // far stays, and the caller sees the failure at the close.
    try {
      o->sink->append(p, left);
    } catch (const std::bad_alloc&) {
      o->err = ENOMEM;
      return -1;
    }
    return 0;
  }
  while (left > 0) {
    ssize_t w = ::write(o->fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      o->err = errno;
      return -1;
    }
    p += w;
    left -= static_cast<size_t>(w);
    o->out += static_cast<uint64_t>(w);
  }
  if (o->ahead != nullptr) syncwritten(o->ahead, o->out);
  return 0;
}

void putslow(outbuf* o, const char* p, size_t len) {
  while (len > 0) {
    if (o->n == o->cap) flushout(o);
    size_t k = o->cap - o->n < len ? o->cap - o->n : len;
    std::memcpy(o->buf + o->n, p, k);
    o->n += k;
    p += k;
    len -= k;
  }
}

size_t putstr(outbuf* o, const char* s) { return put(o, s, std::strlen(s)); }

namespace {

// The digits go straight into the buffer when the longest number fits
// there, and through a copy only near its end.
template <typename Int>
size_t putnumber(outbuf* o, Int v) {
  constexpr size_t longest = klongestnumber;
  if (o->cap - o->n >= longest) {
    char* at = o->buf + o->n;
    const auto len = static_cast<size_t>(digits(at, v) - at);
    o->n += len;
    return len;
  }
  char tmp[longest];
  return put(o, tmp, static_cast<size_t>(digits(tmp, v) - tmp));
}

}  // namespace

size_t putuint(outbuf* o, uint64_t v) { return putnumber(o, v); }

size_t putint(outbuf* o, int64_t v) { return putnumber(o, v); }

}  // namespace wendrel
