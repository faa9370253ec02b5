// wendrel-dump: merging dumps, the report of a merge, the feed map and the
// tables; end to end on the binary in scratch directories, and the
// escaping rules on their own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "dumpplace.h"
#include "dumptool.h"
#include "escape.h"
#include "sitegraph.h"
#include "testutil.h"

namespace wendrel {
namespace {

using namespace std::string_literals;

// Standard input is the string `input`, empty by default. Tests that need a file as standard input
// or shell commands before the program call runbin themselves.
runresult tool(const std::vector<std::string>& args, const std::string& dir, const std::string& input = "") {
  return runbin(WENDREL_DUMP_BIN, args, input, dir);
}

// The example dump of the format's description, and a few to merge it with.
const std::string dumpa = "!!KORB 3.1.1 100 160 3 2 103\none 2 three 1 two 2 \n!!NLREC\n:0!2,2:2!1\n!!NLEND 2\n";
// Shares no site with dumpa and starts earlier, so a merge of the two starts at 50. The words
// after the version are the start, the time written, the sites, the articles and the mean; in the
// links, 0!1,4 says that name 0 (x) received 4 from name 1 (y).
const std::string dumpb = "!!KORB 3.1.1 50 170 2 4 60\nx 4 y 4\n!!NLREC\n:0!1,4\n!!NLEND 1\n";
// Has "one" in common with dumpa but starts later: merged, "one" counts 2 + 1 = 3 and the start
// stays 100.
const std::string dumpc = "!!KORB 3.1.1 200 300 2 1 250\none 1 four 1\n!!NLREC\n:0!1\n!!NLEND 1\n";
// The graph of dumpa in the 3.0 form. Links are parted by spaces and carry their count even when
// it is 1, as in 2!1!1, which the 3.1 form shortens to 2!1.
const std::string dump30 = "!!KORB 3.0 100 160 3 2 103\none 2 three 1 two 2\n!!NLREC\n0!2!2 2!1!1\n!!NLEND 2\n";
// No site at all, yet five articles: the article count comes from the header and has to add up in
// a merge even when the name table is empty.
const std::string empty = "!!KORB 3.1.1 100 160 0 5 103\n\n!!NLREC\n\n!!NLEND 0\n";
// "foo 5" is a good pair, but "bar" has an x where its count belongs, so reading stops after one
// site. That is the "read 1" in the message the tests expect.
const std::string damaged = "!!KORB 3.1.1 100 160 3 7 100\nfoo 5 bar x\nbaz 9\n!!NLREC\n!!NLEND 0\n";

// A dump file as "name count" and "from>to count" lines, sorted, with the
// article count and start: what reading it back yields.
std::string readback(const std::string& file) {
  // The graph starts at a time later than any in these dumps, because reading a dump keeps the
  // earlier of the two starts. With a small number here the result would show that number and not
  // the dump's own start.
  graphptr g = makegraph(2000000000);
  messagecapture said;
  std::string err;
  // A dump that cannot be read gives its error as text, so the comparison in the calling test
  // fails with the reason in its output.
  if (!readdumpfile(file.c_str(), nullptr, g.get(), &err)) return "unreadable: " + err + "\n" + said.take();
  // Sorting takes the table order out of the result: two dumps with the same counts in a different
  // order read back alike.
  return sortedlines(graphtext(*g)) + "articles " + std::to_string(g->narticles) + " start " + std::to_string(g->starttime) +
         "\n";
}

// Words `first` to `first + n - 1` of the header line, counted from 0 and joined by single spaces.
// For dumpa, first 4 and n 3 give "3 2 103". The header must have that many words, since the index
// is not checked.
std::string headerwords(const std::string& file, int first, int n) {
  std::vector<std::string> w;
  std::string head = splitlines(readfile(file))[0];
  // Cuts at each single space. After the last word find gives npos, which makes substr take the
  // rest of the line and then ends the loop.
  for (size_t at = 0; at != std::string::npos;) {
    size_t sp = head.find(' ', at);
    w.push_back(head.substr(at, sp == std::string::npos ? sp : sp - at));
    at = sp == std::string::npos ? sp : sp + 1;
  }
  std::string s;
  for (int i = first; i < first + n; i++) s += (i > first ? " " : "") + w[static_cast<size_t>(i)];
  return s;
}

// Each case is merged into out.dump and checked three ways: the graph read back, the header words,
// and a run of wendrel that reads the result. Then one pair is merged in both orders.
TEST(DumpTool, MergesInTheOrderGiven) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  // Two dumps of no site, written at different times.
  const std::string empty2 = "!!KORB 3.1.1 100 170 0 5 103\n\n!!NLREC\n\n!!NLEND 0\n";
  // The first element spells out std::pair so that the type of the list can be deduced from it;
  // the others can then be plain braces.
  for (auto [name, text] :
       {std::pair{"a", dumpa}, {"b", dumpb}, {"c", dumpc}, {"v30", dump30}, {"empty", empty}, {"empty2", empty2}})
    writefile(dir + "/" + name + ".dump", text);
  struct {
    const char* what;
    std::vector<std::string> dumps;
    std::string graph;    // read back, sorted
    // The mean is weighted by articles and cut to a whole number. For a and b it is (2 * 103 + 4 *
    // 60) / 6 = 74, for a and c (2 * 103 + 1 * 250) / 3 = 152.
    std::string header;   // sites articles mean
  } cases[] = {
      {"one dump", {"a.dump"}, "one 2\none>two 2\nthree 1\ntwo 2\ntwo>three 1\narticles 2 start 100\n", "3 2 103"},
      {"disjoint sites", {"a.dump", "b.dump"},
       "one 2\none>two 2\nthree 1\ntwo 2\ntwo>three 1\nx 4\nx>y 4\ny 4\narticles 6 start 50\n", "5 6 74"},
      {"overlapping sites", {"a.dump", "c.dump"},
       "four 1\none 3\none>four 1\none>two 2\nthree 1\ntwo 2\ntwo>three 1\narticles 3 start 100\n", "4 3 152"},
      {"a 3.0 dump", {"v30.dump"}, "one 2\none>two 2\nthree 1\ntwo 2\ntwo>three 1\narticles 2 start 100\n", "3 2 103"},
      {"dumps of no site", {"empty.dump", "empty2.dump"}, "articles 10 start 100\n", "0 10 103"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"merge", "-o", "out.dump"};
    args.insert(args.end(), c.dumps.begin(), c.dumps.end());
    runresult r = tool(args, dir);
    EXPECT_EQ(r.status, kexitok) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(readback(dir + "/out.dump"), c.graph) << c.what;
    // Skips the magic, the version and the two times: the time written depends on when the test
    // runs.
    EXPECT_EQ(headerwords(dir + "/out.dump", 4, 3), c.header) << c.what;
    // Always written in the 3.1 form, and wendrel merges it.
    EXPECT_EQ(readfile(dir + "/out.dump").substr(0, 13), "!!KORB 3.1.1 ") << c.what;
    // With no input of its own, wendrel only has to accept the dump without a word. The run leaves
    // a wendrel.dump behind, which is removed so that the listing at the end of the test holds.
    runresult w = runwendrelbin({"-host", "local", "-readdump", "out.dump"}, "", dir);
    EXPECT_EQ(w.err, "") << c.what;
    ::unlink((dir + "/wendrel.dump").c_str());
  }
  // The merge of one dump reads back as the dump itself.
  EXPECT_EQ(readback(dir + "/a.dump"), cases[0].graph);
  // The order of the dumps makes the table order, not the counts.
  ASSERT_EQ(tool({"merge", "-o", "ab.dump", "a.dump", "c.dump"}, dir).status, kexitok);
  ASSERT_EQ(tool({"merge", "-o", "ba.dump", "c.dump", "a.dump"}, dir).status, kexitok);
  // The bodies must differ, or the comparison after this one would prove nothing about order.
  EXPECT_NE(dumpbody(dir + "/ab.dump"), dumpbody(dir + "/ba.dump"));
  EXPECT_EQ(readback(dir + "/ab.dump"), readback(dir + "/ba.dump"));
  // The exact listing also catches a temporary file that a merge left behind.
  EXPECT_EQ(listdir(dir), (std::vector<std::string>{"a.dump", "ab.dump", "b.dump", "ba.dump", "c.dump", "empty.dump",
                                                    "empty2.dump", "out.dump", "v30.dump"}));
}

TEST(DumpTool, NothingIsWrittenWhenADumpDoesNotMerge) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  writefile(dir + "/a.dump", dumpa);
  writefile(dir + "/bad.dump", damaged);
  // Text that is no dump at all, so that a rewrite of the file, even with a valid merge, shows.
  writefile(dir + "/out.dump", "earlier merge\n");
  struct {
    const char* what;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"damaged second dump", {"merge", "-o", "out.dump", "a.dump", "bad.dump"},
       "bad.dump: read 1 dump file format error #1\n"},
      {"missing dump", {"merge", "-o", "out.dump", "a.dump", "none.dump"},
       "none.dump: readdumpfile: fopen: No such file or directory\n"},
      {"damaged dump, report", {"report", "-host", "x", "bad.dump"}, "bad.dump: read 1 dump file format error #1\n"},
      {"damaged dump, map", {"map", "a.dump", "bad.dump"}, "bad.dump: read 1 dump file format error #1\n"},
      {"damaged dump, sites", {"sites", "bad.dump"}, "bad.dump: read 1 dump file format error #1\n"},
      {"out in a missing directory", {"merge", "-o", "no/such/out.dump", "a.dump"},
       "no/such/out.dump: fopen: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    runresult r = tool(c.args, dir);
    EXPECT_EQ(r.status, kexitfailed) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    // The verbs that print must not have started their table or report before the damage was
    // found.
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(readfile(dir + "/out.dump"), "earlier merge\n") << c.what;
    EXPECT_EQ(listdir(dir), (std::vector<std::string>{"a.dump", "bad.dump", "out.dump"})) << c.what;
  }
}

