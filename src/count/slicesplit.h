// A walk of the whole table that writes as it goes, done by two threads:
// the records lie all over memory, and two threads wait for twice as many
// loads at once. The table's slices (kslicebuckets in sitegraph.h) are
// formatted in turn, the even ones by the calling thread straight into
// the output, the odd ones by a job thread into a buffer of their own, one
// slice ahead, which the calling thread then copies out. The output is
// that of one thread walking the table, as long as a slice can be
// formatted without what comes before it, or the copy adds what it lacks
// (such as where its lines break).
#ifndef WENDREL_SLICESPLIT_H
#define WENDREL_SLICESPLIT_H

#include "sitegraph.h"
#include "worksplit.h"

namespace wendrel {

// From this many sites and links, and with a second CPU to run on, a walk
// pays for its thread.
constexpr int64_t ksplitrecords = 1 << 15;

// Whether the walks of `g` go on two threads.
inline bool splitpays(const graph& g) {
  return g.nsites + g.nlinks >= ksplitrecords && currentsplit().workers >= 2;
}

// What a split walk does with each slice, for the caller's two buffers
// (numbered 0 and 1):
//   format(arg, k, b) formats slice k into buffer b, on either thread, and
//     returns whether all of it is there (false when memory ran out);
//     with b = -1 it formats slice k straight into the output, on the
//     calling thread;
//   copy(arg, b) copies buffer b, whole, into the output.
struct slicework {
  bool (*format)(void* arg, int k, int b);
  void (*copy)(void* arg, int b);
  void* arg;
};

// Walks every slice in order as above; a slice whose buffer could not
// hold it is formatted straight into the output instead. Returns false,
// having called nothing, when no job thread can be had.
bool splitslices(const slicework& w);

}  // namespace wendrel

#endif
