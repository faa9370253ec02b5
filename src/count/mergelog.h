// The bookkeeping of the parallel count's merge: every record a worker's
// graph created, in creation order. The merge (countpool.cc) replays
// creation in the order the sequential reader would have met the records;
// the graph (sitegraph.cc) notes each record as it creates it.
#ifndef WENDREL_MERGELOG_H
#define WENDREL_MERGELOG_H

#include <cstddef>
#include <cstdint>

namespace wendrel {

// An entry is the site's address, or the link's with the low bit set.
struct createlog {
  uintptr_t* items = nullptr;
  size_t n = 0;
  size_t cap = 0;
};

// Appends `rec`; false when memory for it cannot be had.
bool notecreated(createlog* log, uintptr_t rec);

}  // namespace wendrel

#endif