// Usage errors have an exit status of their own, apart from that of a run that failed on its data,
// and leave standard output empty. The message names the option with one dash even where it was
// typed with two, as for --help=yes.
TEST(DumpTool, CommandLinesItCannotUseGetWhatIsWrongAndTheUsage) {
  scratchdir scratch;
  writefile(scratch.path + "/a.dump", dumpa);
  // The row without arguments expects the usage text alone. The number too large for any integer
  // type gets the same range message as 0, while words that are no number get another.
  const struct {
    std::vector<std::string> args;
    std::string why;  // the line before the usage text
  } cases[] = {
      {{}, ""},
      {{"frobnicate", "a.dump"}, "wendrel-dump: unknown verb 'frobnicate'\n"},
      {{"-top", "3", "sites", "a.dump"}, "wendrel-dump: the verb comes first: merge, diff, report, map, sites, links or html\n"},
      {{"merge", "a.dump"}, "wendrel-dump: merge needs option '-o'\n"},
      {{"merge", "-o", "out.dump"}, "wendrel-dump: merge needs a dump to read\n"},
      {{"merge", "-o"}, "wendrel-dump: option '-o' needs a value\n"},
      {{"merge", "-o", "", "a.dump"}, "wendrel-dump: option '-o' needs a file name, not ''\n"},
      {{"report", "a.dump"}, "wendrel-dump: report needs option '-host'\n"},
      {{"report", "-host", "", "a.dump"}, "wendrel-dump: option '-host' needs a site name, not ''\n"},
      {{"report", "-hots", "x", "a.dump"}, "wendrel-dump: unknown option '-hots'\n"},
      {{"report", "-ho", "x", "a.dump"}, "wendrel-dump: unknown option '-ho'\n"},
      {{"map", "-top", "0", "a.dump"}, "wendrel-dump: option '-top' needs a number from 1 to 1000000, not '0'\n"},
      {{"map", "-top", "x", "a.dump"}, "wendrel-dump: option '-top' needs a number, not 'x'\n"},
      {{"map", "-top", "abc", "a.dump"}, "wendrel-dump: option '-top' needs a number, not 'abc'\n"},
      {{"map", "-top", "99999999999999999999", "a.dump"},
       "wendrel-dump: option '-top' needs a number from 1 to 1000000, not '99999999999999999999'\n"},
      {{"map", "--help=yes", "a.dump"}, "wendrel-dump: option '-help' takes no value\n"},
      {{"sites", "-host", "x", "a.dump"}, "wendrel-dump: option '-host' is not for sites\n"},
      {{"links", "-o", "x", "a.dump"}, "wendrel-dump: option '-o' is not for links\n"},
      {{"html", "a.dump"}, "wendrel-dump: html needs option '-host'\n"},
      {{"html", "-host", "x", "-top", "-5", "a.dump"},
       "wendrel-dump: option '-top' needs a number from 1 to 1000000, not '-5'\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Brackets keep an empty argument visible in a failure: merge -o '' shows as [merge][-o][].
    for (const auto& a : c.args) joined += "[" + a + "]";
    runresult r = tool(c.args, scratch.path);
    EXPECT_EQ(r.status, kexitusage) << joined;
    EXPECT_EQ(r.err, c.why + dumptoolusage) << joined;
    EXPECT_EQ(r.out, "") << joined;
  }
  // Help that was asked for is a success and goes to standard output; the same text after a
  // mistake goes to standard error.
  for (const char* help : {"-h", "--help", "-help"}) {
    runresult r = tool({help}, scratch.path);
    EXPECT_EQ(r.status, kexitok) << help;
    EXPECT_EQ(r.out, dumptoolusage) << help;
    EXPECT_EQ(r.err, "") << help;
  }
  // The version is given as the first word or after a verb, and in neither case is a dump needed.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"sites", "-version"}}) {
    runresult r = tool(args, scratch.path);
    EXPECT_EQ(r.status, kexitok);
    EXPECT_EQ(r.out, "wendrel-dump 3.1.1\n");
  }
}

