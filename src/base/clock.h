// The wall clock, read through one replaceable function, and times
// written in UTC.
#ifndef WENDREL_CLOCK_H
#define WENDREL_CLOCK_H

#include <cstdint>
#include <string>

namespace wendrel {

// Seconds since 1970-01-01 00:00 UTC, held in 32 bits as the dump and the
// time totals keep them.
uint32_t now();

// Seam: makes now() return what `fn` returns; nullptr restores the system
// clock. Returns the clock it replaced (nullptr for the system clock).
// runcontext.h sets it together with the other seams.
using clockfn = uint32_t (*)();
clockfn setclock(clockfn fn);

// The time `when` (seconds since 1970-01-01 00:00 UTC) in UTC as
// strftime() writes `format`, which makes at most 63 bytes.
std::string utctext(int64_t when, const char* format);

}  // namespace wendrel

#endif
