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

// Runs the real binary on small path inputs and checks what its caller can see: the exit status,
// both output streams and the files left in the working directory. The tests work in scratch
// directories, so the wendrel.dump of one run can be fed to a later run only where a test means it
// to. Expected counts are small enough to work out by hand from the path lines and the merged
// dump. Text that depends on the clock is kept out of the comparisons: dumpbody leaves out the
// dump's header line, and report prefixes stop before a mean age that can vary.
TEST(CommandLine, UnusableArgumentsSayWhatIsWrongAndPrintTheUsage) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  // The first bad argument from the left decides the message, and a missing -host is reported only
  // when nothing else is wrong. Abbreviations and other letter case are unknown options. After
  // "--" even "-host" is a plain argument. An empty site name is refused even when an earlier
  // -host was good, and messages name the option with one dash however it was typed.
  const struct {
    std::vector<std::string> args;
    std::string why;  // the line before the usage text
  } cases[] = {
      {{}, "wendrel: option '-host' is required\n"},
      {{"-x"}, "wendrel: unknown option '-x'\n"},
      {{"-x", "-host", "a"}, "wendrel: unknown option '-x'\n"},
      {{"-host", "a", "-x"}, "wendrel: unknown option '-x'\n"},
      {{"-hots", "x"}, "wendrel: unknown option '-hots'\n"},
      {{"-hos", "x"}, "wendrel: unknown option '-hos'\n"},
      {{"-HOST", "a"}, "wendrel: unknown option '-HOST'\n"},
      {{"-host", "a", "extra"}, "wendrel: unexpected argument 'extra'\n"},
      {{"-host", "a", "-"}, "wendrel: unexpected argument '-'\n"},
      {{"--", "-host", "a"}, "wendrel: unexpected argument '-host'\n"},
      {{"-host", ""}, "wendrel: option '-host' needs a site name, not ''\n"},
      {{"-host", "a", "-host", ""}, "wendrel: option '-host' needs a site name, not ''\n"},
      {{"-host"}, "wendrel: option '-host' needs a value\n"},
      {{"-host", "a", "-readdump"}, "wendrel: option '-readdump' needs a value\n"},
      {{"-readdump", "wendrel.dump"}, "wendrel: option '-host' is required\n"},
      {{"-host", "a", "--version=2"}, "wendrel: option '-version' takes no value\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The brackets keep an empty argument visible in a failure message, as in [-host][].
    for (const auto& a : c.args) joined += "[" + a + "]";
    // The input is a countable path line, so a run that wrongly went on would show up as a report
    // or a dump file.
    runresult r = runwendrelbin(c.args, "a!b!c\n", dir);
    EXPECT_EQ(r.status, 2) << joined;
    EXPECT_EQ(r.err, c.why + usagetext) << joined;
    EXPECT_EQ(r.out, "") << joined;
  }
  // A usage run reads nothing and writes nothing.
  EXPECT_EQ(listdir(dir), std::vector<std::string>{});
}

// Covers one dash or two, a value given separately or after "=", either order, and repeated
// options. In the last form the file "none" does not exist, so the empty standard error also shows
// that an overridden -readdump is never opened.
TEST(CommandLine, EveryFormOfTheOptionsMeansTheSame) {
  const std::vector<std::vector<std::string>> forms = {
      {"-host", "b", "-readdump", "old.dump"},
      {"--host", "b", "--readdump", "old.dump"},
      {"-host=b", "--readdump=old.dump"},
      {"-readdump", "none", "-host", "a", "-readdump", "old.dump", "-host", "b"},
  };
  std::string want;
  for (const auto& args : forms) {
    scratchdir scratch;
    // In the header, 160 is the time of writing, 2 the number of sites and 4 the number of
    // articles. The sites follow with their counts and are numbered from 0, so ":0!1,2" says that
    // a was followed by c twice. The number after !!NLEND is the count of such links.
    writefile(scratch.path + "/old.dump", "!!KORB 3.1.1 100 160 2 4 103\na 3 c 2\n!!NLREC\n:0!1,2\n!!NLEND 1\n");
    runresult r = runwendrelbin(args, "b!a!c!u\n", scratch.path);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
    // The 5 is 4 merged articles plus 1 read. The 31 characters end just before the mean age,
    // which depends on the clock here because the merged dump carries old times.
    EXPECT_EQ(r.out.substr(0, 31), "ZCZC begin tarnivo 3.1.1 b 1 5 ") << args[0];
    // The first form supplies the reference and the later ones must match it.
    if (want.empty()) want = dumpbody(scratch.path + "/wendrel.dump");
    EXPECT_EQ(dumpbody(scratch.path + "/wendrel.dump"), want) << args[0];
  }
}