// Every bound of every numeric option is a number it takes, and one past
// it a usage error.
TEST(DumpTool, NumericOptionsTakeTheirBoundsAndNothingPast) {
  scratchdir scratch;
  writefile(scratch.path + "/a.dump", dumpa);
  const struct {
    // Each list ends in the option itself, so that the loops below complete the command line by
    // adding the number.
    std::vector<std::string> args;  // the value last
    const char* lo;
    const char* hi;
  } options[] = {
      {{"map", "a.dump", "-top"}, "1", "1000000"},
      {{"map", "a.dump", "-host", "one", "-top"}, "1", "1000000"},
      {{"html", "a.dump", "-host", "one", "-top"}, "1", "1000000"},
  };
  for (const auto& o : options) {
    for (const char* value : {o.lo, o.hi}) {
      std::vector<std::string> args = o.args;
      args.push_back(value);
      runresult r = tool(args, scratch.path);
      EXPECT_EQ(r.status, kexitok) << args[0] << " " << value;
      EXPECT_EQ(r.err, "") << args[0] << " " << value;
      EXPECT_NE(r.out, "") << args[0] << " " << value;
    }
    // One below and one above the range, worked out from the bounds: 1 and 1000000 give 0 and
    // 1000001.
    for (const std::string& past : {std::to_string(std::stol(o.lo) - 1), std::to_string(std::stol(o.hi) + 1)}) {
      std::vector<std::string> args = o.args;
      args.push_back(past);
      runresult r = tool(args, scratch.path);
      EXPECT_EQ(r.status, kexitusage) << args[0] << " " << past;
      EXPECT_EQ(r.err, "wendrel-dump: option '-top' needs a number from " + std::string(o.lo) + " to " + o.hi +
                           ", not '" + past + "'\n" + dumptoolusage)
          << args[0] << " " << past;
    }
  }
}

// An output that is a relative link in another directory names a file
// from that directory: the file is updated there, and the link stays.
TEST(DumpTool, MergeOutputThroughARelativeLinkElsewhere) {
  // The link's target, archive/wendrel.dump, exists only as seen from site/. The tool runs one
  // directory higher, so a target taken as relative to the working directory would name a place
  // that is not there.
  scratchdir scratch;
  const std::string& dir = scratch.path;
  writefile(dir + "/a.dump", dumpa);
  ASSERT_EQ(::mkdir((dir + "/site").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir + "/site/archive").c_str(), 0755), 0);
  writefile(dir + "/site/archive/wendrel.dump", "old");
  ASSERT_EQ(::symlink("archive/wendrel.dump", (dir + "/site/wendrel.dump").c_str()), 0);
  runresult r = tool({"merge", "-o", "site/wendrel.dump", "a.dump"}, dir);
  EXPECT_EQ(r.status, kexitok);
  EXPECT_EQ(r.err, "");
  // dumpa is laid out as the tool writes it, down to the space after the last count, so the merge
  // of it alone has the same body byte for byte.
  EXPECT_EQ(dumpbody(dir + "/site/archive/wendrel.dump"), dumpbody(dir + "/a.dump"));
  // Three listings, one for each directory a temporary file could have been left in: the working
  // directory, that of the link and that of the file.
  EXPECT_EQ(listdir(dir), (std::vector<std::string>{"a.dump", "site"}));
  EXPECT_EQ(listdir(dir + "/site"), (std::vector<std::string>{"archive", "wendrel.dump"}));
  EXPECT_EQ(listdir(dir + "/site/archive"), std::vector<std::string>{"wendrel.dump"});
}

