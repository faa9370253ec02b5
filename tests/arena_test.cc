#include "arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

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

TEST(Arena, MemoryLimitFailsLikeMalloc) {
  setmemlimit(100 * 1024);
  arena a;
  EXPECT_EQ(arenaalloc(&a, 16), nullptr);  // a chunk is 2 MiB
  setmemlimit(0);
  EXPECT_NE(arenaalloc(&a, 16), nullptr);
  arenareset(&a);
}

}  // namespace
}  // namespace wendrel
