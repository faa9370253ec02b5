#include "instream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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
  in->eof = true;
  return true;
}

void closeinstream(instream* in) {
  std::free(in->buf);
  *in = instream{};
}

namespace {

// One read(2) from the stream's descriptor into `dst`: the bytes read, or
// 0 once the input has ended. A read error is reported once and taken as
// the end of the input.
size_t readonce(instream* in, char* dst, size_t n) {
  for (;;) {
    ssize_t r = ::read(in->fd, dst, n);
    if (r > 0) return static_cast<size_t>(r);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      saysys((std::string(in->ctx) + ": read").c_str(), errno);
      in->failed = true;
    }
    in->eof = true;
    return 0;
  }
}

}  // namespace

size_t fill(instream* in, size_t want) {
  if (want > in->cap) want = in->cap;
  while (in->end - in->pos < want && !in->eof) {
    if (in->pos > 0) {
      std::memmove(in->buf, in->buf + in->pos, in->end - in->pos);
      in->end -= in->pos;
      in->pos = 0;
    }
    in->end += readonce(in, in->buf + in->end, in->cap - in->end);
  }
  return in->end - in->pos;
}

size_t readinto(instream* in, char* dst, size_t want) {
  size_t got = std::min(want, in->end - in->pos);
  std::memcpy(dst, in->buf + in->pos, got);
  in->pos += got;
  while (got < want && !in->eof) got += readonce(in, dst + got, want - got);
  return got;
}

namespace {

// A regular file's size and the offset its reads have reached; false for
// anything else.
bool fileplace(const instream* in, long long* size, long long* at) {
  struct stat st;
  if (in->fd < 0 || ::fstat(in->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  off_t off = ::lseek(in->fd, 0, SEEK_CUR);
  if (off < 0) return false;
  *size = st.st_size;
  *at = off;
  return true;
}

}  // namespace

long long bytesleft(const instream* in) {
  const auto held = static_cast<long long>(in->end - in->pos);
  if (in->fd < 0 || in->eof) return held;
  long long size, at;
  if (!fileplace(in, &size, &at)) return -1;
  return held + (size > at ? size - at : 0);
}

size_t inputtail(const instream* in, char* dst, size_t n) {
  // The part still in the file, then, when that is shorter than n, the
  // end of what the buffer holds in front of it.
  size_t infile = 0;
  long long size = 0, at = 0;
  if (in->fd >= 0 && !in->eof) {
    if (!fileplace(in, &size, &at)) return 0;
    infile = static_cast<size_t>(std::min<long long>(static_cast<long long>(n), size > at ? size - at : 0));
  }
  const size_t held = std::min(n - infile, in->end - in->pos);
  std::memcpy(dst, in->buf + in->end - held, held);
  if (infile == 0) return held;
  ssize_t r = ::pread(in->fd, dst + held, infile, static_cast<off_t>(size - static_cast<long long>(infile)));
  return r == static_cast<ssize_t>(infile) ? held + infile : 0;
}

streammark markstream(const instream* in) {
  streammark m;
  if (in->fd < 0) {
    m.possible = true;
    m.pos = in->pos;
    return m;
  }
  struct stat st;
  off_t at = ::lseek(in->fd, 0, SEEK_CUR);
  if (::fstat(in->fd, &st) == 0 && S_ISREG(st.st_mode) && at >= 0) {
    m.possible = true;
    m.offset = at - static_cast<off_t>(in->end - in->pos);
  }
  return m;
}

bool backtomark(instream* in, const streammark& m) {
  if (in->fd < 0) {
    in->pos = m.pos;
    return true;
  }
  if (::lseek(in->fd, static_cast<off_t>(m.offset), SEEK_SET) != static_cast<off_t>(m.offset)) return false;
  in->pos = in->end = 0;
  in->eof = false;
  return true;
}

}  // namespace wendrel
