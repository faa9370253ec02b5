#include "syncahead.h"

#include <unistd.h>

#include <cerrno>

namespace wendrel {

namespace {

constexpr uint32_t kstop = 0x80000000u;

flushfn current = nullptr;

int systemflush(int fd) { return ::fdatasync(fd); }

void* flushloop(void* arg) {
  auto* s = static_cast<syncahead*>(arg);
  uint32_t done = 0;
  for (;;) {
    const uint32_t v = s->posted.load(std::memory_order_acquire);
    const uint32_t steps = v & ~kstop;
    // Each flush covers everything written before it, so steps told while
    // one was under way need only one more. A step told before the end is
    // still flushed: the end then waits for no more than the fsync behind
    // it would, and every file of a step or more is flushed ahead at least
    // once.
    if (steps != done) {
      done = steps;
      int r;
      while ((r = s->flush(s->fd)) != 0 && errno == EINTR) {
      }
      if (r != 0 && s->err == 0) s->err = errno;
      continue;
    }
    if ((v & kstop) != 0) return nullptr;
    s->posted.wait(v, std::memory_order_acquire);
  }
}

}  // namespace

flushfn setflushahead(flushfn fn) {
  flushfn old = current;
  current = fn;
  return old;
}

syncahead::~syncahead() { endsyncahead(this); }

void beginsyncahead(syncahead* s, int fd) {
  endsyncahead(s);
  s->fd = fd;
  s->flush = current != nullptr ? current : systemflush;
  s->steps = 0;
  s->posted.store(0, std::memory_order_relaxed);
  s->err = 0;
  s->refused = false;
}

void syncwritten(syncahead* s, uint64_t total) {
  const uint64_t steps = total / ksyncstep;
  if (s->fd < 0 || steps == s->steps || s->refused) return;
  s->steps = steps;
  if (!s->running) {
    // Without a thread the final fsync does it all, as it would anyway.
    if (!startpagethread(&s->thread, flushloop, s)) {
      s->refused = true;
      return;
    }
    s->running = true;
  }
  s->posted.store(static_cast<uint32_t>(steps) & ~kstop, std::memory_order_release);
  s->posted.notify_one();
}

int endsyncahead(syncahead* s) {
  if (s->running) {
    s->posted.fetch_or(kstop, std::memory_order_acq_rel);
    s->posted.notify_one();
    joinpagethread(&s->thread);
    s->running = false;
  }
  s->fd = -1;
  return s->err;
}

}  // namespace wendrel
