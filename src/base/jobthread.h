// A second thread that runs one job at a time beside its caller: the
// caller posts a job, goes on with its own work, and then waits for the
// job to be done, so that two halves of a pipeline overlap. Handing over
// costs a few atomic operations while both sides are busy; a thread idle
// for long sleeps.
#ifndef WENDREL_JOBTHREAD_H
#define WENDREL_JOBTHREAD_H

#include <atomic>
#include <cstdint>

#include "pages.h"

namespace wendrel {

struct jobthread {
  pagethread thread;  // its stack goes back whole when it ends
  std::atomic<uint32_t> state{0};  // see jobthread.cc
  void (*job)(void*) = nullptr;
  void* arg = nullptr;
  bool (*idle)(void*) = nullptr;  // see startjobthread()
  void* idlearg = nullptr;
  bool running = false;
};

// Starts the thread; false when the system gives none (the caller then
// does the jobs itself). With `idle`, the thread calls idle(idlearg)
// whenever it has no job, again and again while it returns true (it did
// something); each call should take a moment at the most, since a job
// posted meanwhile waits for it (or is taken back, see waitjob()).
bool startjobthread(jobthread* t, bool (*idle)(void*) = nullptr, void* idlearg = nullptr);

// Has the thread run job(arg). At most one job is posted at a time: the
// previous one must have been waited for. Everything the caller wrote
// before posting is visible to the job. On a jobthread that was never
// started, the job is done by waitjob().
void postjob(jobthread* t, void (*job)(void*), void* arg);

// Returns once the posted job is done, by the thread or, when the thread
// has not begun it yet, by the caller itself (so that a thread the system
// keeps waiting never holds the caller up); everything the job wrote is
// then visible to the caller. A job run by the caller is run on the
// caller's stack, so a job must not depend on which thread runs it.
void waitjob(jobthread* t);

// Waits for a posted job, if any, and ends the thread. Safe on a thread
// that never started.
void stopjobthread(jobthread* t);

}  // namespace wendrel

#endif
