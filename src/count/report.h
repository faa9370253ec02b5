// The traffic report: two framed sections on standard output.
#ifndef WENDREL_REPORT_H
#define WENDREL_REPORT_H

#include <cstdint>
#include <string>

#include "outbuf.h"
#include "sitegraph.h"

namespace wendrel {

// Writes the report of the whole of `g` to `o`, changing nothing in `g`.
// The local site `host` (matched byte for byte) is left out of every
// listing, and so are links to it; the frame lines print `host` as given.
// The first section ("ZCZC begin tarnivo ...") lists named sites that have
// a link; the second ("ZCZC begin wendrel ...") lists each site above one
// hundredth of the articles with its links above that share. `level`
// widens the listings: at 0 or less the first section keeps only the busy
// sites, at 2 or more the second lists every site and every link above
// 1/5000 of the articles. With no article counted it writes only
// "report: no traffic\n" to standard error and nothing to `o`.
void report(outbuf* o, const graph& g, const char* host, int level);

// The mean age of g's articles at time `now`, in days, as the report's
// frame lines print it ("%3.1f" of it): now - (starttime + totalage /
// narticles), over 86400. Needs an article counted.
double meanagedays(const graph& g, uint32_t now);

// The same, on standard output. False, with "report: write: <strerror>"
// (or kmemoryerror) in *err, when the report could not be written.
bool report(const graph& g, const char* host, int level, std::string* err);

}  // namespace wendrel

#endif
