#include "clock.h"

#include <ctime>

namespace wendrel {

namespace {

uint32_t systemclock() { return static_cast<uint32_t>(std::time(nullptr)); }

clockfn current = systemclock;

}  // namespace

uint32_t now() { return current(); }

void setclock(clockfn fn) { current = fn != nullptr ? fn : systemclock; }

}  // namespace wendrel
