#include "arena.h"

#include <sys/mman.h>

#include "pages.h"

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
constexpr size_t ksmall = 256 * 1024;
constexpr size_t ksmallmost = 4 * 1024 * 1024;

// The body of the arena's next standard chunk. A small arena's chunks grow
// with it, from 256 KiB to 4 MiB, each about as large as all before it:
// one that holds little costs little address space, and one that grows
// asks the system for memory seldom (each time takes the lock on the
// process's address space, and stalls every thread of the process that is
// touching new memory meanwhile). They are plain pages, in memory only once
// written, so the unused tail of the last costs none.
size_t nextchunkbody(const arena& a) {
  if (!a.small) return kchunk;
  size_t total = a.used & ~(ksmall - 1);
  if (total < ksmall) total = ksmall;
  if (total > ksmallmost) total = ksmallmost;
  return total - sizeof(arena::chunk);
}

// Chunks and tables come straight from the system and go back to it
// whole (pages.h): a graph that is dropped leaves nothing behind, so what
// is counted after it finds all the room it had before.
void* hugeblock(size_t size) {
  if (size % khuge != 0) return pagealloc(size);
  void* p = pagealloc(size, khuge);
  if (p != nullptr) ::madvise(p, size, MADV_HUGEPAGE);
  return p;
}

}  // namespace

// A table is read in random order before most of its slots are written:
// its pages are mapped writable at once (pagetouch() says why), which on
// many CPUs saves an interrupt to every other one for each of its pages.
void* tablealloc(size_t bytes) {
  void* p = hugeblock(bytes);
  pagetouch(p, bytes);
  return p;
}

void tablefree(void* p, size_t bytes) { pagefree(p, bytes); }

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

void* arenaallocchunk(arena* a, size_t size) {
  // Big requests get a chunk of their own so the current chunk's tail
  // is not thrown away for them.
  const size_t standard = nextchunkbody(*a);
  size_t body = size > standard / 4 ? size + karenaslack : standard;
  size_t total = sizeof(arena::chunk) + body;
  if (a->charged && !memcharge(total)) return nullptr;
  arena::chunk* c = nullptr;
  if (body == standard && a->spare != nullptr) {
    c = a->spare;
    a->spare = nullptr;
  } else {
    // A small arena's chunks are plain pages whatever their size: one of
    // exactly 2 or 4 MiB would otherwise be a huge page, all of it in
    // memory at the first write.
    c = static_cast<arena::chunk*>(a->small ? pagealloc(total) : hugeblock(total));
  }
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
  a->left = body - karenaslack;
  void* p = a->ptr;
  a->ptr += size;
  a->left -= size;
  return p;
}

void* arenaspare(arena* a, size_t* bytes) {
  if (a->spare != nullptr || a->small) return nullptr;
  const size_t total = sizeof(arena::chunk) + kchunk;
  a->spare = static_cast<arena::chunk*>(hugeblock(total));
  *bytes = total;
  return a->spare;
}

void arenareset(arena* a) {
  if (a->spare != nullptr) pagefree(a->spare, sizeof(arena::chunk) + kchunk);
  for (arena::chunk* c = a->head; c != nullptr;) {
    arena::chunk* next = c->next;
    if (a->charged) memrelease(c->size);
    pagefree(c, c->size);
    c = next;
  }
  bool charged = a->charged;
  bool small = a->small;
  *a = arena{};
  a->charged = charged;
  a->small = small;
}

}  // namespace wendrel
