// The traffic report: two framed sections on standard output.
#ifndef WENDREL_REPORT_H
#define WENDREL_REPORT_H

#include <cstdint>

#include "outbuf.h"

namespace wendrel {

// Writes the report of the whole site graph to `o`. The local site `host`
// (looked up byte for byte, created if it never occurred) is blanked first
// and so left out of every listing; the frame lines print `host` as given.
// The first section ("ZCZC begin tarnivo ...") lists named sites that have
// a link; the second ("ZCZC begin wendrel ...") lists each site above one
// hundredth of the articles with its links above that share. `level`
// widens the listings: at 0 or less the first section keeps only the busy
// sites, at 2 or more the second lists every site and every link above
// 1/5000 of the articles. With no article counted it writes only
// "report: no traffic\n" to standard error and nothing to `o`.
void report(outbuf* o, const char* host, int level);

// The articles' mean age at time `now`, in days, as the report's frame
// lines print it ("%3.1f" of it): now - (starttime + totalage / narticles),
// over 86400. Needs an article counted.
double meanagedays(uint32_t now);

// The same, on standard output.
void report(const char* host, int level);

}  // namespace wendrel

#endif
