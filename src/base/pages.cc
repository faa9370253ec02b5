#include "pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define WENDREL_PAGES_FROM_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WENDREL_PAGES_FROM_MALLOC 1
#endif
#endif

namespace wendrel {

namespace {

// getpagesize() rather than sysconf(): the C library keeps sysconf far
// from every other call a run makes, so asking it once maps 64 KiB more of
// the library into the process.
size_t pagesize() {
  static const size_t size = static_cast<size_t>(::getpagesize());
  return size;
}

size_t wholepages(size_t bytes) { return (bytes + pagesize() - 1) & ~(pagesize() - 1); }

void* mapfresh(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p != MAP_FAILED ? p : nullptr;
}

}  // namespace

void* stackalloc(size_t bytes) {
  if (bytes > SIZE_MAX / 2) return nullptr;
  void* p = mapfresh(wholepages(bytes));
  if (p != nullptr && ::mprotect(p, pagesize(), PROT_NONE) != 0) {
    ::munmap(p, wholepages(bytes));
    return nullptr;
  }
  return p;
}

void stackfree(void* p, size_t bytes) {
  if (p != nullptr) ::munmap(p, wholepages(bytes));
}

bool startpagethread(pagethread* t, void* (*run)(void*), void* arg) {
  t->stack = stackalloc(kthreadstack);
  if (t->stack == nullptr) return false;
  pthread_attr_t a;
  int e = ::pthread_attr_init(&a);
  if (e == 0) {
    e = ::pthread_attr_setstack(&a, t->stack, kthreadstack);
    if (e == 0) e = ::pthread_create(&t->id, &a, run, arg);
    ::pthread_attr_destroy(&a);
  }
  if (e == 0) return true;
  stackfree(t->stack, kthreadstack);
  t->stack = nullptr;
  return false;
}

void joinpagethread(pagethread* t) {
  ::pthread_join(t->id, nullptr);
  stackfree(t->stack, kthreadstack);
  t->stack = nullptr;
}

#ifndef WENDREL_PAGES_FROM_MALLOC

void* pagealloc(size_t bytes, size_t align) {
  if (bytes == 0) bytes = 1;
  if (bytes > SIZE_MAX / 2) return nullptr;
  bytes = wholepages(bytes);
  if (align <= pagesize()) return mapfresh(bytes);
  // Map enough to hold an aligned block anywhere, then give back what lies
  // before and behind it.
  auto* p = static_cast<char*>(mapfresh(bytes + align - pagesize()));
  if (p == nullptr) return nullptr;
  char* at = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(p) + align - 1) & ~(align - 1));
  if (at != p) ::munmap(p, static_cast<size_t>(at - p));
  size_t behind = align - pagesize() - static_cast<size_t>(at - p);
  if (behind != 0) ::munmap(at + bytes, behind);
  return at;
}

void pagefree(void* p, size_t bytes) {
  if (p != nullptr) ::munmap(p, wholepages(bytes == 0 ? 1 : bytes));
}

void pagetouch(void* p, size_t bytes) {
  if (p == nullptr || bytes == 0) return;
#ifdef MADV_POPULATE_WRITE
  if (::madvise(p, wholepages(bytes), MADV_POPULATE_WRITE) == 0) return;
#endif
  // A system without it (before Linux 5.14): a write to every page. An
  // atomic add of 0 changes no byte, and faults as the write it is, where
  // a read and then a write would fault twice, the zero page between.
  auto* at = static_cast<char*>(p);
  for (size_t i = 0; i < bytes; i += pagesize()) __atomic_fetch_add(at + i, 0, __ATOMIC_RELAXED);
}

void* pagegrow(void* p, size_t old, size_t bytes) {
  if (p == nullptr) return pagealloc(bytes);
  if (bytes > SIZE_MAX / 2) return nullptr;
  void* q = ::mremap(p, wholepages(old == 0 ? 1 : old), wholepages(bytes), MREMAP_MAYMOVE);
  return q != MAP_FAILED ? q : nullptr;
}

#else

// Under AddressSanitizer the blocks come from its allocator, which finds
// an overrun of one; it reserves far more address space than counting
// takes anyway. Alignment only ever asks for huge pages, which do not
// matter there, and an aligned block would have to be cleared by hand:
// calloc's large blocks are fresh zero pages, and a fuzzer makes a graph,
// with its first 2 MiB chunk, for every input it tries.

void* pagealloc(size_t bytes, size_t) {
  return std::calloc(1, bytes == 0 ? 1 : bytes);
}

void pagefree(void* p, size_t) { std::free(p); }

// The allocator's blocks are its own to map.
void pagetouch(void*, size_t) {}

void* pagegrow(void* p, size_t old, size_t bytes) {
  void* q = std::realloc(p, bytes == 0 ? 1 : bytes);
  if (q != nullptr && bytes > old) std::memset(static_cast<char*>(q) + old, 0, bytes - old);
  return q;
}

#endif

}  // namespace wendrel