// The same dump can come in by name, by path, by either kind of link, by copy or on standard
// input. Each way has its own message, and in each the later argument is the one reported, with
// the earlier one named beside it.
TEST(DumpTool, ADumpNamedTwiceIsRefusedUnlessAskedFor) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  writefile(dir + "/a.dump", dumpa);
  writefile(dir + "/b.dump", dumpb);
  writefile(dir + "/copy.dump", dumpa);
  ASSERT_EQ(::symlink("a.dump", (dir + "/sym.dump").c_str()), 0);
  ASSERT_EQ(::link((dir + "/a.dump").c_str(), (dir + "/hard.dump").c_str()), 0);
  // As long as a.dump, one byte different.
  std::string other = dumpa;
  // Turns the site "one" into "One" and leaves the length as it was, so that a comparison by size
  // alone would wrongly take it for a copy.
  other[other.find("one 2")] = 'O';
  writefile(dir + "/other.dump", other);
  writefile(dir + "/m.dump", "old\n");
  // The end that all the refusals share; the table holds only the part before it.
  const std::string doubled = " merged twice, its counts would double (-twice merges it all the same)\n";
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string stdinfile;  // standard input, when not empty
    std::string err;
  } refused[] = {
      {"one name twice", {"merge", "-o", "m.dump", "a.dump", "a.dump"}, "", "a.dump is named twice;"},
      {"two names of one file", {"merge", "-o", "m.dump", "a.dump", "./a.dump"}, "", "./a.dump is the same file as a.dump;"},
      {"a symbolic link", {"merge", "-o", "m.dump", "sym.dump", "b.dump", "a.dump"}, "",
       "a.dump is the same file as sym.dump;"},
      {"a hard link", {"merge", "-o", "m.dump", "a.dump", "hard.dump"}, "", "hard.dump is the same file as a.dump;"},
      {"a copy", {"merge", "-o", "m.dump", "b.dump", "a.dump", "copy.dump"}, "", "copy.dump holds the same bytes as a.dump;"},
      {"standard input twice", {"merge", "-o", "m.dump", "-", "-"}, "a.dump", "standard input is named twice;"},
      {"standard input and its file", {"merge", "-o", "m.dump", "a.dump", "-"}, "a.dump",
       "standard input is the same file as a.dump;"},
      {"every verb merges", {"sites", "a.dump", "copy.dump"}, "", "copy.dump holds the same bytes as a.dump;"},
      {"every verb merges", {"report", "-host", "one", "a.dump", "a.dump"}, "", "a.dump is named twice;"},
  };
  for (const auto& c : refused) {
    // Where the case names a file, it is opened as standard input, so that the tool can tell it is
    // the same file as one of its arguments. An empty path leaves the empty input string in use.
    runresult r = runbin(WENDREL_DUMP_BIN, c.args, "", dir, c.stdinfile.empty() ? "" : dir + "/" + c.stdinfile);
    EXPECT_EQ(r.status, kexitfailed) << c.what;
    EXPECT_EQ(r.err, "wendrel-dump: " + c.err + doubled) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    // Checked for the sites and report cases too, which have no output file and must leave m.dump
    // alone as well.
    EXPECT_EQ(readfile(dir + "/m.dump"), "old\n") << c.what;
  }
  // A dump of the same length with other bytes is another dump.
  runresult r = tool({"merge", "-o", "m.dump", "a.dump", "other.dump"}, dir);
  EXPECT_EQ(r.status, kexitok) << r.err;
  // "One" and "one" stay apart as two sites with 2 each, while "two" and "three", which both dumps
  // hold, add up to 4 and 2. Capitals sort first.
  EXPECT_EQ(readback(dir + "/m.dump"),
            "One 2\nOne>two 2\none 2\none>two 2\nthree 2\ntwo 4\ntwo>three 2\narticles 4 start 100\n");
  // Asked for, a dump is merged as often as it is named.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"merge", "-twice", "-o", "m.dump", "a.dump", "a.dump"},
                                              {"merge", "-o", "m.dump", "a.dump", "copy.dump", "--twice"}}) {
    // The option works in front of the dumps and behind them, with one dash or two, and covers a
    // dump named twice as well as a copy.
    r = tool(args, dir);
    EXPECT_EQ(r.status, kexitok) << r.err;
    // Every count is twice that of dumpa, the articles included (2 + 2 = 4), but the start stays
    // 100.
    EXPECT_EQ(readback(dir + "/m.dump"), "one 4\none>two 4\nthree 2\ntwo 4\ntwo>three 2\narticles 4 start 100\n");
  }
  EXPECT_EQ(listdir(dir), (std::vector<std::string>{"a.dump", "b.dump", "copy.dump", "hard.dump", "m.dump",
                                                    "other.dump", "sym.dump"}));
}

TEST(DumpTool, OptionsInEveryFormAndPlace) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  writefile(dir + "/a.dump", dumpa);
  // The plain form whose output the other spellings must match.
  runresult want = tool({"map", "-host", "x", "-top", "2", "a.dump"}, dir);
  ASSERT_EQ(want.status, kexitok) << want.err;
  // One dash or two, the value after a space or an equals sign, options behind the dump, and
  // options given twice, where the last value counts: 5 then 2 is 2, y then x is x.
  const std::vector<std::vector<std::string>> same = {
      {"map", "--host", "x", "--top", "2", "a.dump"},
      {"map", "-host=x", "--top=2", "a.dump"},
      {"map", "a.dump", "-top", "2", "-host", "x"},
      {"map", "-top", "5", "-host", "y", "-top", "2", "-host", "x", "a.dump"},
  };
  for (const auto& args : same) {
    runresult r = tool(args, dir);
    EXPECT_EQ(r.status, kexitok) << args[1];
    EXPECT_EQ(r.out, want.out) << args[1];
  }
  // After "--" a name that looks like an option is a dump.
  writefile(dir + "/-top", dumpa);
  runresult r = tool({"sites", "--", "-top"}, dir);
  EXPECT_EQ(r.status, kexitok) << r.err;
  EXPECT_EQ(r.out, tool({"sites", "a.dump"}, dir).out);
}

