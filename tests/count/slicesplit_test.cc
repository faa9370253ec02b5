// The split walk: every slice once, in order, whichever thread formatted
// it, and a slice its buffer could not hold formatted straight out.
#include "slicesplit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendrel {
namespace {

struct fake {
  std::string out;               // what reached the output, slice by slice
  std::string buffer[2];         // what each buffer holds
  std::vector<int> failing;      // slices no buffer can hold
  std::vector<int> direct;       // slices formatted straight out
};

bool format(void* arg, int k, int b) {
  auto* f = static_cast<fake*>(arg);
  const std::string text = "[" + std::to_string(k) + "]";
  if (b < 0) {
    f->out += text;
    f->direct.push_back(k);
    return true;
  }
  f->buffer[b] = text;
  for (int n : f->failing)
    if (n == k) return false;
  return true;
}

void copy(void* arg, int b) {
  auto* f = static_cast<fake*>(arg);
  f->out += f->buffer[b];
}

TEST(SliceSplit, EverySliceComesOutOnceInOrderAndOneNoBufferHeldIsFormattedHere) {
  const std::vector<std::vector<int>> cases = {{}, {1}, {5, 7}, {kslices - 1}};
  for (const std::vector<int>& failing : cases) {
    fake f;
    f.failing = failing;
    ASSERT_TRUE(splitslices(slicework{format, copy, &f}));
    std::string want;
    for (int k = 0; k < kslices; k++) want += "[" + std::to_string(k) + "]";
    EXPECT_EQ(f.out, want);
    // The even slices here, and of the odd ones those no buffer held.
    std::vector<int> direct;
    for (int k = 0; k < kslices; k++) {
      bool failed = false;
      for (int n : failing) failed = failed || n == k;
      if (k % 2 == 0 || failed) direct.push_back(k);
    }
    EXPECT_EQ(f.direct, direct);
  }
}

}  // namespace
}  // namespace wendrel
