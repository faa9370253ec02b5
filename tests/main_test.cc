// The command line and the run sequence, on the real binary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main.h"
#include "testutil.h"

namespace wendrel {
namespace {

TEST(CommandLine, UnusableArgumentsPrintTheUsage) {
  std::string dir = maketempdir();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-x"},
      {"-x", "-host", "a"},
      {"-host", "a", "-x"},
      {"-host", "a", "extra"},
      {"-HOST", "a"},
      {"-host", ""},
      {"-host"},
      {"-host", "a", "-readdump"},
      {"-readdump", "wendrel.dump"},
      {"-host", "a", "-host", ""},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += "[" + a + "]";
    runresult r = runwendrelbin(args, "a!b!c\n", dir);
    EXPECT_EQ(r.status, 0) << joined;
    EXPECT_EQ(r.out, usagetext) << joined;
    EXPECT_EQ(r.err, "") << joined;
  }
  // A usage run reads nothing and writes nothing.
  EXPECT_EQ(listdir(dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace wendrel