// Each verb that writes to standard output, on a dump whose output is far
// larger than a pipe holds.
TEST(DumpTool, AReaderThatStopsEarlyEndsTheOutputQuietly) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  ASSERT_EQ(runwendrelbin({"-host", "x"}, bigreportinput(), dir).status, 0);
  // The map gets a high -top because it draws just the busiest sites up to that number, and the
  // output has to be long. The strings are pasted into a shell command unquoted, so their words
  // become separate arguments.
  for (const char* verb : {"links", "sites", "map -top 100000", "report -host x"}) {
    std::string err;
    std::string v = verb;
    // PIPESTATUS[0] is the status of the tool, where a plain pipeline would give that of head. A
    // tool killed by SIGPIPE would show 141 here, so 0 means that it noticed the closed pipe and
    // ended by itself.
    EXPECT_EQ(runbash("\"$D\" " + v + " wendrel.dump | head -n 1 > /dev/null; exit ${PIPESTATUS[0]}", dir, &err), 0) << v;
    EXPECT_EQ(err, "") << v;
    // A write error that is not a reader going away fails the run.
    EXPECT_EQ(runbash("\"$D\" " + v + " wendrel.dump > /dev/full", dir, &err), kexitfailed) << v;
    EXPECT_EQ(err, "wendrel-dump: write: No space left on device\n") << v;
  }
}

TEST(DumpTool, ReportIsWendrelsReportOfTheMerge) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  // Two servers' nights: dumps written by wendrel itself.
  std::string sample = readfile(sourcepath("examples/paths.txt"));
  // Cuts just after the first line end past the middle, so that no Path line is split between the
  // two nights.
  size_t half = sample.find('\n', sample.size() / 2) + 1;
  ASSERT_EQ(runwendrelbin({"-host", "news.local.example.net"}, sample.substr(0, half), dir).status, 0);
  // Moved away before the next run, since both runs write wendrel.dump in the same directory.
  ASSERT_EQ(std::rename((dir + "/wendrel.dump").c_str(), (dir + "/one.dump").c_str()), 0);
  ASSERT_EQ(runwendrelbin({"-host", "news.local.example.net"}, sample.substr(half), dir).status, 0);
  ASSERT_EQ(std::rename((dir + "/wendrel.dump").c_str(), (dir + "/two.dump").c_str()), 0);
  runresult r = tool({"report", "-host", "news.local.example.net", "one.dump", "two.dump"}, dir);
  EXPECT_EQ(r.status, kexitok);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(tool({"merge", "-o", "m.dump", "one.dump", "two.dump"}, dir).status, kexitok);
  // The same merge by another way: the tool writes it to a file, and wendrel reports on that with
  // no input of its own. Both reports must agree byte for byte.
  runresult w = runwendrelbin({"-host", "news.local.example.net", "-readdump", "m.dump"}, "", dir);
  EXPECT_EQ(r.out, w.out);
  // Two empty reports would be equal too, so the report must also have some size.
  EXPECT_GT(r.out.size(), 1000u);
  // Nothing but what wendrel wrote itself.
  EXPECT_EQ(listdir(dir), (std::vector<std::string>{"m.dump", "one.dump", "two.dump", "wendrel.dump"}));
}

// A chain in which each site receives from the next, with names that need care somewhere: a quote,
// backslashes, braces, \xE9 bytes that are not valid UTF-8 and an é that is. The dump itself holds
// two backslashes in "back\\slash", since the C++ literal halves the four.
const std::string hostile =
    "!!KORB 3.1.1 100 160 6 10 103\n"
    "plain 10 quo\"te 6 back\\\\slash 5 {brace} 4 \xE9t\xE9 3 caf\xC3\xA9 2\n"
    "!!NLREC\n:0!1,6:1!2,5:2!3,4:3!4,3:4!5,2\n!!NLEND 5\n";

// The two backslashes of the dump come out as four, the quote gets a backslash, each stray \xE9
// byte becomes the four characters \xE9, and the valid UTF-8 name passes unchanged.
TEST(DumpTool, TablesEscapeNamesForTheirReaders) {
  scratchdir scratch;
  writefile(scratch.path + "/h.dump", hostile);
  runresult r = tool({"sites", "h.dump"}, scratch.path);
  EXPECT_EQ(r.status, kexitok);
  EXPECT_EQ(r.out,
            "site\tcount\nplain\t10\nquo\\\"te\t6\nback\\\\\\\\slash\t5\n{brace}\t4\n\\xE9t\\xE9\t3\ncaf\xC3\xA9\t2\n");
  r = tool({"links", "h.dump"}, scratch.path);
  EXPECT_EQ(r.out,
            "receiver\tsender\tcount\nplain\tquo\\\"te\t6\nquo\\\"te\tback\\\\\\\\slash\t5\nback\\\\\\\\slash\t{brace}\t4\n"
            "{brace}\t\\xE9t\\xE9\t3\n\\xE9t\\xE9\tcaf\xC3\xA9\t2\n");
}

