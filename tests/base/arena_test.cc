#include "arena.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "pages.h"
#include "testutil.h"

namespace wendrel {
namespace {

TEST(Arena, BlocksAreAlignedDistinctAndSurviveLargeRequests) {
  arena a;
  char* small = static_cast<char*>(arenaalloc(&a, 3));
  char* big = static_cast<char*>(arenaalloc(&a, 4 << 20));
  char* after = static_cast<char*>(arenaalloc(&a, 5));
  ASSERT_NE(small, nullptr);
  ASSERT_NE(big, nullptr);
  ASSERT_NE(after, nullptr);
  for (char* p : {small, big, after}) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  // A large block has a chunk of its own; small ones keep filling the old.
  EXPECT_EQ(after, small + 8);
  std::memset(big, 'x', 4 << 20);
  std::memcpy(small, "ab", 3);
  EXPECT_STREQ(small, "ab");
  arenareset(&a);
  EXPECT_EQ(a.used, 0u);
}

TEST(Arena, EveryBlockHasItsReadableBytesBehindItInItsChunk) {
  // Blocks of every size up to 100 bytes fill a chunk seen from its start
  // (the spare), and a large block has a chunk of its own: each leaves
  // karenaslack bytes of its chunk behind it.
  arena a;
  a.charged = false;
  ASSERT_NE(arenaalloc(&a, 16), nullptr);
  size_t bytes = 0;
  char* chunk = static_cast<char*>(arenaspare(&a, &bytes));
  ASSERT_NE(chunk, nullptr);
  size_t size = 1;
  char* p;
  do {
    p = static_cast<char*>(arenaalloc(&a, size));
    ASSERT_NE(p, nullptr);
  } while (p < chunk || p >= chunk + bytes);
  char* last = p;
  size_t lastsize = size;
  for (;; size = size % 100 + 1) {
    p = static_cast<char*>(arenaalloc(&a, size));
    ASSERT_NE(p, nullptr);
    if (p < chunk || p >= chunk + bytes) break;
    EXPECT_LE(p + size + karenaslack, chunk + bytes);
    last = p;
    lastsize = size;
  }
  // The chunk was filled up to its slack.
  EXPECT_GT(last + lastsize + karenaslack + 100 + 8, chunk + bytes);
  const size_t used = a.used;
  ASSERT_NE(arenaalloc(&a, 3 << 20), nullptr);
  EXPECT_GE(a.used - used, (size_t{3} << 20) + karenaslack);
  arenareset(&a);
}

TEST(Arena, MemoryLimitFailsLikeMalloc) {
  setmemlimit(100 * 1024);
  arena a;
  EXPECT_EQ(arenaalloc(&a, 16), nullptr);  // a chunk is 2 MiB
  setmemlimit(0);
  EXPECT_NE(arenaalloc(&a, 16), nullptr);
  arenareset(&a);
}

// The spare chunk got ahead is the one the arena fills next, and only
// then is it charged: under a memory limit an arena with a spare runs out
// at the very allocation where one without it does.
TEST(Arena, TheSpareIsTheNextChunkAndIsChargedOnlyWhenTaken) {
  arena a;
  a.charged = false;
  char* first = static_cast<char*>(arenaalloc(&a, 16));
  ASSERT_NE(first, nullptr);
  size_t bytes = 0;
  char* spare = static_cast<char*>(arenaspare(&a, &bytes));
  ASSERT_NE(spare, nullptr);
  EXPECT_EQ(bytes, size_t{2} << 20);
  size_t again = 0;
  EXPECT_EQ(arenaspare(&a, &again), nullptr);  // one at a time
  // A large block gets a chunk of its own, never the spare.
  char* big = static_cast<char*>(arenaalloc(&a, 3 << 20));
  ASSERT_NE(big, nullptr);
  EXPECT_FALSE(big >= spare && big < spare + bytes);
  char* p = first;
  while (p >= first && p < first + (2 << 20)) p = static_cast<char*>(arenaalloc(&a, 4000));
  EXPECT_GE(p, spare);
  EXPECT_LT(p + 4000, spare + bytes);
  EXPECT_EQ(a.spare, nullptr);
  arenareset(&a);

  arena small;
  small.small = true;
  EXPECT_EQ(arenaspare(&small, &bytes), nullptr);

  auto fill = [](bool withspare) {
    arena b;
    int n = 0;
    for (;; n++) {
      if (withspare && b.head != nullptr) {
        size_t sz;
        arenaspare(&b, &sz);
      }
      if (arenaalloc(&b, 3000) == nullptr) break;
    }
    arenareset(&b);
    return n;
  };
  setmemlimit(5 << 20);
  const int without = fill(false);
  const int with = fill(true);
  setmemlimit(0);
  EXPECT_GT(without, 1000);
  EXPECT_EQ(with, without);
}

TEST(Arena, PagesAreZeroedAlignedAndKeepWhatTheyHeldWhenTheyGrow) {
  for (size_t align : {size_t{0}, size_t{4096}, size_t{2} << 20}) {
    for (size_t bytes : {size_t{1}, size_t{5000}, size_t{2} << 20, (size_t{2} << 20) + 1}) {
      auto* p = static_cast<unsigned char*>(pagealloc(bytes, align));
      ASSERT_NE(p, nullptr);
      // Under AddressSanitizer the blocks come from its allocator, unaligned.
      if (align != 0 && !ksanitizer_reserves_memory) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << bytes;
      }
      for (size_t i = 0; i < bytes; i += 997) ASSERT_EQ(p[i], 0) << bytes;
      EXPECT_EQ(p[bytes - 1], 0);
      std::memset(p, 'x', bytes);
      pagefree(p, bytes);
    }
  }
  // Growing keeps the bytes and zeroes the rest, from nothing on.
  uint64_t* items = nullptr;
  size_t cap = 0;
  for (uint64_t i = 0; i < 300000; i++) {
    ASSERT_TRUE(pageroom(&items, &cap, i + 1));
    ASSERT_GE(cap, i + 1);
    items[i] = i * 7;
  }
  for (uint64_t i = 0; i < 300000; i++) ASSERT_EQ(items[i], i * 7);
  for (size_t i = 300000; i < cap; i++) ASSERT_EQ(items[i], 0u);
  pagefree(items, cap * sizeof *items);
}

TEST(Arena, TouchedPagesAndTablesAreInMemoryWithTheirBytesUnchanged) {
  const size_t bytes = 9 * 4096 + 100;
  auto* p = static_cast<unsigned char*>(pagealloc(bytes));
  ASSERT_NE(p, nullptr);
  // Some pages written before, the others never touched.
  for (size_t i = 0; i < bytes; i += 3 * 4096 + 1) p[i] = static_cast<unsigned char>(i % 251 + 1);
  pagetouch(p, bytes);
  for (size_t i = 0; i < bytes; i++) ASSERT_EQ(p[i], i % (3 * 4096 + 1) == 0 ? i % 251 + 1 : 0) << i;
  if (!ksanitizer_reserves_memory) {
    EXPECT_TRUE(resident(p, bytes));
  }
  pagefree(p, bytes);
  for (size_t size : {size_t{64} << 10, size_t{4} << 20}) {
    auto* t = static_cast<unsigned char*>(tablealloc(size));
    ASSERT_NE(t, nullptr);
    if (!ksanitizer_reserves_memory) {
      EXPECT_TRUE(resident(t, size)) << size;
    }
    for (size_t i = 0; i < size; i += 4093) ASSERT_EQ(t[i], 0) << i;
    tablefree(t, size);
  }
  pagetouch(nullptr, 0);
}

TEST(Arena, ASmallArenasChunksAreInMemoryOnlyWhereWritten) {
  // Its chunks grow to 2 and 4 MiB, the size of huge pages, which would be
  // in memory whole at the first write.
  if (ksanitizer_reserves_memory) GTEST_SKIP() << "under the sanitizers the pages come from their allocator";
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  arena small;
  small.charged = false;
  small.small = true;
  size_t checked = 0;
  while (small.used < (12u << 20)) {
    const size_t before = small.used;
    ASSERT_NE(arenaalloc(&small, 4000), nullptr);
    if (small.used == before || small.left < (1u << 20)) continue;
    // A chunk just begun: past the page written, nothing is in memory.
    auto tail = (reinterpret_cast<uintptr_t>(small.ptr) + page - 1) & ~(page - 1);
    std::vector<unsigned char> in(small.left / page - 1);
    ASSERT_EQ(::mincore(reinterpret_cast<void*>(tail), in.size() * page, in.data()), 0);
    for (unsigned char c : in) ASSERT_EQ(c & 1, 0) << "chunk of " << small.used - before;
    checked++;
  }
  EXPECT_GE(checked, 3u);
  arenareset(&small);
}

TEST(Arena, ChunksTablesAndStacksGoBackToTheSystemWhole) {
  // The C library's allocator would keep some of this, and hand out later
  // blocks differently; pages go back whole, address space included.
  if (ksanitizer_reserves_memory) GTEST_SKIP() << "under the sanitizers the pages come from their allocator";
  const long before = addressspace();
  ASSERT_GT(before, 0);
  arena a;
  a.charged = false;
  arena small;
  small.charged = false;
  small.small = true;
  for (int i = 0; i < 3000; i++) {
    ASSERT_NE(arenaalloc(&a, 4000), nullptr);
    ASSERT_NE(arenaalloc(&small, 4000), nullptr);
  }
  ASSERT_NE(arenaalloc(&a, 5 << 20), nullptr);
  size_t sparebytes = 0;
  ASSERT_NE(arenaspare(&a, &sparebytes), nullptr);
  void* table = tablealloc(4 << 20);
  void* little = tablealloc(64 << 10);
  void* stack = stackalloc(1 << 20);
  ASSERT_NE(table, nullptr);
  ASSERT_NE(little, nullptr);
  ASSERT_NE(stack, nullptr);
  EXPECT_GT(addressspace(), before + 20 * 1024);
  arenareset(&a);
  arenareset(&small);
  tablefree(table, 4 << 20);
  tablefree(little, 64 << 10);
  stackfree(stack, 1 << 20);
  EXPECT_EQ(addressspace(), before);
}

}  // namespace
}  // namespace wendrel
