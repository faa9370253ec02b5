// Pages faulted in by a helper thread while their owner fills them.
#include "prefault.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "pages.h"
#include "testutil.h"

namespace wendrel {
namespace {

TEST(Prefault, RangesAreFaultedInPieceByPieceAndNoByteChanges) {
  // The middle size is no multiple of 4096: it ends 57 bytes into its last page.
  const size_t sizes[] = {4096, (size_t{5} << 20) + 12345, size_t{2} << 20};
  std::vector<unsigned char*> blocks;
  prefaultqueue q;
  for (size_t n : sizes) {
    blocks.push_back(static_cast<unsigned char*>(pagealloc(n)));
    ASSERT_NE(blocks.back(), nullptr);
    ASSERT_TRUE(addprefault(&q, blocks.back(), n));
  }
  // The owner writes into the blocks while a second thread faults them in.
  std::thread faulter([&] {
    while (prefaultstep(&q)) {
    }
  });
  // A stride of 4093 puts a write in every full 4096-byte page, at a shifting offset. The values
  // run from 1 to 251, never 0, so a write lost to the faulter would show against the zeroed
  // pages: offset 4093 gets 4093 % 251 + 1 = 78.
  for (size_t b = 0; b < blocks.size(); b++)
    for (size_t i = 0; i < sizes[b]; i += 4093) blocks[b][i] = static_cast<unsigned char>(i % 251 + 1);
  faulter.join();
  while (prefaultstep(&q)) {
  }
  EXPECT_FALSE(prefaultstep(&q));
  for (size_t b = 0; b < blocks.size(); b++) {
    for (size_t i = 0; i < sizes[b]; i++)
      ASSERT_EQ(blocks[b][i], i % 4093 == 0 ? i % 251 + 1 : 0) << b << " " << i;
    if (!ksanitizer_reserves_memory) {
      EXPECT_TRUE(resident(blocks[b], sizes[b])) << b;
    }
    pagefree(blocks[b], sizes[b]);
  }
}

TEST(Prefault, AFullQueueTakesNothingMoreUntilARangeIsDone) {
  prefaultqueue q;
  void* p = pagealloc(4096);
  ASSERT_NE(p, nullptr);
  for (size_t i = 0; i < prefaultqueue::kranges; i++) ASSERT_TRUE(addprefault(&q, p, 4096)) << i;
  EXPECT_FALSE(addprefault(&q, p, 4096));
  // One step finishes a one-page range and frees its slot, so exactly one more fits.
  EXPECT_TRUE(prefaultstep(&q));
  EXPECT_TRUE(addprefault(&q, p, 4096));
  EXPECT_FALSE(addprefault(&q, p, 4096));
  size_t steps = 0;
  while (prefaultstep(&q)) steps++;
  EXPECT_EQ(steps, prefaultqueue::kranges);
  // The page must outlive the queue's ranges, which all point at it until the loop above has
  // drained them.
  pagefree(p, 4096);
}

}  // namespace
}  // namespace wendrel
