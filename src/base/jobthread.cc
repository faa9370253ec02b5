#include "jobthread.h"


namespace wendrel {

namespace {

// The states: nothing to do, a job posted, the job begun by the thread,
// the job done, and the end.
constexpr uint32_t kidle = 0;
constexpr uint32_t kposted = 1;
constexpr uint32_t krunning = 2;
constexpr uint32_t kdone = 3;
constexpr uint32_t kquit = 4;

// Jobs follow one another in microseconds while a pipeline runs, so a
// waiter looks again for a while before it sleeps in the kernel.
constexpr int kspins = 2000;

uint32_t awaitchange(const std::atomic<uint32_t>& s, uint32_t from, const jobthread* idler = nullptr) {
  for (int i = 0; i < kspins; i++) {
    uint32_t v = s.load(std::memory_order_acquire);
    if (v != from) return v;
    // Work found while idle starts the looking again.
    if (idler != nullptr && idler->idle != nullptr && idler->idle(idler->idlearg)) {
      i = 0;
      continue;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  for (;;) {
    s.wait(from, std::memory_order_acquire);
    uint32_t v = s.load(std::memory_order_acquire);
    if (v != from) return v;
  }
}

void runjobs(jobthread* t) {
  uint32_t v = kidle;
  for (;;) {
    if (v == kquit) return;
    if (v == kposted) {
      // The caller may take a posted job back before it is begun here, and
      // may even have posted another or ended the thread since: a failed
      // exchange leaves in v what the state is now, to be judged afresh.
      if (!t->state.compare_exchange_strong(v, krunning, std::memory_order_acq_rel)) continue;
      t->job(t->arg);
      t->state.store(kdone, std::memory_order_release);
      t->state.notify_one();
      v = kdone;
    }
    v = awaitchange(t->state, v, t);
  }
}

}  // namespace

bool startjobthread(jobthread* t, bool (*idle)(void*), void* idlearg) {
  t->state.store(kidle, std::memory_order_relaxed);
  t->idle = idle;
  t->idlearg = idlearg;
  auto run = [](void* arg) -> void* {
    runjobs(static_cast<jobthread*>(arg));
    return nullptr;
  };
  if (!startpagethread(&t->thread, run, t)) return false;
  t->running = true;
  return true;
}

void postjob(jobthread* t, void (*job)(void*), void* arg) {
  t->job = job;
  t->arg = arg;
  t->state.store(kposted, std::memory_order_release);
  t->state.notify_one();
}

void waitjob(jobthread* t) {
  uint32_t v = kposted;
  // A thread that has not begun the job yet (on a busy machine it may not
  // even be running) is not waited for: the caller does the job itself.
  if (t->state.compare_exchange_strong(v, kidle, std::memory_order_acq_rel)) {
    t->job(t->arg);
    return;
  }
  if (v == krunning) awaitchange(t->state, krunning);
  t->state.store(kidle, std::memory_order_relaxed);
}

void stopjobthread(jobthread* t) {
  if (!t->running) return;
  waitjob(t);
  t->state.store(kquit, std::memory_order_release);
  t->state.notify_one();
  joinpagethread(&t->thread);
  t->running = false;
}

}  // namespace wendrel
