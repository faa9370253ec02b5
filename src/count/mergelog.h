// The bookkeeping of the parallel count's merge: every record a worker's
// tally created, in creation order. The merge (workqueue.cc) replays
// creation in the order the sequential reader would have met the records;
// the tally (tally.cc) notes each record as it creates it.
#ifndef WENDREL_MERGELOG_H
#define WENDREL_MERGELOG_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace wendrel {

// The log is kept in chunks that never move, so that the merge may read
// the entries a worker has handed over while that worker goes on adding
// more behind them. They come straight from the system and go back to it
// whole (pages.h): a count dropped leaves nothing of them behind.
constexpr size_t klogchunk = 8190;
struct logchunk {
  logchunk* next;
  uintptr_t items[klogchunk];
};

// An entry is a site's record reference shifted left by one, or a link's
// number shifted left by one with the low bit set.
struct createlog {
  logchunk* head = nullptr;
  logchunk* tail = nullptr;
  size_t n = 0;  // entries in all
  // A chunk the reader has passed, handed back to the writer for its next
  // one: asking the system for memory, and giving it back, stalls every
  // thread that touches new memory meanwhile.
  std::atomic<logchunk*> spare{nullptr};
};

// Appends `rec`; false when memory for it cannot be had.
bool notecreated(createlog* log, uintptr_t rec);

// Gives every chunk back; the log is empty.
void droplog(createlog* log);

// Reads a log front to back, one entry after another, and gives back
// each chunk it has passed: the entries are needed once. It follows a
// chunk's `next` only for an entry behind that chunk, so that it never
// reads what the writer may be writing, and never gives back the chunk the
// writer adds to.
struct logreader {
  createlog* log = nullptr;
  logchunk* chunk = nullptr;
  size_t base = 0;  // the number of the first entry of `chunk`

  // The `i`th entry; i may only grow from one call to the next.
  uintptr_t at(size_t i);
  // The `i`th entry when it lies in the chunk of the last one read, else
  // 0: for loading records ahead.
  uintptr_t peek(size_t i) const { return i >= base && i < base + klogchunk ? chunk->items[i - base] : 0; }
};

}  // namespace wendrel

#endif