// What cron, systemd or a script sees of each kind of night: the status,
// every message, and what is left in the working directory.
TEST(ExitStatus, EachSituationHasItsStatusAndItsMessages) {
  const std::string usage = usagetext;
  const std::string paths = "x!a!b!u\nx!a!c!u\n";
  // One row passes this through the shell as a single-quoted printf format, so it must not contain
  // a quote, a percent sign or a backslash.
  const std::string good = "!!KORB 3.1.1 100 160 2 4 103\na 3 c 2\n!!NLREC\n:0!1,2\n!!NLEND 1\n";
  const struct {
    const char* situation;
    std::string before;  // shell commands run in the directory first
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
    std::vector<std::string> files;  // the directory afterwards
    std::string out;                 // what standard output begins with, or all of it when it ends in a newline
  } rows[] = {
      {"a good night", "", {"-host", "x"}, paths, 0, "", {"wendrel.dump"}, "ZCZC begin tarnivo 3.1.1 x 1 2 "},
      {"a good night that merges", "printf '" + good + "' > wendrel.dump;", {"-host", "x", "-readdump", "wendrel.dump"},
       paths, 0, "", {"wendrel.dump"}, "ZCZC begin tarnivo 3.1.1 x 1 6 "},
      {"nothing counted", "", {"-host", "x"}, "", 0, "report: no traffic\n", {}, ""},
      {"the night's input cannot be read", "exec < /;", {"-host", "x"}, paths, 1,
       "readinput: read: Is a directory\nreport: no traffic\n", {}, ""},
      {"the first night: the dump to merge is not there yet", "", {"-host", "x", "-readdump", "wendrel.dump"}, paths, 0,
       "readdumpfile: fopen: No such file or directory\n", {"wendrel.dump"}, "ZCZC begin tarnivo 3.1.1 x 1 2 "},
      {"the report is lost: standard output is full", "exec > /dev/full;", {"-host", "x"}, paths, 1,
       "report: write: No space left on device\n", {"wendrel.dump"}, ""},
      // The process's own /proc directory: no file can be made there even as
      // root, and no other run (a copy of this test) locks the same one.
      {"the night is lost: no file can be made here", "cd /proc/self &&", {"-host", "x"}, paths, 1,
       "writedumpfile: fopen: No such file or directory\n", {}, "ZCZC begin tarnivo 3.1.1 x 1 2 "},
      {"this night's counts went beside the dump: a directory has its name", "mkdir wendrel.dump;", {"-host", "x"},
       paths, 1,
       "writedumpfile: not a regular file (a directory); wendrel.dump is left as it is\n"
       "warning: this run's dump is in wendrel.dump.new\n",
       {"wendrel.dump", "wendrel.dump.new"}, "ZCZC begin tarnivo 3.1.1 x 1 2 "},
      {"a damaged dump", "echo damaged > wendrel.dump;", {"-host", "x", "-readdump", "wendrel.dump"}, paths, 1,
       "dump file format error #0\nwarning: wendrel.dump could not be merged; kept as wendrel.dump.bad\n",
       {"wendrel.dump", "wendrel.dump.bad"}, "ZCZC begin tarnivo 3.1.1 x 1 2 "},
      {"a dump that cannot be read", "mkdir old;", {"-host", "x", "-readdump", "old"}, paths, 1,
       "readdumpfile: fopen: not a regular file (a directory)\n", {"old", "wendrel.dump"},
       "ZCZC begin tarnivo 3.1.1 x 1 2 "},
      {"a mistyped option", "", {"-hots", "x"}, paths, 2, "wendrel: unknown option '-hots'\n" + usage, {}, ""},
      {"no arguments at all", "", {}, paths, 2, "wendrel: option '-host' is required\n" + usage, {}, ""},
      {"help asked for", "", {"-h"}, paths, 0, "", {}, usagetext},
      {"help asked for, the long way", "", {"--help"}, paths, 0, "", {}, usagetext},
      {"the version asked for", "", {"--version"}, paths, 0, "", {}, "wendrel 3.1.1\n"},
      {"the version asked for, one dash", "", {"-version"}, paths, 0, "", {}, "wendrel 3.1.1\n"},
  };
  for (const auto& row : rows) {
    scratchdir scratch;
    // The commands in before run in the same shell, which exec then replaces with the program.
    // Their redirections and directory change therefore carry over, and the status is the
    // program's own. It also keeps the process ID, so the directory entered through /proc/self
    // still belongs to the running program.
    runresult r = runwendrelbin(row.args, row.input, scratch.path, "", row.before + " exec");
    EXPECT_EQ(r.status, row.status) << row.situation;
    EXPECT_EQ(r.err, row.err) << row.situation;
    // An entry named .stdin is left out, so the rows list only what the situation and the program
    // made.
    std::vector<std::string> files;
    for (const auto& f : listdir(scratch.path))
      if (f != ".stdin") files.push_back(f);
    EXPECT_EQ(files, row.files) << row.situation;
    // A final newline in the expectation asks for an exact match, as for the version line.
    // Otherwise only the beginning is compared, and an empty expectation puts no condition on the
    // output.
    if (!row.out.empty() && row.out.back() == '\n') {
      EXPECT_EQ(r.out, row.out) << row.situation;
    } else {
      EXPECT_EQ(r.out.substr(0, row.out.size()), row.out) << row.situation;
    }
  }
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

// Both reports must name b, the second -host. The complete output is compared, which also fixes
// their order: tarnivo first, then wendrel.
TEST(Run, LaterOptionWins) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  runresult r = runwendrelbin({"-host", "a", "-host", "b"}, "b!a!c!u\n", dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "ZCZC begin tarnivo 3.1.1 b 1 1 0.0\n1\ta\nZCZC end tarnivo b\n"
            "ZCZC begin wendrel 3.1.1 b 1 1 0.0\na H 1 Z c U \nZCZC end wendrel b\n");
}

