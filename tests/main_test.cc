// The command line and the run sequence, on the real binary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main.h"
#include "testutil.h"

namespace wendrel {
namespace {

TEST(CommandLine, UnusableArgumentsPrintTheUsage) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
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

namespace wendrel {
namespace {

TEST(Run, ReportOfTheSampleMatchesTheGoldenFile) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  runresult r = runwendrelbin({"-host", "news.local.example.net"}, readfile(sourcepath("examples/paths.txt")), dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Every article is counted within the same second or so, so the mean
  // age prints as 0.0 and the whole report is stable.
  EXPECT_EQ(r.out, readfile(sourcepath("tests/golden/paths.report")));
}

TEST(Run, LaterOptionWins) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  runresult r = runwendrelbin({"-host", "a", "-host", "b"}, "b!a!c!u\n", dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "ZCZC begin tarnivo 3.1.1 b 1 1 0.0\n1\ta\nZCZC end tarnivo b\n"
            "ZCZC begin wendrel 3.1.1 b 1 1 0.0\na H 1 Z c U \nZCZC end wendrel b\n");
}

TEST(Run, NoArticleGivesNoReport) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  runresult r = runwendrelbin({"-host", "a"}, "", dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "report: no traffic\n");
}

}  // namespace
}  // namespace wendrel
