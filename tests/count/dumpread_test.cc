// The dump reader and the merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "arena.h"
#include "clock.h"
#include "dumpread.h"
#include "dumpwrite.h"
#include "dumpplace.h"
#include "pathinput.h"
#include "report.h"
#include "sitegraph.h"
#include "testutil.h"

namespace wendrel {
namespace {

using namespace std::string_literals;

class DumpRead : public graphtest {
 protected:
  DumpRead() : graphtest(5000) {}

  // The readers as wendrel uses them: a failure is said, and the result
  // is 0 or -1, as the cases write it.
  static int outcome(bool ok, const std::string& err) {
    if (!ok) say("%s\n", err.c_str());
    return ok ? 0 : -1;
  }
  int read(const std::string& text, std::string* left = nullptr) {
    instream in;
    openmemstream(&in, text.data(), text.size());
    std::string err;
    int r = outcome(readdump(&in, g, &err), err);
    if (left != nullptr) *left = std::string(in.buf + in.pos, in.end - in.pos);
    closeinstream(&in);
    return r;
  }
  // The same for a named file; 1 when there is no file of that name.
  int readnamed(const std::string& file) {
    std::string err;
    bool missing = false;
    int r = outcome(readdumpfile(file.c_str(), nullptr, g, &err, &missing), err);
    return missing ? 1 : r;
  }
};

TEST_F(DumpRead, RoundTripRestoresEveryCount) {
  restart(1000);
  std::string corpus = realpathsfile().empty() ? readfile(sourcepath("examples/paths.txt")) : readfile(realpathsfile());
  size_t half = corpus.find('\n', corpus.size() / 2) + 1;
  clockvalue = 1003;
  readtext(g, corpus.substr(0, half));
  clockvalue = 1010;
  readtext(g, corpus.substr(half));
  std::string graph = sortedlines(graphtext(*g));
  int64_t articles = g->narticles;
  auto mean = static_cast<uint32_t>(1000 + static_cast<int64_t>(g->totalage / static_cast<double>(g->narticles)));
  std::string dump = dumptext(g);

  clockvalue = 9000;
  restart(9000);
  EXPECT_EQ(read(dump), 0);
  EXPECT_EQ(sortedlines(graphtext(*g)), graph);
  EXPECT_EQ(g->narticles, articles);
  EXPECT_EQ(g->starttime, 1000u);
  EXPECT_DOUBLE_EQ(g->totalage, static_cast<double>(articles) * (mean - 1000));

  // Merging the same dump again doubles every count.
  EXPECT_EQ(read(dump), 0);
  std::string doubled;
  std::istringstream in(graph);
  for (std::string l; std::getline(in, l);) {
    size_t sp = l.rfind(' ');
    doubled += l.substr(0, sp + 1) + std::to_string(2 * std::stoll(l.substr(sp + 1))) + "\n";
  }
  EXPECT_EQ(sortedlines(graphtext(*g)), sortedlines(doubled));
  EXPECT_EQ(g->narticles, 2 * articles);
}

TEST_F(DumpRead, AcceptedForms) {
  struct {
    const char* what;
    std::string dump;
    std::string graph;  // sorted
    int64_t articles;
  } cases[] = {
      {"no sites and no links", "!!KORB 3.1.1 100 160 0 5 103\n\n!!NLREC\n\n!!NLEND 0\n", "", 5},
      {"bare and explicit count of one", "!!KORB 3.1.1 100 160 3 1 100\na 1 b 1 c 1\n!!NLREC\n:0!2:1!2,1\n!!NLEND 2\n",
       "a 1\na>c 1\nb 1\nb>c 1\nc 1\n", 1},
      {"3.0 link records",
       "!!KORB 3.0 100 160 3 2 103\none 2 three 1 two 2\n!!NLREC\n0!2!2 2!1!1\n!!NLEND 2\n",
       "one 2\none>two 2\nthree 1\ntwo 2\ntwo>three 1\n", 2},
      {"line breaks between runs", "!!KORB 3.1.1 100 160 3 2 103\none 2\nthree 1\n\ntwo 2\n!!NLREC\n:0!2,2\n:2!1\n!!NLEND 2\n",
       "one 2\none>two 2\nthree 1\ntwo 2\ntwo>three 1\n", 2},
      {"any 3.1 version", "!!KORB 3.1.7 100 160 2 2 103 a 5 b 6 !!NLREC :1!0,-3 !!NLEND 1", "a 5\nb 6\nb>a -3\n", 2},
      {"zero and negative counts", "!!KORB 3.1.1 1 1 2 1 1\na 0 b -2\n!!NLREC\n:0!1,0\n!!NLEND 1\n", "a 0\na>b 0\nb -2\n", 1},
  };
  for (const auto& c : cases) {
    restart(5000);
    messagecapture said;
    EXPECT_EQ(read(c.dump), 0) << c.what;
    EXPECT_EQ(said.take(), "") << c.what;
    EXPECT_EQ(sortedlines(graphtext(*g)), c.graph) << c.what;
    EXPECT_EQ(g->narticles, c.articles) << c.what;
  }
}

TEST_F(DumpRead, MalformedDumpsAreReportedByNumber) {
  const std::string head = "!!KORB 3.1.1 100 160 3 2 103\n";
  const std::string sites = "one 2 three 1 two 2\n";
  struct {
    const char* what;
    std::string dump;
    std::string err;
    std::string graph;  // sorted; what stayed merged
  } cases[] = {
      {"not a dump", "hello world\n", "dump file format error #0\n", ""},
      {"whitespace before the magic", " " + head + sites, "dump file format error #0\n", ""},
      {"header cut short", "!!KORB 3.1.1 100 160 3\n", "dump file format error #0\n", ""},
      {"negative site count", "!!KORB 3.1.1 100 160 -1 2 103\n!!NLREC\n!!NLEND 0\n", "dump file format error #0\n", ""},
      {"header number over 64 bits", "!!KORB 3.1.1 100 160 3 99999999999999999999 103\n" + sites,
       "dump file format error #0\n", ""},
      {"site entry without count", head + "one 2 three\n", "read 1 dump file format error #1\n", "one 2\n"},
      {"too few entries", head + "one 2\n!!NLREC\n", "read 1 dump file format error #1\n", "one 2\n"},
      {"site count over 64 bits", head + "one 2 three 99999999999999999999 two 2\n",
       "read 1 dump file format error #1\n", "one 2\n"},
      {"marker wrong", head + sites + "!!NLRAC\n:0!2\n!!NLEND 1\n", "dump file format error #2\n",
       "one 2\nthree 1\ntwo 2\n"},
      {"marker missing", head + sites, "dump file format error #2\n", "one 2\nthree 1\ntwo 2\n"},
      {"unknown version", "!!KORB 2.9 100 160 3 2 103\n" + sites + "!!NLREC\n!!NLEND 0\n",
       "version 2.9 dump file format error #9\n", "one 2\nthree 1\ntwo 2\n"},
      {"trailer count one too many", head + sites + "!!NLREC\n:0!2,2:2!1\n!!NLEND 3\n", "dump file format error #3\n",
       "one 2\none>two 2\nthree 1\ntwo 2\ntwo>three 1\n"},
      {"trailer missing", head + sites + "!!NLREC\n:0!2,2\n", "dump file format error #3\n",
       "one 2\none>two 2\nthree 1\ntwo 2\n"},
      {"trailer number over 64 bits", head + sites + "!!NLREC\n!!NLEND 99999999999999999999\n",
       "dump file format error #3\n", "one 2\nthree 1\ntwo 2\n"},
      {"line break inside a run", head + sites + "!!NLREC\n:0!2\n!1\n!!NLEND 2\n", "dump file format error #3\n",
       "one 2\none>two 1\nthree 1\ntwo 2\n"},
      {"target index past the entries", head + sites + "!!NLREC\n:0!2:2!3\n!!NLEND 2\n", "dump file format error #4\n",
       "one 2\none>two 1\nthree 1\ntwo 2\n"},
      {"negative source index", head + sites + "!!NLREC\n:-1!0\n!!NLEND 1\n", "dump file format error #4\n",
       "one 2\nthree 1\ntwo 2\n"},
      {"index over 64 bits", head + sites + "!!NLREC\n:0!99999999999999999999\n!!NLEND 1\n",
       "dump file format error #4\n", "one 2\nthree 1\ntwo 2\n"},
      {"link count over 64 bits", head + sites + "!!NLREC\n:0!1,99999999999999999999\n!!NLEND 1\n",
       "dump file format error #4\n", "one 2\nthree 1\ntwo 2\n"},
      {"3.0 index past the entries", "!!KORB 3.0 100 160 3 2 103\n" + sites + "!!NLREC\n0!2!2 2!5!1\n!!NLEND 2\n",
       "dump file format error #4\n", "one 2\none>two 2\nthree 1\ntwo 2\n"},
  };
  for (const auto& c : cases) {
    restart(5000);
    messagecapture said;
    EXPECT_EQ(read(c.dump), -1) << c.what;
    EXPECT_EQ(said.take(), c.err) << c.what;
    EXPECT_EQ(sortedlines(graphtext(*g)), c.graph) << c.what;
    // The totals merge only from a dump read to its end.
    EXPECT_EQ(g->narticles, 0) << c.what;
    EXPECT_EQ(g->starttime, 5000u) << c.what;
    EXPECT_EQ(g->totalage, 0.0) << c.what;
  }
}

TEST_F(DumpRead, TimeTotalsRebaseToTheEarlierStart) {
  clockvalue = 5010;
  readtext(g, "a!b\na!b\n");  // two articles 10 s after 5000
  EXPECT_EQ(read("!!KORB 3.1.1 4000 4500 0 3 4100\n\n!!NLREC\n\n!!NLEND 0\n"), 0);
  EXPECT_EQ(g->starttime, 4000u);
  EXPECT_EQ(g->narticles, 5);
  // Own articles: 2 * (1000 + 10); the dump's: 3 * (4100 - 4000).
  EXPECT_DOUBLE_EQ(g->totalage, 2 * 1010.0 + 3 * 100.0);
  // A later dump start leaves starttime; its articles count from it.
  EXPECT_EQ(read("!!KORB 3.1.1 4500 4500 0 1 4600\n\n!!NLREC\n\n!!NLEND 0\n"), 0);
  EXPECT_EQ(g->starttime, 4000u);
  EXPECT_DOUBLE_EQ(g->totalage, 2 * 1010.0 + 3 * 100.0 + 600.0);
}

// A dump written, or started, later than the clock says it is now comes
// from a clock set ahead: its counts and totals are merged as any other's,
// after a warning, and its mean time may lie ahead of now.
TEST_F(DumpRead, DumpFromTheFutureIsMergedAfterAWarning) {
  const std::string tail = "; its counts are merged, but the mean age may come out too small, or below 0\n";
  const struct {
    const char* header;  // start, written, sites, articles, mean time
    std::string said;
  } cases[] = {
      {"4000 5000 2 3 4500", ""},
      {"4000 4999 2 3 4500", ""},
      {"4000 5001 2 3 4500", "warning: the dump was written later than now (by 1 s)" + tail},
      {"4000 7600000 2 3 4500", "warning: the dump was written later than now (by 7595000 s)" + tail},
      {"5002 5003 2 3 5003", "warning: the dump was written later than now (by 3 s)" + tail},
      {"6000 5000 2 3 6000", "warning: the dump was started later than now (by 1000 s)" + tail},
  };
  messagecapture said;
  for (const auto& c : cases) {
    restart(5000);
    const std::string dump = "!!KORB 3.1.1 "s + c.header + "\na 2 b 1 \n!!NLREC\n:0!1\n!!NLEND 1\n";
    EXPECT_EQ(read(dump), 0) << c.header;
    EXPECT_EQ(said.take(), c.said) << c.header;
    EXPECT_EQ(sortedlines(graphtext(*g)), "a 2\na>b 1\nb 1\n") << c.header;
    EXPECT_EQ(g->narticles, 3) << c.header;
  }
  // A mean time ahead of now gives a mean age below 0: the articles are
  // taken as seen then.
  restart(5000);
  ASSERT_EQ(read("!!KORB 3.1.1 5000 95000 0 2 91400\n\n!!NLREC\n\n!!NLEND 0\n"), 0);
  EXPECT_EQ(said.take(), "warning: the dump was written later than now (by 90000 s)" + tail);
  EXPECT_DOUBLE_EQ(meanagedays(*g, 5000), -1.0);
  // From a file, the warning names it.
  scratchdir scratch;
  writefile(scratch.path + "/ahead.dump", "!!KORB 3.1.1 4000 5100 0 1 4000\n\n!!NLREC\n\n!!NLEND 0\n");
  restart(5000);
  EXPECT_EQ(readnamed(scratch.path + "/ahead.dump"), 0);
  EXPECT_EQ(said.take(), "warning: " + scratch.path + "/ahead.dump was written later than now (by 100 s)" + tail);
}

TEST_F(DumpRead, StopsRightBehindTheDumpOrWhereItFailed) {
  std::string left;
  EXPECT_EQ(read("!!KORB 3.1.1 1 1 0 1 1\n\n!!NLREC\n\n!!NLEND 0\n\n \n\t x!y!z\n", &left), 0);
  EXPECT_EQ(left, "x!y!z\n");
  messagecapture said;
  EXPECT_EQ(read("!!KORB 3.1.1 1 1 2 1 1\nfoo 1 bar\nx!y!z\n", &left), -1);
  EXPECT_EQ(said.take(), "read 1 dump file format error #1\n");
  EXPECT_EQ(left, "x!y!z\n");
}

// A pattern is applied to its end before what it read is judged, and a
// sign belongs to its number even with no digit behind it: each case
// checks the result, the message, what was merged, and the byte where the
// path reader goes on with "-readdump -"; the same bytes from a file must
// give the same message and counts.
TEST_F(DumpRead, StopsExactlyWhereScanfWould) {
  const std::string head = "!!KORB 3.1.1 100 160 3 2 103\n";
  const std::string sites = "one 2 three 1 two 2\n";
  const std::string three = "one 2\nthree 1\ntwo 2\n";
  struct {
    const char* what;
    std::string dump;
    int result;
    std::string err;
    std::string graph;
    std::string left;   // where the path reader goes on
  } cases[] = {
      // The header's closing newline skips the whitespace behind it first.
      {"negative site count", "!!KORB 3.1.1 100 160 -1 2 103  \n\n x!y!z\n", -1, "dump file format error #0\n", "",
       "x!y!z\n"},
      {"negative site count, nothing behind", "!!KORB 3.1.1 100 160 -1 2 103x!y\n", -1,
       "dump file format error #0\n", "", "x!y\n"},
      // So does the marker's, before the token is compared.
      {"wrong marker", head + sites + "!!NLRAC \n\n x!y!z\n", -1, "dump file format error #2\n", three, "x!y!z\n"},
      {"marker of 130 bytes", head + sites + std::string(130, 'M') + "\nx!y\n", -1, "dump file format error #2\n",
       three, "MMM\nx!y\n"},
      // A sign without a digit is consumed by the failed conversion.
      {"count that is a bare sign", head + sites + "!!NLREC\n:0!1,-!2\n!!NLEND 2\n x!y!z\n", 0, "",
       three + "one>three 1\none>two 1\n", "x!y!z\n"},
      {"header number that is a bare sign", "!!KORB 3.1.1 + 5 3 2 103\n" + sites, -1, "dump file format error #0\n", "",
       " 5 3 2 103\n" + sites},
      {"entry count that is a bare sign", head + "one -x two 2\n", -1, "read 0 dump file format error #1\n", "",
       "x two 2\n"},
      {"3.0 count that is a bare sign", "!!KORB 3.0 100 160 3 1 100\n" + sites + "!!NLREC\n0!1!-x\n!!NLEND 1\n", -1,
       "dump file format error #3\n", three, "x\n!!NLEND 1\n"},
      {"trailer that is a bare sign", head + sites + "!!NLREC\n\n!!NLEND -\n x!y\n", -1,
       "dump file format error #3\n", three, "\n x!y\n"},
  };
  scratchdir scratch;
  const std::string file = scratch.path + "/case.dump";
  for (const auto& c : cases) {
    restart(5000);
    messagecapture said;
    std::string left;
    EXPECT_EQ(read(c.dump, &left), c.result) << c.what;
    EXPECT_EQ(said.take(), c.err) << c.what;
    EXPECT_EQ(sortedlines(graphtext(*g)), sortedlines(c.graph)) << c.what;
    EXPECT_EQ(left, c.left) << c.what;
    restart(5000);
    writefile(file, c.dump);
    EXPECT_EQ(readnamed(file), c.result) << c.what;
    EXPECT_EQ(said.take(), c.err) << c.what;
    EXPECT_EQ(sortedlines(graphtext(*g)), sortedlines(c.graph)) << c.what;
  }
}

// Numbers of every length, with and without leading zeros, as counts of
// entries and links and as indices, read back to their values: the
// scanner converts short ones eight bytes at a time and leaves long ones
// to a loop, and from a file, which is read in blocks, some numbers are
// cut by a block's end.
TEST_F(DumpRead, NumbersOfEveryLengthReadBackExactly) {
  std::string entries;
  std::string links;
  std::string graph;
  const int nsites = 30000;
  for (int i = 0; i < nsites; i++) {
    // 1 to 18 digits, the digits changing from entry to entry; every
    // third behind zeros.
    const int len = i % 18 + 1;
    int64_t count = 1;
    for (int k = 1; k < len; k++) count = count * 10 + (k + i) % 10;
    const std::string written = (i % 3 == 2 ? "00" : "") + std::to_string(count);
    entries += "s" + std::to_string(i) + " " + written + (i % 5 == 0 ? "\n" : " ");
    graph += "s" + std::to_string(i) + " " + std::to_string(count) + "\n";
  }
  for (int i = 0; i + 1 < nsites; i++) {
    const std::string from = (i % 4 == 1 ? "000" : "") + std::to_string(i);
    const std::string to = (i % 7 == 2 ? "0" : "") + std::to_string(i + 1);
    int64_t count = 1;
    for (int k = 0; k < i % 19; k++) count = count * 10 + (k + i) % 10;
    links += ":" + from + "!" + to + (count > 1 ? "," + std::to_string(count) : "") + (i % 2 == 0 ? "\n" : "");
    graph += "s" + std::to_string(i) + ">s" + std::to_string(i + 1) + " " + std::to_string(count) + "\n";
  }
  const std::string dump = "!!KORB 3.1.1 100 160 " + std::to_string(nsites) + " 2 103\n" + entries +
                           "\n!!NLREC\n" + links + "\n!!NLEND " + std::to_string(nsites - 1) + "\n";
  ASSERT_GT(dump.size(), 2 * kinbuf);
  const std::string want = sortedlines(graph);
  restart(5000);
  messagecapture said;
  EXPECT_EQ(read(dump), 0);
  EXPECT_EQ(said.take(), "");
  EXPECT_EQ(sortedlines(graphtext(*g)) == want, true);
  scratchdir scratch;
  const std::string file = scratch.path + "/numbers.dump";
  writefile(file, dump);
  restart(5000);
  EXPECT_EQ(readnamed(file), 0);
  EXPECT_EQ(said.take(), "");
  // Printing both graphs on a difference would drown the report.
  EXPECT_EQ(sortedlines(graphtext(*g)) == want, true);
}

TEST_F(DumpRead, CountsAtTheTopOfTheRangeWrapWhenCountedOn) {
  ASSERT_EQ(read("!!KORB 3.1.1 1 1 2 9223372036854775807 1\na 9223372036854775807 b 1\n!!NLREC\n"
                 ":0!1,9223372036854775807\n!!NLEND 1\n"),
            0);
  readtext(g, "a!b!c\n");
  EXPECT_EQ(sitecalled(g, "a")->count, INT64_MIN);
  EXPECT_EQ(findlink(g, sitecalled(g, "a"), sitecalled(g, "b"))->count, INT64_MIN);
  EXPECT_EQ(g->narticles, INT64_MIN);
}

TEST_F(DumpRead, AsDumpedIsTheRoundTripsTimeTotals) {
  struct {
    uint32_t start, now;  // the graph's start, and when it is read back
    std::vector<uint32_t> clocks;
  } cases[] = {
      {1000, 9000, {1003, 1003, 1010}},
      {1000, 500, {1003, 1004}},          // read back before the dump's start
      {4294967290u, 4294967295u, {4294967293u, 4294967294u, 4294967295u}},
  };
  for (const auto& c : cases) {
    restart(c.start);
    for (uint32_t t : c.clocks) {
      clockvalue = t;
      readtext(g, "a!b!c\n");
    }
    std::string dump = dumptext(g);
    roundtotals(g, c.now);
    uint32_t start = g->starttime;
    double age = g->totalage;
    restart(c.now);
    ASSERT_EQ(read(dump), 0);
    EXPECT_EQ(start, g->starttime) << c.start;
    EXPECT_EQ(age, g->totalage) << c.start;
  }
}

TEST_F(DumpRead, MissingFileIsReported) {
  scratchdir scratch;
  messagecapture said;
  EXPECT_EQ(readnamed(scratch.path + "/none"), 1);
  EXPECT_EQ(said.take(), "readdumpfile: fopen: No such file or directory\n");
}

TEST_F(DumpRead, ReadsAFileAcrossBlocks) {
  // A dump far larger than the input buffer, written and read back by file.
  restart(1000);
  std::string text;
  for (int i = 0; i < 60000; i++) text += "hub" + std::to_string(i % 50) + "!leaf" + std::to_string(i) + ".example!u\n";
  readtext(g, text);
  std::string graph = sortedlines(graphtext(*g));
  scratchdir scratch;
  std::string name = scratch.path + "/wendrel.dump";
  writedumpfile(g, name.c_str());
  ASSERT_GT(readfile(name).size(), 2 * kinbuf);
  restart(1000);
  EXPECT_EQ(readnamed(name), 0);
  EXPECT_EQ(sortedlines(graphtext(*g)), graph);
  EXPECT_EQ(g->narticles, 60000);
}

// A large dump sizes the indexes from its header's count of entries and
// its trailer's of links before it is read, but never larger than reading
// it record by record would grow them: not when merged into a graph that
// holds its records already, and not when its counts claim more than its
// bytes could hold.
TEST_F(DumpRead, SizesItsIndexesNoLargerThanReadingGrowsThem) {
  const int n = 30000;
  for (int i = 0; i < n; i++) {
    site* s = sitecalled(g, "s" + std::to_string(i) + ".example");
    s->count = i % 9 + 1;
  }
  for (int i = 0; i < n; i++)
    for (int k : {1, 7})
      findlink(g, sitecalled(g, "s" + std::to_string(i) + ".example"),
               sitecalled(g, "s" + std::to_string((i * k + 3) % n) + ".example"))
          ->count = k;
  g->narticles = 9;
  const size_t sitemask = g->siteindex.mask;
  const size_t linkmask = g->linkindex.mask;
  const int64_t nlinks = g->nlinks;
  const std::string graph = sortedlines(graphtext(*g));
  const std::string dump = dumptext(g);
  scratchdir scratch;
  const std::string file = scratch.path + "/wendrel.dump";
  writefile(file, dump);

  // From a file and from memory, and with Path lines behind it.
  restart(5000);
  ASSERT_EQ(readnamed(file), 0);
  EXPECT_EQ(g->siteindex.mask, sitemask);
  EXPECT_EQ(g->linkindex.mask, linkmask);
  EXPECT_TRUE(sortedlines(graphtext(*g)) == graph);
  restart(5000);
  ASSERT_EQ(read(dump), 0);
  EXPECT_EQ(g->siteindex.mask, sitemask);
  EXPECT_EQ(g->linkindex.mask, linkmask);
  restart(5000);
  std::string left;
  ASSERT_EQ(read(dump + "x!y!z\n", &left), 0);
  EXPECT_EQ(left, "x!y!z\n");
  EXPECT_EQ(g->siteindex.mask, sitemask);
  EXPECT_EQ(g->linkindex.mask, linkmask);

  // Merged again: nothing new, nothing grows.
  ASSERT_EQ(readnamed(file), 0);
  EXPECT_EQ(g->siteindex.mask, sitemask);
  EXPECT_EQ(g->linkindex.mask, linkmask);
  EXPECT_EQ(g->nsites, n);
  EXPECT_EQ(g->nlinks, nlinks);

  // Counts far beyond the bytes: the header's is believed for no more
  // entries than four bytes each could make, the trailer's for no more
  // links than two bytes each could make.
  const size_t head = dump.find('\n') + 1;
  const size_t links = dump.find("!!NLREC\n") + 8;
  const size_t tail = dump.find("!!NLEND ");
  auto capfor = [](size_t entries) {
    size_t cap = 4096;
    while (cap < 2 * entries) cap *= 2;
    return cap;
  };
  messagecapture said;
  restart(5000);
  writefile(file, "!!KORB 3.1.1 100 160 4000000 9 103\n" + dump.substr(head));
  EXPECT_EQ(readnamed(file), -1);
  EXPECT_EQ(said.take(), "read 30000 dump file format error #1\n");
  EXPECT_LE(g->siteindex.mask + 1, capfor(dump.size() / 4));
  restart(5000);
  writefile(file, dump.substr(0, tail) + "!!NLEND 4000000\n");
  EXPECT_EQ(readnamed(file), -1);
  EXPECT_EQ(said.take(), "dump file format error #3\n");
  EXPECT_EQ(g->siteindex.mask, sitemask);
  EXPECT_LE(g->linkindex.mask + 1, capfor((tail - links) / 2 + 64));
  EXPECT_TRUE(sortedlines(graphtext(*g)) == graph);

  // On standard input the Path lines follow the dump: the input's end and
  // its size are theirs, not the dump's, even when the last line looks
  // like a trailer claiming millions of links, or a damaged header claims
  // millions of entries with a night's Path lines behind it.
  auto readstdin = [&](const std::string& text, std::string* left) {
    instream in;
    openmemstream(&in, text.data(), text.size());
    std::string err;
    int r = outcome(readdumpfile("-", &in, g, &err), err);
    *left = std::string(in.buf + in.pos, in.end - in.pos);
    closeinstream(&in);
    return r;
  };
  restart(5000);
  ASSERT_EQ(readstdin(dump + "x!y!z\na!!NLEND 4000000\n", &left), 0);
  EXPECT_EQ(left, "x!y!z\na!!NLEND 4000000\n");
  EXPECT_EQ(g->siteindex.mask, sitemask);
  EXPECT_EQ(g->linkindex.mask, linkmask);
  restart(5000);
  std::string paths;
  for (int i = 0; i < 200000; i++) paths += "news.example!feed" + std::to_string(i % 97) + ".example!user\n";
  EXPECT_EQ(readstdin("!!KORB 3.1.1 100 160 4000000 9 103\n" + dump.substr(head) + paths, &left), -1);
  EXPECT_EQ(said.take(), "read 30000 dump file format error #1\n");
  EXPECT_EQ(g->siteindex.mask, sitemask);
}

// Running out of memory part-way through a large dump stops the merge
// exactly where a reader that looked up every record before reading the
// next would have stopped: every record before the one that failed is
// merged, nothing after it, and the stream stands right behind it (with
// "-readdump -" the path reader goes on from there).
TEST_F(DumpRead, OutOfMemoryStopsRightBehindTheRecordThatFailed) {
  const int n = 30000;
  std::string text = "!!KORB 3.1.1 100 160 " + std::to_string(n) + " 9 103\n";
  std::vector<size_t> entryend, linkend;
  for (int i = 0; i < n; i++) {
    text += "s" + std::to_string(i) + ".example " + std::to_string(i % 9 + 1) + (i % 5 == 4 ? "\n" : " ");
    entryend.push_back(text.size());
  }
  text += "!!NLREC\n";
  for (int i = 0; i + 1 < n; i++) {
    text += ":" + std::to_string(i) + "!" + std::to_string(i + 1) + ",2";
    linkend.push_back(text.size());
    if (i % 7 == 6) text += "\n";
  }
  text += "\n!!NLEND " + std::to_string(n - 1) + "\nx!y!z\n";
  auto name = [](int i) { return "s" + std::to_string(i) + ".example"; };
  bool inentries = false, inlinks = false;
  for (size_t limit = 512 * 1024; limit <= 8u << 20; limit += 256 * 1024) {
    restart(5000);
    messagecapture said;
    std::string left;
    setmemlimit(limit);
    int r = read(text, &left);
    setmemlimit(0);
    if (r == 0) break;
    EXPECT_EQ(said.take(), "warning: out of memory\n") << limit;
    EXPECT_EQ(g->narticles, 0) << limit;
    if (g->nsites < n) {
      // Entry nsites failed.
      inentries = true;
      ASSERT_EQ(left, text.substr(entryend[static_cast<size_t>(g->nsites)])) << limit;
      ASSERT_EQ(g->nlinks, 0) << limit;
      for (int i = 0; i < g->nsites; i++) {
        const site* s = findsite(*g, name(i).data(), name(i).size());
        ASSERT_NE(s, nullptr) << limit;
        ASSERT_EQ(s->count, i % 9 + 1) << limit;
      }
    } else {
      // Link nlinks failed.
      inlinks = true;
      ASSERT_LT(g->nlinks, n - 1) << limit;
      ASSERT_EQ(left, text.substr(linkend[static_cast<size_t>(g->nlinks)])) << limit;
      for (int i = 0; i < g->nlinks; i++) {
        const site* a = findsite(*g, name(i).data(), name(i).size());
        const site* b = findsite(*g, name(i + 1).data(), name(i + 1).size());
        ASSERT_EQ(a->links->site, b) << limit;
        ASSERT_EQ(a->links->count, 2) << limit;
      }
    }
  }
  EXPECT_TRUE(inentries);
  EXPECT_TRUE(inlinks);
}

// A dump cut anywhere (a copy that stopped, a disk that filled) merges
// only counts the whole dump holds: a number whose digits run to the end
// of the input may be the front of a longer one (":0!1" of ":0!12") and
// is not merged, whether it is a site's count, a link's target or count.
TEST_F(DumpRead, CutDumpMergesNoNumberItNeverHeld) {
  const std::string dumps[] = {
      "!!KORB 3.1.1 100 160 12 30 103\na 12 b 3 c 45 d 6 e 78 f 9 g 10 h 11 i 12 j 13 k 140 l 15 \n!!NLREC\n"
      ":0!11,25!1:10!2,33!11\n:11!0,17\n!!NLEND 5\n",
      "!!KORB 3.0 100 160 12 30 103\na 12 b 3 c 45 d 6 e 78 f 9 g 10 h 11 i 12 j 13 k 140 l 15\n!!NLREC\n"
      "0!11!25 10!2!33 11!0!17\n!!NLEND 3\n",
      // Signed counts: a sign cut off from its digits is no count of 1.
      "!!KORB 3.1.1 100 160 3 3 103\na 1 b -2 c +3 \n!!NLREC\n:0!1,-5!2,+7:2!0,-1\n!!NLEND 3\n",
  };
  for (const std::string& dump : dumps) {
    messagecapture said;
    restart(5000);
    ASSERT_EQ(read(dump), 0);
    std::vector<std::string> whole = splitlines(graphtext(*g));
    for (size_t cut = 0; cut < dump.size(); cut++) {
      restart(5000);
      std::string left;
      read(dump.substr(0, cut), &left);
      for (const std::string& line : splitlines(graphtext(*g)))
        EXPECT_NE(std::find(whole.begin(), whole.end(), line), whole.end())
            << "cut after " << cut << " bytes: " << dump.substr(0, cut) << "\n" << line;
      // Where it stops and what it says are as before: it read up to the
      // end of what there was.
      EXPECT_EQ(left, "") << cut;
    }
    said.take();
  }
  // The error that stops it stays the same.
  messagecapture said;
  restart(5000);
  const std::string& d = dumps[0];
  EXPECT_EQ(read(d.substr(0, d.find("!11,25") + 2)), -1);
  EXPECT_EQ(said.take(), "dump file format error #3\n");
  EXPECT_EQ(sortedlines(graphtext(*g)), sortedlines("a 12\nb 3\nc 45\nd 6\ne 78\nf 9\ng 10\nh 11\ni 12\nj 13\nk 140\nl 15\n"));
  restart(5000);
  EXPECT_EQ(read(d.substr(0, d.find("k 140") + 4)), -1);
  EXPECT_EQ(said.take(), "read 11 dump file format error #1\n");
  EXPECT_EQ(graphtext(*g).find("k "), std::string::npos);
  // A count cut to its sign is cut as one cut to its comma: the link is
  // not merged, and the error and the place it stops are those of the cut.
  const std::string head = "!!KORB 3.1.1 100 160 3 3 103\na 1 b 2 c 3 \n!!NLREC\n:0!1";
  for (const char* tail : {",", ",-", ",+", ",5"}) {
    restart(5000);
    std::string left;
    EXPECT_EQ(read(head + tail, &left), -1) << tail;
    EXPECT_EQ(said.take(), "dump file format error #3\n") << tail;
    EXPECT_EQ(left, "") << tail;
    EXPECT_EQ(sortedlines(graphtext(*g)), "a 1\nb 2\nc 3\n") << tail;
  }
}

}  // namespace
}  // namespace wendrel
