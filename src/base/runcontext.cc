/*
 * Swaps process-wide settings one after another, not as one atomic step.
 */
#include "runcontext.h"

#include "arena.h"

namespace wendrel {

runcontext setruncontext(const runcontext& ctx) {
  runcontext old;
  // Each setter returns the value it displaced, kept for restoring.
  old.clock = setclock(ctx.clock);
  old.memlimit = setmemlimit(ctx.memlimit);
  old.sink = setmessagesink(ctx.sink);
  old.flush = setflushahead(ctx.flush);
  old.narrow = setnarrow(ctx.narrow);
  return old;
}

}  // namespace wendrel