// Names a Path header may carry that trip up the readers of tables: bytes
// that are not UTF-8 (the 1993 data has "\x80\x08"), controls, quotes and
// backslashes, and words that readers take for missing values, numbers or
// booleans.
const std::vector<std::string> trickynames = {
    "\x80\x08", "\xE9t\xE9", "caf\xC3\xA9", "\x01\x1B[0m\x7F", "quo\"te", "\"lead", "back\\slash", "looks\\x41escaped",
    "NA", "null", "nan", "NaN", "N/A", "True", "007", "1e5", "-", "#hash", "a,b", "'q'", ";",
};

// What the tables of `g` must read back as: "site NAME COUNT" and
// "link RECEIVER SENDER COUNT", each name's bytes in hex (as `shown`
// makes them), sorted.
template <typename Shown>
std::string tablerows(const graph& g, Shown shown) {
  std::string rows;
  walksites(g, [&](const site* s) {
    // A site with an empty name has no row, and neither have the links it receives.
    if (s->len == 0) return;
    rows += "site " + shown(s) + " " + std::to_string(s->count) + "\n";
    // `s` is the receiver and l->site the sender, in the order of the columns that the links verb
    // writes. Senders with an empty name are left out in turn.
    for (const link* l = s->links; l != nullptr; l = l->next)
      if (l->site->len != 0) rows += "link " + shown(s) + " " + shown(l->site) + " " + std::to_string(l->count) + "\n";
  }, true);
  return sortedlines(rows);
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string h;
  // The bytes are taken as unsigned: with a signed char, \xE9 would be negative and the shift
  // would give an index before the array. As it is, it gives digits 14 and 9, "e9".
  for (unsigned char c : bytes) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

// Debian's own interpreter, which has python3-pandas when it is installed;
// else whatever python3 the PATH finds.
std::string python() {
  if (fileexists("/usr/bin/python3")) return "/usr/bin/python3";
  // An empty string means that there is no Python, and the caller then leaves out the reading.
  return std::system("command -v python3 > /dev/null 2>&1") == 0 ? "python3" : "";
}

// Counts `paths` with wendrel in `dir`, writes the two tables there and
// checks that Python's csv, and pandas when it is installed, read back
// every name's bytes and every count. Returns the graph of `paths`, or
// nothing when there is no Python to read with.
graphptr tablesreadback(const std::string& paths, const std::string& dir) {
  EXPECT_EQ(runwendrelbin({"-host", "local"}, paths, dir).status, 0);
  std::string err;
  EXPECT_EQ(runbash("\"$D\" sites wendrel.dump > sites.tsv && \"$D\" links wendrel.dump > links.tsv", dir, &err), 0)
      << err;
  // The expected rows come from the same paths counted here in the test's own process, not from
  // the tool's dump, so a name damaged on its way through dump and table shows up.
  graphptr g = makegraph(100);
  readtext(g.get(), paths);
  const std::string want = tablerows(*g, [](const site* s) { return hex(std::string(s->name, s->len)); });
  const std::string py = python();
  // Wendrel and the two table verbs have been checked by now; only the reading back is left out.
  // The null graph tells the caller so.
  if (py.empty()) {
    std::cout << "no python3 here: the tables were not read back\n";
    return nullptr;
  }
  const std::string reader = sourcepath("tests/tsvread.py");
  EXPECT_EQ(runbash(py + " " + reader + " csv sites.tsv links.tsv > csv.out", dir, &err), 0) << err;
  EXPECT_EQ(readfile(dir + "/csv.out"), want);
  int pandas = runbash(py + " " + reader + " pandas sites.tsv links.tsv > pandas.out", dir, &err);
  // Status 3 is how the reader script says that pandas is missing. Any other status but 0 is a
  // failure.
  if (pandas == 3) {
    std::cout << "pandas is not installed: its read of the tables was skipped\n";
  } else {
    EXPECT_EQ(pandas, 0) << err;
    EXPECT_EQ(readfile(dir + "/pandas.out"), want);
  }
  return g;
}

TEST(Tables, TrickyNamesReadBackThroughPythonsCsvPandasAndSqlite) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  std::string paths;
  // Name i stands on i + 1 lines, the first on one and the last of the 21 on 21, so that two names
  // taken for each other would show in the counts.
  for (size_t i = 0; i < trickynames.size(); i++)
    for (size_t n = 0; n <= i; n++) paths += "local!" + trickynames[i] + "!feed!u\n";
  graphptr g = tablesreadback(paths, dir);
  if (g == nullptr) GTEST_SKIP() << "no python3 here";
  std::string err;

  // The sqlite3 recipe of the manual page: the names stay as the table
  // writes them, escapes and all, and the counts are integers.
  if (std::system("command -v sqlite3 > /dev/null 2>&1") != 0) {
    std::cout << "sqlite3 is not installed: its import of the tables was skipped\n";
    return;
  }
  // The tables are created first so that count has INTEGER affinity, and --skip 1 keeps the
  // heading line from being imported as a row.
  writefile(dir + "/import.sql",
            "CREATE TABLE sites (site TEXT, count INTEGER);\n"
            "CREATE TABLE links (receiver TEXT, sender TEXT, count INTEGER);\n"
            ".mode tabs\n"
            ".import --skip 1 sites.tsv sites\n"
            ".import --skip 1 links.tsv links\n");
  // Prints the rows in the form of tablerows. SQLite's hex() gives capitals, hence lower(), and a
  // count that stayed text fails the typeof test, so its row is missing and the comparison fails.
  writefile(dir + "/rows.sql",
            "SELECT 'site ' || lower(hex(site)) || ' ' || count FROM sites WHERE typeof(count) = 'integer';\n"
            "SELECT 'link ' || lower(hex(receiver)) || ' ' || lower(hex(sender)) || ' ' || count FROM links\n"
            "  WHERE typeof(count) = 'integer';\n");
  // LC_ALL=C makes sort go by bytes; in another locale the order could differ from that of the
  // expected rows.
  EXPECT_EQ(runbash("sqlite3 t.db < import.sql && sqlite3 t.db < rows.sql | LC_ALL=C sort > sqlite.out", dir, &err), 0)
      << err;
  // SQLite does not undo the escapes, so the expected hex is that of the escaped name: the two
  // bytes \x80\x08 are eight characters here.
  EXPECT_EQ(readfile(dir + "/sqlite.out"), tablerows(*g, [](const site* s) {
              std::string t;
              tsvescape(&t, s->name, s->len);
              return hex(t);
            }));
}

