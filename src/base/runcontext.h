// What a run takes from the world, as one thing a test can replace: the
// wall clock, the cap on the site graph's memory, where messages go, how
// a file being written is flushed to disk ahead of its fsync, and whether
// the CPU's wider instructions are used.
// The programs run in the default context (the system clock, no cap,
// standard error); a test puts its own in force around the code it tests,
// and puts the old one back, whatever the test's outcome.
#ifndef WENDREL_RUNCONTEXT_H
#define WENDREL_RUNCONTEXT_H

#include <cstddef>

#include "clock.h"
#include "cpuwide.h"
#include "message.h"
#include "syncahead.h"

namespace wendrel {

struct runcontext {
  clockfn clock = nullptr;  // what now() returns; nullptr: the system clock
  size_t memlimit = 0;      // see setmemlimit() in arena.h; 0: no cap
  messagesink sink;         // where messages go; fn nullptr: standard error
  flushfn flush = nullptr;  // how a file is flushed ahead; nullptr: fdatasync
  bool narrow = false;      // see setnarrow() in cpuwide.h; false: as the CPU allows
};

// Puts `ctx` in force for the whole process and returns the context it
// replaced. Not while other threads of the process count or speak.
runcontext setruncontext(const runcontext& ctx);

// Puts a context in force while it lives and the one before back when it
// goes, so that no early return or failed assertion can leave it behind.
class scopedcontext {
 public:
  explicit scopedcontext(const runcontext& ctx) : old_(setruncontext(ctx)) {}
  ~scopedcontext() { setruncontext(old_); }
  scopedcontext(const scopedcontext&) = delete;
  scopedcontext& operator=(const scopedcontext&) = delete;

 private:
  runcontext old_;
};

}  // namespace wendrel

#endif