// Empty input is a good run with status 0. Unreadable input gives the same "no traffic" line but
// status 1, so only the status and the read error tell the two apart.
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
  // The sites a, b and x are numbered 0, 1 and 2, so the links are a to b and x to a. The last
  // path element, u, is not counted as a site.
  EXPECT_EQ(dumpbody(scratch.path + "/wendrel.dump"), "a 1 b 1 x 1 \n!!NLREC\n:0!1:2!0\n!!NLEND 2\n");
  EXPECT_EQ(r.out.substr(0, 19), "ZCZC begin tarnivo ");
}

TEST(ReadDump, NightAfterNightTheCountsAccumulate) {
  scratchdir scratch;
  runresult first = runwendrelbin({"-host", "x"}, "x!a!b!u\nx!a!c!u\n", scratch.path);
  runresult second = runwendrelbin({"-host", "x", "-readdump", "wendrel.dump"}, "x!a!b!u\n", scratch.path);
  EXPECT_EQ(second.err, "");
  // The first run leaves a 2, b 1, c 1, x 2, and the second adds one each to x, a and b. Link
  // counts add up too: a to b becomes 2 and x to a becomes 3, while a to c stays at 1, which is
  // written without a number.
  EXPECT_EQ(dumpbody(scratch.path + "/wendrel.dump"), "a 3 b 2 c 1 x 3 \n!!NLREC\n:0!1,2!2:3!0,3\n!!NLEND 3\n");
  EXPECT_EQ(second.out.substr(0, 40), "ZCZC begin tarnivo 3.1.1 x 1 3 0.0\n3\ta\nZ");
}