TEST(Tables, TheRealHeadersReadBackThroughPythonsCsvAndPandas) {
  const std::string real = realpathsfile();
  if (real.empty()) GTEST_SKIP() << "../shared/data/real-paths-1993.txt is absent";
  scratchdir scratch;
  // The checks are made inside the call. Without a Python the test still passes, with a note in
  // its output.
  tablesreadback(readfile(real), scratch.path);
}

// Each name goes through the three rules side by side. A tab is \t in a table, \\x09 for dot,
// which itself takes one backslash away, and \x09 in HTML. Tables double a backslash so that a
// name that really holds \x41 cannot be read as an escaped byte; HTML leaves it single.
TEST(Escape, EveryFormatHasItsRule) {
  struct {
    std::string name;
    std::string tsv, dot, html;
  } cases[] = {
      {"plain.example", "plain.example", "plain.example", "plain.example"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd", "a\\\\x09b\\\\x0Ac\\\\x0Dd", "a\\x09b\\x0Ac\\x0Dd"},
      {"\x80\x08\x01\x1B[0m", "\\x80\\x08\\x01\\x1B[0m", "\\\\x80\\\\x08\\\\x01\\\\x1B[0m",
       "\\x80\\x08\\x01\\x1B[0m"},
      {"looks\\x41escaped", "looks\\\\x41escaped", "looks\\\\x41escaped", "looks\\x41escaped"},
      {"back\\slash", "back\\\\slash", "back\\\\slash", "back\\slash"},
      {"quo\"te'", "quo\\\"te'", "quo\\\"te'", "quo&quot;te&#39;"},
      // dot decodes HTML entities in labels: '&' is escaped so none is.
      {"{brace}<b>&amp;", "{brace}<b>&amp;", "{brace}<b>&amp;amp;", "{brace}&lt;b&gt;&amp;amp;"},
      {"&#65;b", "&#65;b", "&amp;#65;b", "&amp;#65;b"},
      {"<script>alert(1)</script>", "<script>alert(1)</script>", "<script>alert(1)</script>",
       "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"]]></svg>", "]]></svg>", "]]></svg>", "]]&gt;&lt;/svg&gt;"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB0", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB0",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB0", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB0"},
      // Latin-1, an overlong form, a surrogate, a cut sequence, DEL.
      {"\xE9t\xE9", "\\xE9t\\xE9", "\\\\xE9t\\\\xE9", "\\xE9t\\xE9"},
      {"\xC0\xAF\xED\xA0\x80\xE2\x82\x7F", "\\xC0\\xAF\\xED\\xA0\\x80\\xE2\\x82\\x7F",
       "\\\\xC0\\\\xAF\\\\xED\\\\xA0\\\\x80\\\\xE2\\\\x82\\\\x7F",
       "\\xC0\\xAF\\xED\\xA0\\x80\\xE2\\x82\\x7F"},
  };
  for (const auto& c : cases) {
    std::string t, d, h;
    tsvescape(&t, c.name.data(), c.name.size());
    dotescape(&d, c.name.data(), c.name.size());
    htmlescape(&h, c.name.data(), c.name.size());
    EXPECT_EQ(t, c.tsv) << c.name;
    EXPECT_EQ(d, c.dot) << c.name;
    EXPECT_EQ(h, c.html) << c.name;
  }
}

// Of the six sites only the four busiest are drawn, and a link to a site left out, such as the one
// into {brace}, is left out too. Arrows run from sender to receiver. The percentage is of the 10
// articles, so 6 is 60.0%, and the pen widths agree with 1 + 1.5 * log10(count): 2.17 for 6.
TEST(DumpTool, FeedMapIsDotThatNoNameCanBreak) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  writefile(dir + "/h.dump", hostile);
  runresult r = tool({"map", "-host", "plain", "-top", "4", "h.dump"}, dir);
  EXPECT_EQ(r.status, kexitok);
  EXPECT_EQ(r.out,
            "digraph feedmap {\n"
            "  graph [rankdir=LR, charset=\"UTF-8\", fontname=\"Helvetica\", label=\"10 articles, local host plain\"];\n"
            "  node [shape=box, style=\"rounded,filled\", fillcolor=\"#eef3fa\", color=\"#4a6fa5\", "
            "fontname=\"Helvetica\"];\n"
            "  edge [color=\"#4a6fa5\", arrowsize=0.7];\n"
            "  s0 [label=\"plain\\n100.0%\", fillcolor=\"#ffd966\", color=\"#b8860b\", penwidth=2.5, peripheries=2];\n"
            "  s1 [label=\"quo\\\"te\\n60.0%\"];\n"
            "  s2 [label=\"back\\\\\\\\slash\\n50.0%\"];\n"
            "  s3 [label=\"{brace}\\n40.0%\"];\n"
            "  s1 -> s0 [penwidth=2.17, tooltip=\"6\"];\n"
            "  s2 -> s1 [penwidth=2.05, tooltip=\"5\"];\n"
            "  s3 -> s2 [penwidth=1.90, tooltip=\"4\"];\n"
            "}\n");
  // A local host outside the busiest is still drawn.
  r = tool({"map", "-host", "caf\xC3\xA9", "-top", "1", "h.dump"}, dir);
  // "plain" takes the one place there is, as s0; the local host is added as s1, with its 2 of 10
  // articles and the fill colour that marks it.
  EXPECT_NE(r.out.find("  s1 [label=\"caf\xC3\xA9\\n20.0%\", fillcolor"), std::string::npos) << r.out;
}

