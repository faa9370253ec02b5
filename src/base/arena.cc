#include "arena.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace wendrel {

namespace {

// A standard chunk is one 2 MiB block, aligned so that the system can back
// it with a huge page: the records are read in random order, and a few
// large pages keep address translation from missing on every lookup.
constexpr size_t khuge = 2 * 1024 * 1024;

size_t memlimit = 0;
size_t memcharged = 0;

}  // namespace

struct arena::chunk {
  chunk* next;
  size_t size;
};

namespace {

constexpr size_t kchunk = khuge - sizeof(arena::chunk);  // a standard chunk's body
constexpr size_t ksmallchunk = 256 * 1024 - sizeof(arena::chunk);

void* hugeblock(size_t size) {
  if (size != khuge) return std::malloc(size);
  void* p = std::aligned_alloc(khuge, khuge);
  if (p != nullptr) ::madvise(p, khuge, MADV_HUGEPAGE);
  return p;
}

}  // namespace

void* tablealloc(size_t bytes) {
  if (bytes < khuge || bytes % khuge != 0) return std::calloc(1, bytes);
  void* p = std::aligned_alloc(khuge, bytes);
  if (p == nullptr) return nullptr;
  ::madvise(p, bytes, MADV_HUGEPAGE);
  std::memset(p, 0, bytes);
  return p;
}

bool memcharge(size_t bytes) {
  if (memlimit != 0 && (bytes > memlimit || memcharged > memlimit - bytes))
    return false;
  memcharged += bytes;
  return true;
}

void memrelease(size_t bytes) { memcharged -= bytes < memcharged ? bytes : memcharged; }

size_t setmemlimit(size_t bytes) {
  size_t old = memlimit;
  memlimit = bytes;
  return old;
}

void* arenaalloc(arena* a, size_t size) {
  size = (size + 7) & ~size_t{7};
  if (size > a->left) {
    // Big requests get a chunk of their own so the current chunk's tail
    // is not thrown away for them.
    const size_t standard = a->small ? ksmallchunk : kchunk;
    size_t body = size > standard / 4 ? size : standard;
    size_t total = sizeof(arena::chunk) + body;
    if (a->charged && !memcharge(total)) return nullptr;
    auto* c = static_cast<arena::chunk*>(hugeblock(total));
    if (c == nullptr) {
      if (a->charged) memrelease(total);
      return nullptr;
    }
    c->size = total;
    a->used += total;
    char* mem = reinterpret_cast<char*>(c) + sizeof(arena::chunk);
    if (body != standard && a->head != nullptr) {
      // Keep the current chunk as the one being filled.
      c->next = a->head->next;
      a->head->next = c;
      return mem;
    }
    c->next = a->head;
    a->head = c;
    a->ptr = mem;
    a->left = body;
  }
  void* p = a->ptr;
  a->ptr += size;
  a->left -= size;
  return p;
}

void arenareset(arena* a) {
  for (arena::chunk* c = a->head; c != nullptr;) {
    arena::chunk* next = c->next;
    if (a->charged) memrelease(c->size);
    std::free(c);
    c = next;
  }
  bool charged = a->charged;
  bool small = a->small;
  *a = arena{};
  a->charged = charged;
  a->small = small;
}

}  // namespace wendrel