TEST(ReadDump, DumpThenPathLinesOnStandardInput) {
  scratchdir scratch;
  // With "-" the dump comes from standard input, and whatever follows its !!NLEND line is read as
  // path lines.
  runresult r = runwendrelbin({"-host", "x", "-readdump", "-"},
                              "!!KORB 3.1.1 100 160 2 5 103\na 3 b 2\n!!NLREC\n:0!1,2\n!!NLEND 1\n\n\n   \nx!a!b!u\n",
                              scratch.path);
  EXPECT_EQ(r.err, "");
  // The blank lines behind the dump are not articles: 5 merged + 1 read.
  std::string d = readfile(scratch.path + "/wendrel.dump");
  EXPECT_EQ(d.substr(0, 17), "!!KORB 3.1.1 100 ");
  // Three sites and 6 articles in the new header.
  EXPECT_NE(d.find(" 3 6 "), std::string::npos) << d;
  EXPECT_EQ(dumpbody(scratch.path + "/wendrel.dump"), "a 4 b 3 x 1 \n!!NLREC\n:0!1,3:2!0\n!!NLEND 2\n");
  // The entry for a must start right after the first line and be followed at once by the end line,
  // so it is the only entry in that report.
  EXPECT_EQ(r.out.find("4\ta\nZCZC end tarnivo x\n"), r.out.find('\n') + 1) << r.out;
}

TEST(ReadDump, BrokenDumpOnStandardInputLeavesTheRestAsPathLines) {
  scratchdir scratch;
  // The header claims two sites. "foo 1" is accepted, but "bar" has no count after it, so reading
  // stops there with one site read. That site stays counted, and x!y!z is still taken as an
  // article.
  runresult r = runwendrelbin({"-host", "x", "-readdump", "-"}, "!!KORB 3.1.1 100 160 2 1 100\nfoo 1 bar\nx!y!z\n",
                              scratch.path);
  EXPECT_EQ(r.err, "read 1 dump file format error #1\n");
  EXPECT_EQ(dumpbody(scratch.path + "/wendrel.dump"), "x 1 y 1 foo 1 \n!!NLREC\n:0!1\n!!NLEND 1\n");
  // The rejected header's own line end is consumed with it: one article.
  scratchdir fresh;
  // A site count of -1 makes the header itself unacceptable, so no site is read and the error is
  // #0.
  r = runwendrelbin({"-host", "x", "-readdump", "-"}, "!!KORB 3.1.1 100 160 -1 2 103  \n\nx!y!z\n", fresh.path);
  EXPECT_EQ(r.err, "dump file format error #0\n");
  EXPECT_EQ(r.out.substr(0, 35), "ZCZC begin tarnivo 3.1.1 x 1 1 0.0\n");
}

// A history written under a clock set ahead is merged, with a warning
// that names it; the night is good.
TEST(ReadDump, DumpFromTheFutureIsMergedWithAWarning) {
  scratchdir scratch;
  // The write time 4000000000 is what lies ahead of the clock; the counts are ordinary.
  writefile(scratch.path + "/wendrel.dump", "!!KORB 3.1.1 100 4000000000 2 4 103\na 3 c 2\n!!NLREC\n:0!1,2\n!!NLEND 1\n");
  runresult r = runwendrelbin({"-host", "x", "-readdump", "wendrel.dump"}, "x!a!b!u\nx!a!c!u\n", scratch.path);
  EXPECT_EQ(r.status, 0);
  const std::string front = "warning: wendrel.dump was written later than now (by ";
  const std::string back = " s); its counts are merged, but the mean age may come out too small, or below 0\n";
  // Guards the substr calls below: with a shorter message the unsigned subtraction would wrap
  // round. Being strictly greater, it also requires some text for the number of seconds, which
  // changes from run to run and is not compared.
  ASSERT_GT(r.err.size(), front.size() + back.size()) << r.err;
  EXPECT_EQ(r.err.substr(0, front.size()), front) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - back.size()), back) << r.err;
  // The only newline is the last character, so the warning is the only message.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_EQ(r.out.substr(0, 31), "ZCZC begin tarnivo 3.1.1 x 1 6 ");
  // Sites are renumbered in the merge. The old link 0!1,2 was a to c; with b now in between, c is
  // number 2, and the old 2 plus 1 from tonight gives "!2,3".
  EXPECT_EQ(dumpbody(scratch.path + "/wendrel.dump"), "a 5 b 1 c 3 x 2 \n!!NLREC\n:0!1!2,3:3!0,2\n!!NLEND 3\n");
}

