// The dump writer's walks of the table, a batch at a time: what the
// writer needs of each site or link, gathered from records all over
// memory into one small array. Gathering is bound by memory and
// formatting is not, so the one can run on a job thread while the other
// formats the batch gathered before.
#ifndef WENDREL_DUMPGATHER_H
#define WENDREL_DUMPGATHER_H

#include <cstddef>
#include <cstdint>

#include "sitegraph.h"

namespace wendrel {

struct gathered {
  const char* name;  // entries: the site's name, `len` bytes
  int64_t value;     // entries: the site's count; links: an index
  int64_t count;     // links: the link's count
  uint32_t len;
  bool source;       // links: `value` is a source's index, opening its run;
                     // otherwise it is a target's, of the run open
};

constexpr size_t kgathered = 4096;

struct gatherbatch {
  graph* g = nullptr;
  bool links = false;           // the link section, else the entries
  int64_t* counter = nullptr;   // entries: the next index to give
  // Where the walk stands: bucket `bucket`, at the site `at` in its chain
  // (nullptr: at its head). gather() begins there and leaves it where the
  // next batch begins; bucket == kbuckets once the table is done.
  int bucket = 0;
  const site* at = nullptr;
  size_t n = 0;
  // Links: a site whose run alone is more than a batch holds, to be
  // written on its own behind the batch's items; nullptr when none.
  const site* hub = nullptr;
  gathered items[kgathered];
};

// Whether a dump can hold `s`: every site but the one with the empty name.
inline bool named(const site* s) { return s->len != 0; }

// Numbers `s` as the next entry of a dump, from *counter, and returns
// true; or, for a site with the empty name, which a dump cannot hold,
// sets its index to -1 and returns false.
inline bool numbersite(site* s, int64_t* counter) {
  if (!named(s)) {
    s->index = -1;
    return false;
  }
  s->index = (*counter)++;
  return true;
}

// Fills `batch` (a gatherbatch*) from where it stands, in table order.
// Entries: each named site's name and count, in order, giving each the
// next index (`index`, and -1 to the sites with the empty name, which the
// dump cannot hold). Links: for each named site with a link to a named
// site, its index as a source, then each such link's target index and
// count in list order; a site's run is never split between batches.
void gather(void* batch);

}  // namespace wendrel

#endif
