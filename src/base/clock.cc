/*
 * now() calls through one function pointer, which setclock() swaps; nullptr stands for the system
 * clock, passed or returned.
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
  clockfn old = current == systemclock ? nullptr : current;
  current = fn != nullptr ? fn : systemclock;
  return old;
}

}  // namespace wendrel
