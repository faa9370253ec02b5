#include "message.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace wendrel {

namespace {

std::mutex lock;
messagesink current;

// The default sink: standard error.
void writemessage(const char* text, size_t len) {
  // One write per message: lines of runs that share a log stay whole.
  while (len > 0) {
    ssize_t w = ::write(STDERR_FILENO, text, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    len -= static_cast<size_t>(w);
  }
}

void deliver(const char* text, size_t len) {
  std::lock_guard<std::mutex> hold(lock);
  if (current.fn != nullptr) {
    current.fn(current.ctx, text, len);
    return;
  }
  writemessage(text, len);
}

}  // namespace

void say(const char* fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    deliver(small, static_cast<size_t>(n));
    return;
  }
  // File names may be long; such a message is rare enough to allocate.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  deliver(big.data(), static_cast<size_t>(n));
}

void saysys(const char* context, int err) { say("%s: %s\n", context, std::strerror(err)); }

void warnoutofmemory() { say("%s\n", kmemorywarning); }

void erroutofmemory() { say("%s\n", kmemoryerror); }

messagesink setmessagesink(messagesink sink) {
  std::lock_guard<std::mutex> hold(lock);
  messagesink old = current;
  current = sink;
  return old;
}

}  // namespace wendrel