TEST(DumpTool, PageWithoutGraphvizSaysSoAndSucceeds) {
  scratchdir scratch;
  writefile(scratch.path + "/a.dump", dumpa);
  // A search path without dot on it.
  runresult r = runbin(WENDREL_DUMP_BIN, {"html", "-host", "one", "a.dump"}, "", scratch.path, "",
                       "PATH=/nonexistent; export PATH; exec");
  EXPECT_EQ(r.status, kexitok);
  EXPECT_EQ(r.err, "");
  // The apostrophe is in the form htmlescape gives it.
  EXPECT_NE(r.out.find("<p class=\"nomap\">No feed map: Graphviz&#39;s dot is not installed here.</p>"),
            std::string::npos);
  EXPECT_NE(r.out.find("<td class=\"name\"><span>one</span></td>"), std::string::npos);
  // The page runs on to its last tag: a missing map takes away the picture, not the tables after
  // it.
  EXPECT_EQ(r.out.substr(r.out.size() - 8), "</html>\n");
}

TEST(DumpTool, DotRendersTheExampleMap) {
  // The status is not 0 either when dot fails or when the shell cannot find it.
  if (std::system("dot -V 2>/dev/null") != 0) GTEST_SKIP() << "Graphviz's dot is not installed";
  scratchdir scratch;
  const std::string& dir = scratch.path;
  ASSERT_EQ(runwendrelbin({"-host", "news.local.example.net"}, readfile(sourcepath("examples/paths.txt")), dir).status,
            0);
  writefile(dir + "/h.dump", hostile);
  // One dump of ordinary names and one of difficult ones. The host given is not in h.dump, and the
  // map of that is drawn without it.
  for (const std::string dump : {"wendrel.dump", "h.dump"}) {
    runresult r = tool({"map", "-host", "news.local.example.net", dump}, dir);
    ASSERT_EQ(r.status, kexitok);
    writefile(dir + "/map.dot", r.out);
    std::string cmd = "cd '" + dir + "' && dot -Tsvg map.dot > map.svg 2> dot.err";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << readfile(dir + "/dot.err");
    // Dot can warn about a label and still succeed, so its standard error has to be empty as well.
    EXPECT_EQ(readfile(dir + "/dot.err"), "") << dump;
    std::string svg = readfile(dir + "/map.svg");
    // One node for each site drawn, with its name in the picture.
    int nodes = 0;
    // Moving on by one after each match is enough, as the text searched for cannot overlap itself.
    for (size_t at = 0; (at = svg.find("class=\"node\"", at)) != std::string::npos; at++) nodes++;
    int drawn = 0;
    // Counts the node lines of the dot source alone: the graph line and the edge lines have
    // another attribute first after their bracket.
    for (size_t at = 0; (at = r.out.find(" [label=\"", at)) != std::string::npos; at++) drawn++;
    EXPECT_EQ(nodes, drawn) << dump;
    // All six sites of h.dump are drawn, and 40 for the example.
    EXPECT_EQ(dump == "h.dump" ? 6 : 40, drawn);
    const char* names[] = {"news.local.example.net", "feed2.local.example.net", "quo&quot;te", "back\\\\slash",
                           "{brace}", "\\xE9t\\xE9", "caf\xC3\xA9"};
    // The names that begin with n or f belong to the example, the rest to h.dump; each is looked
    // for only in the picture of its own dump. The backslashes are two again, as in the dump,
    // since dot has undone the doubling.
    for (const char* n : names)
      if ((dump == "h.dump") == (n[0] != 'n' && n[0] != 'f')) {
        EXPECT_NE(svg.find(std::string(">") + n + "</text>"), std::string::npos) << n;
      }
  }
}

TEST(DumpTool, MapDrawsNamesThatLookLikeEntitiesAsTheyAre) {
  if (std::system("dot -V 2>/dev/null") != 0) GTEST_SKIP() << "Graphviz's dot is not installed";
  scratchdir scratch;
  const std::string& dir = scratch.path;
  // Names that are HTML entities to dot, which decodes them in labels, and a&b, which has a bare
  // ampersand.
  writefile(dir + "/e.dump",
            "!!KORB 3.1.1 100 160 4 9 103\n&#65;b 9 &amp; 8 a&b 7 &lt;i&gt; 6 \n!!NLREC\n:0!1,5!2,4!3,3\n!!NLEND 3\n");
  runresult r = tool({"map", "e.dump"}, dir);
  ASSERT_EQ(r.status, kexitok);
  writefile(dir + "/map.dot", r.out);
  std::string cmd = "cd '" + dir + "' && dot -Tsvg map.dot > map.svg 2> dot.err";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << readfile(dir + "/dot.err");
  // The ampersand is escaped twice on the way. The name &#65;b is written &amp;#65;b for dot,
  // which decodes it to the name and then escapes it again for the SVG.
  std::string svg = readfile(dir + "/map.svg");
  // Each name is the text of its node, as an SVG reader shows it.
  for (const char* shown : {">&amp;#65;b</text>", ">&amp;amp;</text>", ">a&amp;b</text>", ">&amp;lt;i&amp;gt;</text>"})
    EXPECT_NE(svg.find(shown), std::string::npos) << shown << "\n" << svg;
  // "Ab" is what the label would be if dot had taken &#65; for the letter A.
  EXPECT_EQ(svg.find(">Ab</text>"), std::string::npos);
}

}  // namespace
}  // namespace wendrel
