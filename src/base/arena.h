// Bump allocator for records that live until the process ends.
#ifndef WENDREL_ARENA_H
#define WENDREL_ARENA_H

#include <cstddef>

namespace wendrel {

// Hands out 8-byte aligned blocks carved from large chunks. Nothing is
// freed one by one; arenareset() gives every chunk back at once, to the
// system (pages.h).
struct arena {
  struct chunk;
  chunk* head = nullptr;  // newest chunk; older ones hang off it
  char* ptr = nullptr;    // next free byte in the newest chunk
  size_t left = 0;        // free bytes behind ptr
  size_t used = 0;        // bytes obtained from the system so far
  bool charged = true;    // counted against the memory limit (see below)
  bool small = false;     // chunks of plain memory from 256 KiB up to 4 MiB
                          // instead of huge pages: for arenas that hold little
  chunk* spare = nullptr; // the next chunk, got ahead (arenaspare())
};

// The bytes behind every block of an arena that may be read, never
// written: a name copied into one can be compared a vector at a time.
constexpr size_t karenaslack = 32;

// arenaalloc() when the newest chunk has no room left for `size` bytes, a
// multiple of 8: takes a chunk from the system for them.
void* arenaallocchunk(arena* a, size_t size);

// Returns `size` bytes (8-byte aligned), with karenaslack readable bytes
// behind them, or nullptr when the system has no memory left or, for a
// charged arena, `size` would take the process past the memory limit.
// Inline, as a dump's reader makes records by the million.
inline void* arenaalloc(arena* a, size_t size) {
  size = (size + 7) & ~size_t{7};
  if (size > a->left) [[unlikely]] return arenaallocchunk(a, size);
  void* p = a->ptr;
  a->ptr += size;
  a->left -= size;
  return p;
}

// Gets the arena's next standard chunk from the system now, so that
// another thread can fault its pages in (prefault.h) before the arena
// fills it, and sets *bytes to its size. Returns nullptr when the arena
// has a spare chunk already, is a small one, or the system refuses. The
// spare is charged against the memory limit only when arenaalloc() takes
// it, where a chunk got then would have been: under that limit a spare
// never makes an allocation fail that would have succeeded. It does take
// its address space from the system at once.
void* arenaspare(arena* a, size_t* bytes);

// Releases every chunk; the arena is empty and usable again.
void arenareset(arena* a);

// Returns `bytes` zeroed bytes for a table read in random order, backed
// by huge pages when it is large enough to fill them, every page mapped
// at once (pagetouch()); nullptr when the system has no memory left.
// Released with tablefree(), given the same size, straight back to the
// system. Not charged.
void* tablealloc(size_t bytes);
void tablefree(void* p, size_t bytes);

// Seam: caps the bytes that the charged arenas and lookup indexes (those
// of a program's site graph) may take from the system together (0 means
// no cap). Going past it acts exactly like malloc returning nullptr. Only
// the thread that owns the program's graph charges. Returns the cap it
// replaced; runcontext.h sets it together with the other seams.
size_t setmemlimit(size_t bytes);

// Asks to take `bytes` more from the system under the cap; true if allowed,
// and the bytes are then counted against it. memrelease() gives them back.
bool memcharge(size_t bytes);
void memrelease(size_t bytes);

}  // namespace wendrel

#endif
