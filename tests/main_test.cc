// The command line and the run sequence, on the real binary.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main.h"
#include "testutil.h"

namespace wendrel {
namespace {

// Runs the built program with given arguments and standard input, each test in a scratch directory
// of its own, and checks exit status, output streams and the wendrel.dump left behind. That dump
// is the state passed from one run to the next, so the -readdump tests feed in a good, missing or
// broken one and compare the new counts. The last tests take the streams away or make them fail,
// and look at what is still reported and kept.
TEST(CommandLine, UnusableArgumentsPrintTheUsage) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  // A host is required and must not be empty, options are matched by case, and each needs its
  // value. In the last case a later empty -host undoes the good one before it.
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


TEST(ReadDump, MissingDumpIsReportedAndTheRunGoesOn) {
  scratchdir scratch;
  runresult r = runwendrelbin({"-host", "x", "-readdump", "yesterday.dump"}, "x!a!b!u\n", scratch.path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "readdumpfile: fopen: No such file or directory\n");
  // Sites are numbered from 0 in the order listed, here a, b, x, so :0!1 is the link a!b and :2!0
  // is x!a. The last name on the path, u, is no site, and the closing 2 is the number of links.
  EXPECT_EQ(dumpbody(scratch.path + "/wendrel.dump"), "a 1 b 1 x 1 \n!!NLREC\n:0!1:2!0\n!!NLEND 2\n");
  EXPECT_EQ(r.out.substr(0, 19), "ZCZC begin tarnivo ");
}

TEST(ReadDump, NightAfterNightTheCountsAccumulate) {
  scratchdir scratch;
  runresult first = runwendrelbin({"-host", "x"}, "x!a!b!u\nx!a!c!u\n", scratch.path);
  runresult second = runwendrelbin({"-host", "x", "-readdump", "wendrel.dump"}, "x!a!b!u\n", scratch.path);
  EXPECT_EQ(second.err, "");
  // A link seen more than once has its count behind a comma: a!b is 1+1, written 1,2; a!c was seen
  // once and has none; x!a is 2+1, written 0,3.
  EXPECT_EQ(dumpbody(scratch.path + "/wendrel.dump"), "a 3 b 2 c 1 x 3 \n!!NLREC\n:0!1,2!2:3!0,3\n!!NLEND 3\n");
  EXPECT_EQ(second.out.substr(0, 40), "ZCZC begin tarnivo 3.1.1 x 1 3 0.0\n3\ta\nZ");
}

TEST(ReadDump, DumpThenPathLinesOnStandardInput) {
  scratchdir scratch;
  // The dump's header claims 2 sites and 5 articles; the one path line makes that the 3 sites and
  // 6 articles looked for below.
  runresult r = runwendrelbin({"-host", "x", "-readdump", "-"},
                              "!!KORB 3.1.1 100 160 2 5 103\na 3 b 2\n!!NLREC\n:0!1,2\n!!NLEND 1\n\n\n   \nx!a!b!u\n",
                              scratch.path);
  EXPECT_EQ(r.err, "");
  // The blank lines behind the dump are not articles: 5 merged + 1 read.
  std::string d = readfile(scratch.path + "/wendrel.dump");
  EXPECT_EQ(d.substr(0, 17), "!!KORB 3.1.1 100 ");
  EXPECT_NE(d.find(" 3 6 "), std::string::npos) << d;
  EXPECT_EQ(dumpbody(scratch.path + "/wendrel.dump"), "a 4 b 3 x 1 \n!!NLREC\n:0!1,3:2!0\n!!NLEND 2\n");
  EXPECT_EQ(r.out.find("4\ta\nZCZC end tarnivo x\n"), r.out.find('\n') + 1) << r.out;
}

TEST(ReadDump, BrokenDumpOnStandardInputLeavesTheRestAsPathLines) {
  scratchdir scratch;
  runresult r = runwendrelbin({"-host", "x", "-readdump", "-"}, "!!KORB 3.1.1 100 160 2 1 100\nfoo 1 bar\nx!y!z\n",
                              scratch.path);
  EXPECT_EQ(r.err, "read 1 dump file format error #1\n");
  // Entries read before the error stay merged: foo keeps its 1, though bar has no count and the
  // dump is given up there. The path line behind it is counted as usual.
  EXPECT_EQ(dumpbody(scratch.path + "/wendrel.dump"), "x 1 y 1 foo 1 \n!!NLREC\n:0!1\n!!NLEND 1\n");
  // The rejected header's own line end is consumed with it: one article.
  scratchdir fresh;
  // A site count of -1 is refused in the header, so its claim of 2 articles is not added and the
  // report says 1.
  r = runwendrelbin({"-host", "x", "-readdump", "-"}, "!!KORB 3.1.1 100 160 -1 2 103  \n\nx!y!z\n", fresh.path);
  EXPECT_EQ(r.err, "dump file format error #0\n");
  EXPECT_EQ(r.out.substr(0, 35), "ZCZC begin tarnivo 3.1.1 x 1 1 0.0\n");
}

TEST(ReadDump, HugeSiteCountClaimReservesNothing) {
  if (ksanitizer_reserves_memory) GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
  scratchdir scratch;
  writefile(scratch.path + "/claim.dump", "!!KORB 3.1.1 100 160 2000000000 2 103\na 1 b 2 c 3\n");
  // The limit is about 300 MB of address space, which room for two billion sites would exceed even
  // at one byte each. Three entries are read, then the missing fourth is the format error.
  runresult r = runwendrelbin({"-host", "x", "-readdump", "claim.dump"}, "", scratch.path, "", "ulimit -v 300000; exec");
  EXPECT_EQ(r.err, "read 3 dump file format error #1\nreport: no traffic\n");
  EXPECT_EQ(listdir(scratch.path), std::vector<std::string>{"claim.dump"});
}


// Runs `script` with bash in `dir`, $W naming the wendrel binary; returns
// its exit status, and its standard error in *err.
int runbash(const std::string& script, const std::string& dir, std::string* err) {
  // The script is put inside single quotes, so it must not contain one itself.
  std::string cmd = "cd '" + dir + "' && W='" + WENDREL_BIN + "' bash -c '" + script + "' 2> .err";
  int st = std::system(cmd.c_str());
  *err = readfile(dir + "/.err");
  std::remove((dir + "/.err").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

std::string bigreportinput() {
  std::string in;
  for (int i = 0; i < 20000; i++) in += "x!a" + std::to_string(i) + "!b" + std::to_string(i) + "!u\n";
  return in;
}

TEST(StreamFaults, ReaderGoingAwayLosesNothing) {
  scratchdir scratch;
  writefile(scratch.path + "/in", bigreportinput());
  std::string err;
  // The whole dump of a normal run, to compare with.
  ASSERT_EQ(runbash("\"$W\" -host x < in > /dev/null; mv wendrel.dump full.dump", scratch.path, &err), 0);
  std::string full = readfile(scratch.path + "/full.dump");
  struct {
    const char* what;
    // PIPESTATUS[0] is the program's own status; without it the shell would return that of head,
    // and a program killed by the broken pipe would pass as 0.
    const char* script;
  } cases[] = {
      {"broken pipe", "\"$W\" -host x < in | head -c 10 > /dev/null; exit ${PIPESTATUS[0]}"},
      {"standard output closed", "\"$W\" -host x < in >&-"},
      {"standard output full", "\"$W\" -host x < in > /dev/full"},
      {"standard error closed", "\"$W\" -host x < in > /dev/null 2>&-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runbash(c.script, scratch.path, &err), 0) << c.what;
    EXPECT_EQ(err, "") << c.what;
    std::string d = readfile(scratch.path + "/wendrel.dump");
    // Equal but for the time the dump was written.
    EXPECT_EQ(d.substr(d.find('\n')), full.substr(full.find('\n'))) << c.what;
  }
}

TEST(StreamFaults, UnreadableInputIsReportedAndTakenAsEmpty) {
  scratchdir scratch;
  // A directory can be opened as standard input, but the first read on it fails.
  runresult r = runwendrelbin({"-host", "x"}, "", scratch.path, "/");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "readinput: read: Is a directory\nreport: no traffic\n");
  EXPECT_EQ(r.out, "");
  r = runwendrelbin({"-host", "x", "-readdump", "-"}, "", scratch.path, "/");
  EXPECT_EQ(r.err, "readdump: read: Is a directory\ndump file format error #0\nreport: no traffic\n");
  // Without traffic no dump is written, so neither run leaves a file.
  EXPECT_EQ(listdir(scratch.path), std::vector<std::string>{});
}

}  // namespace
}  // namespace wendrel
