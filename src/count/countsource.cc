#include "countsource.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "pages.h"

namespace wendrel {

namespace {

// The bytes before a block's nominal start that its cut is looked for in.
constexpr size_t ktail = 8 * 1024;

// Reads up to `len` bytes at `offset` of `fd` into `dst`; fewer only at
// the file's end. -1 on a read error.
ssize_t preadall(int fd, char* dst, size_t len, off_t offset) {
  size_t got = 0;
  while (got < len) {
    ssize_t r = ::pread(fd, dst + got, len - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// The cut at the start of block k > 0, from the bytes before base + k *
// unit. A read error there only means there is no cut.
cutat findfilecut(const filesource& f, size_t unit, uint64_t k) {
  char tail[ktail + kinslack];
  const size_t window = std::min(ktail, unit);
  const off_t from = f.base + static_cast<off_t>(k * unit - window);
  cutat c;
  c.state = -1;
  if (preadall(f.fd, tail, window, from) != static_cast<ssize_t>(window)) return c;
  std::memset(tail + window, 0, kinslack);
  const char* nl = static_cast<const char*>(::memrchr(tail, '\n', window));
  if (nl == nullptr) return c;
  // findcut() on these bytes alone is right when the cut falls inside the
  // last line they begin, or when the line that ends at the cut begins in
  // them too: what it reads then lies in them, whatever came before.
  size_t open = static_cast<size_t>(nl + 1 - tail);
  if (window - open < kpiece && ::memchr(tail, '\n', static_cast<size_t>(nl - tail)) == nullptr) return c;
  size_t into = 0;
  size_t at;
  bool flag = true;
  if (!findcut(tail, window, &into, &flag, &at)) return c;
  c = cutat{1, from + static_cast<off_t>(at), into, flag};
  return c;
}

// The cut at block k, decided once.
cutat cutof(filesource* f, queue* q, size_t unit, uint64_t k) {
  {
    std::lock_guard<std::mutex> hold(q->m);
    if (f->cuts[k].state != 0) return f->cuts[k];
  }
  cutat c = findfilecut(*f, unit, k);
  std::lock_guard<std::mutex> hold(q->m);
  if (f->cuts[k].state == 0) f->cuts[k] = c;
  return f->cuts[k];
}

// Reads and counts block k of the file, a chunk at a time, cut where
// pieces end as the reader cuts blocks. A read error fails the worker as
// running out of memory does: the input is then counted again on one
// thread, which meets the error where the sequential reader would and says
// so.
void countfileblock(worker* w, filesource* f, queue* q, size_t unit, uint64_t k) {
  off_t at = f->base;
  bool complete = f->complete;
  size_t lineoff = f->lineoff;
  if (k > 0) {
    cutat c = cutof(f, q, unit, k);
    if (c.state < 0) return;  // the block before runs on over this one
    at = c.at;
    complete = c.complete;
    lineoff = c.lineoff;
  }
  off_t to = -1;  // the end of the file
  for (uint64_t j = k + 1; j < f->nblocks && to < 0; j++) {
    cutat c = cutof(f, q, unit, j);
    if (c.state > 0) to = c.at;
  }
  size_t carry = 0;
  for (;;) {
    size_t want = kfilechunk - carry;
    if (to >= 0) want = std::min(want, static_cast<size_t>(to - at));
    ssize_t got = want > 0 ? preadall(f->fd, w->buf + carry, want, at) : 0;
    if (got < 0) {
      w->failed = true;
      return;
    }
    at += got;
    // At the next cut, or at the end of the file (which may have moved
    // since the cuts were found).
    bool last = static_cast<size_t>(got) < want || at == to;
    size_t len = carry + static_cast<size_t>(got);
    if (len > 0) {
      std::memset(w->buf + len, 0, kinslack);
      bool flag = complete;
      size_t cut = cutblock(w->buf, len, last, &lineoff, &flag);
      if (!countblock(&w->c, w->buf, cut, &complete, nullptr)) {
        w->failed = true;
        return;
      }
      carry = len - cut;
      std::memmove(w->buf, w->buf + cut, carry);
    }
    if (last) break;
  }
  if (to < 0) {
    std::lock_guard<std::mutex> hold(q->m);
    f->end = at;
  }
}

// The next block of the file for `w`, or false when there is none or
// counting is over.
bool takefileblock(filesource* f, queue* q, uint64_t* k) {
  std::lock_guard<std::mutex> hold(q->m);
  if (q->stop || f->next == f->nblocks) return false;
  *k = f->next++;
  return true;
}

}  // namespace

void countfile(worker* w, filesource* f, queue* q, size_t unit) {
  uint64_t k;
  while (takefileblock(f, q, &k)) {
    size_t begin = w->log.n;
    countfileblock(w, f, q, unit, k);
    std::lock_guard<std::mutex> hold(q->m);
    finishblock(q, w, k, begin, w->failed);
  }
}

namespace {

// A buffer for the reader: a free one, or a new one while there are fewer
// than two for every worker that may run; -1 when none can be had.
int takebuffer(pool* p) {
  std::unique_lock<std::mutex> hold(p->q.m);
  for (;;) {
    if (p->q.nfree != 0) return p->q.freebuffers[--p->q.nfree];
    if (p->nbuffers < p->maxbuffers) {
      char* b = static_cast<char*>(pagealloc(p->unit + kinslack));
      if (b != nullptr) {
        p->buffers[p->nbuffers] = b;
        return static_cast<int>(p->nbuffers++);
      }
      if (p->nbuffers < 2) return -1;
    }
    p->q.freed.wait(hold);
  }
}

}  // namespace

void readmemory(pool* p, instream* in, bool complete, size_t lineoff) {
  while (in->pos < in->end && !p->stop) {
    const char* data = in->buf + in->pos;
    size_t len = std::min(p->unit, in->end - in->pos);
    bool flag = complete;
    size_t at = cutblock(data, len, len == in->end - in->pos, &lineoff, &flag);
    if (!push(p, block{data, at, complete, p->seq, -1})) {
      p->nobuffer = true;
      break;
    }
    p->seq++;
    complete = flag;
    in->pos += at;
  }
}

void readdescriptor(pool* p, instream* in, bool complete, size_t lineoff) {
  size_t carry = 0;
  int cur = -1;
  while (!p->stop) {
    if (cur < 0 && (cur = takebuffer(p)) < 0) {
      p->nobuffer = true;
      break;
    }
    char* data = p->buffers[static_cast<size_t>(cur)];
    size_t len = carry + readinto(in, data + carry, p->unit - carry);
    if (len == 0) break;
    std::memset(data + len, 0, kinslack);
    bool last = in->eof && in->pos == in->end;
    bool flag = complete;
    size_t at = cutblock(data, len, last, &lineoff, &flag);
    carry = len - at;
    int next = -1;
    if (carry > 0) {
      if ((next = takebuffer(p)) < 0) {
        p->nobuffer = true;
        break;
      }
      std::memcpy(p->buffers[static_cast<size_t>(next)], data + at, carry);
    }
    if (!push(p, block{data, at, complete, p->seq, cur})) {
      p->nobuffer = true;
      std::lock_guard<std::mutex> hold(p->q.m);
      p->q.freebuffers[p->q.nfree++] = cur;
      cur = next;
      break;
    }
    p->seq++;
    complete = flag;
    cur = next;
    if (last) break;
  }
  if (cur >= 0) {
    std::lock_guard<std::mutex> hold(p->q.m);
    p->q.freebuffers[p->q.nfree++] = cur;
  }
}

void readfilehere(pool* p) {
  filesource* f = p->file;
  for (uint64_t k = 0; k < f->nblocks && !p->q.stop; k++) {
    size_t want = (k / p->turn) % p->maxworkers;
    {
      std::lock_guard<std::mutex> hold(p->q.m);
      while (p->nws <= want && spawn(p)) {
      }
      f->next = k + 1;
    }
    worker* w = &p->ws[want % p->nws];
    size_t begin = w->log.n;
    countfileblock(w, f, &p->q, p->unit, k);
    std::lock_guard<std::mutex> hold(p->q.m);
    finishblock(&p->q, w, k, begin, w->failed);
  }
}

bool openfilesource(filesource* f, instream* in, const streammark& back, size_t unit) {
  struct stat st;
  if (in->fd < 0 || !back.possible || ::fstat(in->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  f->fd = in->fd;
  f->base = static_cast<off_t>(back.offset);
  // The size now only spaces the blocks: the last one reads on to the end.
  const off_t size = st.st_size > f->base ? st.st_size : f->base;
  f->nblocks = static_cast<uint64_t>(size - f->base) / unit + 1;
  f->cuts = static_cast<cutat*>(pagealloc(f->nblocks * sizeof(cutat)));
  if (f->cuts == nullptr) return false;
  for (uint64_t k = 0; k < f->nblocks; k++) new (&f->cuts[k]) cutat;
  return true;
}

}  // namespace wendrel
