#include "prefault.h"

#include "pages.h"

namespace wendrel {

namespace {

// One huge page: the unit the kernel clears at a time in the arena's
// chunks, and short enough that a job posted meanwhile waits little.
constexpr size_t kpiece = 2 * 1024 * 1024;

}  // namespace

bool addprefault(prefaultqueue* q, void* p, size_t n) {
  const size_t a = q->added.load(std::memory_order_relaxed);
  if (a - q->taken.load(std::memory_order_acquire) == prefaultqueue::kranges) return false;
  q->ranges[a % prefaultqueue::kranges] = prefaultqueue::range{static_cast<char*>(p), n};
  q->added.store(a + 1, std::memory_order_release);
  return true;
}

bool prefaultstep(void* queue) {
  auto* q = static_cast<prefaultqueue*>(queue);
  const size_t t = q->taken.load(std::memory_order_relaxed);
  if (t == q->added.load(std::memory_order_acquire)) return false;
  const prefaultqueue::range r = q->ranges[t % prefaultqueue::kranges];
  const size_t n = r.n - q->done < kpiece ? r.n - q->done : kpiece;
  pagetouch(r.p + q->done, n);
  q->done += n;
  if (q->done < r.n) return true;
  q->done = 0;
  q->taken.store(t + 1, std::memory_order_release);
  return true;
}

}  // namespace wendrel
