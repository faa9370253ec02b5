// Memory straight from the system, and back to it whole: blocks of whole
// pages, mapped when asked for and unmapped when given back, so that what
// a process holds (its address space included, which ulimit -v caps) is
// after the last pagefree() exactly what it was before the first
// pagealloc(). The C library's allocator keeps some of what it is given
// back, and changes how it serves later requests after a large block goes
// back; memory that counting takes and drops comes from here instead.
#ifndef WENDREL_PAGES_H
#define WENDREL_PAGES_H

#include <pthread.h>

#include <cstddef>

namespace wendrel {

// Returns `bytes` zeroed bytes, starting on a multiple of `align` (0 or a
// power of two; not kept under AddressSanitizer, where alignment would
// only serve huge pages); nullptr when the system refuses them.
void* pagealloc(size_t bytes, size_t align = 0);

// Gives back a block from pagealloc() or pagegrow(), with the size it was
// last asked for. Nothing with null.
void pagefree(void* p, size_t bytes);

// Maps every page of the block at `p` (from pagealloc(), `bytes` long)
// writable now, as writing to each would. A page first read maps the
// system's one zero page, and replacing that on the first write must be
// flushed from every CPU the process runs on: an interrupt to each of
// them, for every page of a table that is read before it is written.
// Done here, each page costs one fault on this thread and nothing on the
// others. Changes no byte of the block.
void pagetouch(void* p, size_t bytes);

// Returns a block of `bytes` that begins with the `old` bytes of `p` (a
// block of that size, or null with `old` 0), grown where it stands or
// moved; the rest is zero. On nullptr, `p` is as it was.
void* pagegrow(void* p, size_t old, size_t bytes);

// A thread's stack of `bytes`, its lowest page neither readable nor
// writable, so that a thread running past its stack stops with a fault
// rather than writing over other memory; nullptr when the system refuses.
// stackfree() gives it back, once the thread has been joined.
void* stackalloc(size_t bytes);
void stackfree(void* p, size_t bytes);

// A thread on a stack of `kthreadstack` bytes from stackalloc(), which
// joinpagethread() gives back: the C library would keep the stacks of
// joined threads (8 MiB each by default) for later ones.
constexpr size_t kthreadstack = 1 << 20;
struct pagethread {
  pthread_t id;
  void* stack = nullptr;
};

// Starts run(arg) on a thread of its own; false when the system gives
// none.
bool startpagethread(pagethread* t, void* (*run)(void*), void* arg);

// Waits for the thread to end and gives its stack back.
void joinpagethread(pagethread* t);

// Makes room for at least `n` items in *items, an array of *cap items from
// these pages, growing it by half again (to a page at the least); false,
// with the array as it was, when the memory cannot be had.
template <typename T>
bool pageroom(T** items, size_t* cap, size_t n) {
  if (n <= *cap) return true;
  size_t want = *cap + *cap / 2;
  if (want < n) want = n;
  if (want * sizeof(T) < 4096) want = (4096 + sizeof(T) - 1) / sizeof(T);
  void* p = pagegrow(*items, *cap * sizeof(T), want * sizeof(T));
  if (p == nullptr) return false;
  *items = static_cast<T*>(p);
  *cap = want;
  return true;
}

}  // namespace wendrel

#endif
