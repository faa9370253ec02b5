/*
 * Routes now() through one process-wide function pointer; utctext() formats only the time it is
 * given.
 */
#include "clock.h"

#include <ctime>

namespace wendrel {

namespace {

uint32_t systemclock() { return static_cast<uint32_t>(std::time(nullptr)); }

clockfn current = systemclock;

}  // namespace

uint32_t now() { return current(); }

clockfn setclock(clockfn fn) {
  // The built-in clock is reported as nullptr, which setclock() accepts to restore it.
  clockfn old = current == systemclock ? nullptr : current;
  current = fn != nullptr ? fn : systemclock;
  return old;
}

std::string utctext(int64_t when, const char* format) {
  std::time_t t = static_cast<std::time_t>(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // 63 bytes of text plus the terminating zero.
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace wendrel
