// Making a file durable while it is still being written: a thread beside
// the writer flushes what has been written so far each time a few more
// megabytes are out, so that the fsync that must come before the file is
// renamed into place waits only for the last of them. A disk (a virtual
// one above all) takes about as long to flush as the bytes written since
// its last flush; without this, all of that wait would come at the end.
#ifndef WENDREL_SYNCAHEAD_H
#define WENDREL_SYNCAHEAD_H

#include <atomic>
#include <cstdint>

#include "pages.h"

namespace wendrel {

// How the bytes written to `fd` so far are flushed ahead: 0, or -1 with
// errno set. The system's is fdatasync().
using flushfn = int (*)(int fd);

// Seam: flushes ahead go through `fn`; nullptr restores fdatasync().
// Returns the one it replaced (nullptr for the system's). runcontext.h
// sets it together with the other seams.
flushfn setflushahead(flushfn fn);

// Bytes written between two flushes ahead: the fsync at the end waits for
// little more than this many, and for a flush under way. Steps told while
// a flush is under way are all covered by the next one, so a slow disk is
// flushed as often as it can be rather than once a step.
constexpr uint64_t ksyncstep = uint64_t{2} << 20;

struct syncahead {
  int fd = -1;
  flushfn flush = nullptr;
  uint64_t steps = 0;               // whole steps the writer has told of
  std::atomic<uint32_t> posted{0};  // the same, for the thread; kstop ends it
  int err = 0;                      // errno of the first flush that failed
  pagethread thread;
  bool running = false;
  bool refused = false;             // the system gave no thread: none is tried again

  syncahead() = default;
  syncahead(const syncahead&) = delete;
  syncahead& operator=(const syncahead&) = delete;
  ~syncahead();
};

// Flushes of `fd` ahead, from now on, as syncwritten() tells how far the
// writer is. No thread is started before a whole step has been written,
// so a small file costs nothing.
void beginsyncahead(syncahead* s, int fd);

// The writer has written `total` bytes to the file in all.
void syncwritten(syncahead* s, uint64_t total);

// Ends the flushing, once every step told has been flushed (a file of a
// step or more is flushed ahead at least once), and returns 0, or the
// errno of a flush that failed. A failed write-back is told to one flush
// of a file only, so the fsync after this one would not tell it again:
// the caller must take it as that fsync's failure. Safe to call again,
// and on a syncahead never begun.
int endsyncahead(syncahead* s);

}  // namespace wendrel

#endif