// A count in the header must not decide how much memory is taken. The limit is about 300 MB, so
// even one byte for each of the 2000000000 claimed sites would not fit. The run has to get as far
// as the three sites really present and then report the format error.
TEST(ReadDump, HugeSiteCountClaimReservesNothing) {
  if (ksanitizer_reserves_memory) GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
  scratchdir scratch;
  writefile(scratch.path + "/claim.dump", "!!KORB 3.1.1 100 160 2000000000 2 103\na 1 b 2 c 3\n");
  runresult r = runwendrelbin({"-host", "x", "-readdump", "claim.dump"}, "", scratch.path, "", "ulimit -v 300000; exec");
  EXPECT_EQ(r.err, "read 3 dump file format error #1\nreport: no traffic\n");
  // The sites read before the error do not amount to traffic, so no new dump is written, and
  // claim.dump keeps its name.
  EXPECT_EQ(listdir(scratch.path), std::vector<std::string>{"claim.dump"});
}



TEST(StreamFaults, ReaderGoingAwayLosesNothing) {
  scratchdir scratch;
  writefile(scratch.path + "/in", bigreportinput());
  // The status is that of mv, which fails if the run left no wendrel.dump. Moving the file away
  // also means the first case below has to write its own.
  std::string err;
  // The whole dump of a normal run, to compare with.
  ASSERT_EQ(runbash("\"$W\" -host x < in > /dev/null; mv wendrel.dump full.dump", scratch.path, &err), 0);
  std::string full = readfile(scratch.path + "/full.dump");
  // The dump is safe either way; a report that did not get out is told
  // by the exit status.
  struct {
    // The broken pipe needs a report larger than a pipe can hold, or the write could finish before
    // head goes away. PIPESTATUS[0] picks the program's status instead of head's. A standard
    // output closed from the start is expected to be no failure, unlike a full one.
    const char* what;
    const char* script;
    int status;
    const char* err;
  } cases[] = {
      {"broken pipe", "\"$W\" -host x < in | head -c 10 > /dev/null; exit ${PIPESTATUS[0]}", 1,
       "report: write: Broken pipe\n"},
      {"standard output closed", "\"$W\" -host x < in >&-", 0, ""},
      {"standard output full", "\"$W\" -host x < in > /dev/full", 1, "report: write: No space left on device\n"},
      {"standard error closed", "\"$W\" -host x < in > /dev/null 2>&-", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runbash(c.script, scratch.path, &err), c.status) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
    std::string d = readfile(scratch.path + "/wendrel.dump");
    // Equal but for the time the dump was written.
    EXPECT_EQ(d.substr(d.find('\n')), full.substr(full.find('\n'))) << c.what;
  }
}

// Standard input is the directory "/", which can be opened but not read.
TEST(StreamFaults, UnreadableInputIsReportedAndTakenAsEmpty) {
  scratchdir scratch;
  // The night was not counted: a failure, though nothing was lost.
  runresult r = runwendrelbin({"-host", "x"}, "", scratch.path, "/");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "readinput: read: Is a directory\nreport: no traffic\n");
  EXPECT_EQ(r.out, "");
  r = runwendrelbin({"-host", "x", "-readdump", "-"}, "", scratch.path, "/");
  EXPECT_EQ(r.status, 1);
  // With -readdump - the dump is the first thing read from standard input, so the error names
  // readdump, and the empty text then fails as a dump header.
  EXPECT_EQ(r.err, "readdump: read: Is a directory\ndump file format error #0\nreport: no traffic\n");
  EXPECT_EQ(listdir(scratch.path), std::vector<std::string>{});
}

}  // namespace
}  // namespace wendrel
