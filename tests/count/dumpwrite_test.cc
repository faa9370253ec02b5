// The dump writer.
#include "dumpread.h"
#include "dumpwrite.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "clock.h"
#include "dumpplace.h"
#include "pathinput.h"
#include "report.h"
#include "sitegraph.h"
#include "testutil.h"
#include "worksplit.h"

namespace wendrel {
namespace {

class DumpWrite : public graphtest {
 protected:
  DumpWrite() : graphtest(100) {}
};

TEST_F(DumpWrite, FiveLineExample) {
  clockvalue = 103;
  readtext(g, "one!two!three!u\n");
  clockvalue = 104;
  readtext(g, "one!two!x\n");
  clockvalue = 160;
  EXPECT_EQ(dumptext(g),
            "!!KORB 3.1.1 100 160 3 2 103\n"
            "one 2 three 1 two 2 \n"
            "!!NLREC\n"
            ":0!2,2:2!1\n"
            "!!NLEND 2\n");
  EXPECT_EQ(sitecalled(g, "one")->index, 0);
  EXPECT_EQ(sitecalled(g, "three")->index, 1);
  EXPECT_EQ(sitecalled(g, "two")->index, 2);
}

TEST_F(DumpWrite, OnlyEmptyPathsStillMakeADump) {
  readtext(g, "x\n\nPath: \n");
  EXPECT_EQ(dumptext(g), "!!KORB 3.1.1 100 100 0 3 100\n\n!!NLREC\n\n!!NLEND 0\n");
}

TEST_F(DumpWrite, NothingCountedWritesNothing) {
  std::string s;
  outbuf o;
  openoutbuf(&o, -1, &s);
  EXPECT_FALSE(writedump(&o, g));
  closeoutbuf(&o);
  EXPECT_EQ(s, "");
}

TEST_F(DumpWrite, LinesBreakOnceTheirEntriesPass120Characters) {
  std::string in;
  for (int i = 0; i < 300; i++) in += "hub" + std::to_string(i % 3) + "!site" + std::to_string(i) + ".example.org!u\n";
  readtext(g, in);
  std::string d = dumptext(g);
  size_t marker = d.find("\n!!NLREC\n");
  size_t trailer = d.find("\n!!NLEND ");
  ASSERT_NE(marker, std::string::npos);
  ASSERT_NE(trailer, std::string::npos);
  // Each line's entries (or runs) pass 120 characters only with their
  // last one; separators are not counted.
  struct section {
    std::string text;
    char sep;
  } sections[] = {
      {d.substr(d.find('\n') + 1, marker - d.find('\n') - 1), ' '},
      {d.substr(marker + 9, trailer - marker - 9), ':'},
  };
  for (const auto& sec : sections) {
    std::vector<std::string> ls = splitlines(sec.text);
    ASSERT_GT(ls.size(), 2u);
    for (size_t i = 0; i < ls.size(); i++) {
      std::vector<size_t> items;  // lengths of the entries or runs
      if (sec.sep == ' ') {
        std::vector<std::string> words;
        std::istringstream w(ls[i]);
        for (std::string x; w >> x;) words.push_back(x);
        ASSERT_EQ(words.size() % 2, 0u);
        for (size_t k = 0; k < words.size(); k += 2) items.push_back(words[k].size() + 1 + words[k + 1].size());
      } else {
        size_t at = 0;
        for (size_t next; (next = ls[i].find(':', at + 1)) != std::string::npos; at = next) items.push_back(next - at);
        items.push_back(ls[i].size() - at);
      }
      size_t tally = 0;
      for (size_t len : items) tally += len;
      bool broken = i + 1 < ls.size() || sec.text.back() == '\n';
      if (broken) {
        EXPECT_GT(tally, 120u) << ls[i];
        EXPECT_LE(tally - items.back(), 120u) << ls[i];
      } else {
        EXPECT_LE(tally, 120u) << ls[i];
      }
    }
  }
  // A hub's run is never broken, however long it is.
  for (const auto& l : splitlines(sections[1].text)) EXPECT_EQ(l.find('\n'), std::string::npos);
}

TEST_F(DumpWrite, OnlyACountOfOneGoesBare) {
  site* a = sitecalled(g, "a");
  const char* names[] = {"b", "c", "d", "e"};
  int64_t counts[] = {1, 0, -5, INT64_MAX};
  for (int i = 0; i < 4; i++) findlink(g, a, sitecalled(g, names[i]))->count = counts[i];
  g->narticles = 1;
  std::string d = dumptext(g);
  auto idx = [&](const char* n) { return std::to_string(sitecalled(g, n)->index); };
  EXPECT_NE(d.find(":" + idx("a") + "!" + idx("e") + ",9223372036854775807!" + idx("d") + ",-5!" + idx("c") + ",0!" +
                   idx("b") + "\n"),
            std::string::npos)
      << d;
}

// Entries and runs are built in place in the output buffer: names of every
// length, the longest numbers and a name too long for that, at every
// place of a buffer that fills again and again, come out as the format
// says, which the test spells out on its own, with one CPU and with two:
// hubs with runs of thousands of links, and the empty name's site with its
// links, from and to it, come out the same.
TEST_F(DumpWrite, EveryNameAndNumberComesOutWholeWhereverTheBufferEnds) {
  const int64_t counts[] = {0, 1, -1, 7, 10, 99, 100, 12345, INT64_MAX, INT64_MIN, -9, 1000000007};
  std::vector<site*> sites;
  for (int i = 0; i < 12000; i++) {
    // Lengths 1 to 140 over and over, and now and then one of 1500 bytes.
    std::string name = std::to_string(i) + ".";
    size_t len = i % 997 == 5 ? 1500 : 1 + static_cast<size_t>(i) % 140;
    while (name.size() < len) name += static_cast<char>('a' + name.size() % 26);
    name.resize(std::max(len, std::to_string(i).size()));
    site* s = sitecalled(g, name);
    s->count = counts[i % 12];
    sites.push_back(s);
  }
  for (size_t i = 0; i < sites.size(); i++)
    for (size_t k = 1; k <= i % 4; k++) findlink(g, sites[i], sites[(i * 7919 + k * 104729) % sites.size()])->count = counts[(i + k) % 12];
  // Runs of 4095 links (with their source, a batch exactly), 4096 and 9003.
  for (size_t h : {size_t{17}, size_t{18}, size_t{19}})
    for (size_t k = 0; k < (h == 19 ? 9000u : 4094u); k++)
      findlink(g, sites[h], sites[(k * 31 + h) % sites.size()]);
  site* none = sitecalled(g, "");
  none->count = 3;
  for (size_t k = 0; k < 50; k++) {
    findlink(g, none, sites[k * 13]);
    findlink(g, sites[k * 17], none);
  }
  g->narticles = 5;

  const auto dumpnow = [&] {
    std::string want;
    size_t tally = 0;
    int64_t entries = 0;
    walksites(*g, [&](const site* s) {
      if (s->len == 0) return;
      std::string e = std::string(s->name) + " " + std::to_string(s->count);
      tally += e.size();
      want += e + (tally > 120 ? "\n" : " ");
      if (tally > 120) tally = 0;
      EXPECT_EQ(s->index, entries++);
    });
    EXPECT_EQ(none->index, -1);
    want += "\n!!NLREC\n";
    tally = 0;
    int64_t links = 0;
    walksites(*g, [&](const site* s) {
      if (s->len == 0) return;
      std::string run;
      for (const link* l = s->links; l != nullptr; l = l->next) {
        if (l->site->len == 0) continue;
        run += "!" + std::to_string(l->site->index) + (l->count != 1 ? "," + std::to_string(l->count) : "");
        links++;
      }
      if (run.empty()) return;
      run = ":" + std::to_string(s->index) + run;
      tally += run.size();
      want += run;
      if (tally > 120) {
        want += "\n";
        tally = 0;
      }
    });
    return want + "\n!!NLEND " + std::to_string(links) + "\n";
  };
  for (int cpus : {1, 2}) {
    worksplit split;
    split.workers = cpus;
    setworksplit(split);
    for (site* s : sites) s->index = 12345;
    const std::string d = dumptext(g);
    setworksplit(worksplit{});
    ASSERT_GT(d.size(), 3 * koutbuf);
    EXPECT_EQ(d.substr(d.find('\n') + 1), dumpnow()) << cpus;
  }
}

TEST_F(DumpWrite, SiteWithTheEmptyNameIsLeftOut) {
  readtext(g, "!a!b\nc!a!x\n");  // "" -> a, c -> a
  std::string d = dumptext(g);
  EXPECT_EQ(sitecalled(g, "")->index, -1);
  std::string a = std::to_string(sitecalled(g, "a")->index);
  std::string c = std::to_string(sitecalled(g, "c")->index);
  std::vector<std::string> ls = splitlines(d);
  ASSERT_EQ(ls.size(), 5u) << d;
  EXPECT_EQ(ls[0].substr(0, 13), "!!KORB 3.1.1 ");
  EXPECT_NE(ls[0].find(" 2 2 "), std::string::npos) << ls[0];  // 2 sites, 2 articles
  EXPECT_EQ(ls[3], ":" + c + "!" + a);
  EXPECT_EQ(ls[4], "!!NLEND 1");
  EXPECT_EQ(ls[1], a == "0" ? "a 2 c 1 " : "c 1 a 2 ");
}

TEST_F(DumpWrite, TheReportChangesNothingTheDumpHolds) {
  // x is the report's local host; the empty name comes from "!c".
  readtext(g, "x!a!b!u\n!c!d\n");
  const std::string graphbefore = graphtext(*g);
  const std::string dumpbefore = dumptext(g);
  std::string rep;
  outbuf o;
  openoutbuf(&o, -1, &rep);
  report(&o, *g, "x", 1);
  closeoutbuf(&o);
  EXPECT_EQ(graphtext(*g), graphbefore);
  std::string d = dumptext(g);
  EXPECT_EQ(d, dumpbefore);
  EXPECT_EQ(splitlines(d)[0].substr(13), "100 100 4 2 100");
  restart(100);
  instream in;
  openmemstream(&in, d.data(), d.size());
  std::string err;
  EXPECT_TRUE(readdump(&in, g, &err)) << err;
  closeinstream(&in);
  EXPECT_EQ(sortedlines(graphtext(*g)), "a 1\na>b 1\nb 1\nc 1\nx 1\nx>a 1\n");
}

class DumpFile : public DumpWrite {
 protected:
  scratchdir scratch;
};

TEST_F(DumpFile, ReplacesTheOldDumpAndLeavesNothingElse) {
  std::string name = scratch.path + "/wendrel.dump";
  writefile(name, "old");
  readtext(g, "a!b!c\n");
  writedumpfile(g, name.c_str());
  EXPECT_EQ(readfile(name).substr(0, 6), "!!KORB");
  EXPECT_EQ(listdir(scratch.path), std::vector<std::string>{"wendrel.dump"});
}

TEST_F(DumpFile, NewDumpKeepsTheOldOnesMode) {
  std::string name = scratch.path + "/wendrel.dump";
  writefile(name, "old");
  ::chmod(name.c_str(), 0640);
  readtext(g, "a!b!c\n");
  writedumpfile(g, name.c_str());
  struct stat st;
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ::unlink(name.c_str());
  mode_t mask = ::umask(022);
  writedumpfile(g, name.c_str());
  ::umask(mask);
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(DumpFile, EmptyRunLeavesTheOldDump) {
  std::string name = scratch.path + "/wendrel.dump";
  writefile(name, "months of counts");
  writedumpfile(g, name.c_str());
  EXPECT_EQ(readfile(name), "months of counts");
  EXPECT_EQ(listdir(scratch.path), std::vector<std::string>{"wendrel.dump"});
}

// A dump of several megabytes is flushed to disk ahead of its fsync
// while it is written. A write-back that fails there is told to that
// flush only, and must still keep the old dump.
int flushesahead = 0;
int failingflush(int) {
  flushesahead++;
  if (flushesahead > 1) return 0;
  errno = EIO;
  return -1;
}
int countingflush(int fd) {
  flushesahead++;
  return ::fdatasync(fd);
}

TEST_F(DumpFile, AFailedFlushAheadKeepsTheOldDump) {
  // About 2.5 steps of flushing: 120,000 sites of 150 bytes, and a link
  // from each.
  std::vector<site*> sites;
  for (int i = 0; i < 120000; i++) {
    std::string name = std::to_string(i) + std::string(150, 'n');
    sites.push_back(sitecalled(g, name.substr(0, 150)));
  }
  for (size_t i = 0; i < sites.size(); i++) findlink(g, sites[i], sites[(i * 7919) % sites.size()]);
  g->narticles = 3;
  const std::string want = dumptext(g);
  ASSERT_GT(want.size(), 2 * ksyncstep);
  std::string name = scratch.path + "/wendrel.dump";
  for (flushfn fn : {failingflush, countingflush}) {
    writefile(name, "months of counts");
    flushesahead = 0;
    runcontext ctx;
    ctx.clock = fixedclock;
    ctx.flush = fn;
    scopedcontext flushing(ctx);
    messagecapture said;
    const bool ok = writedumpfile(g, name.c_str());
    EXPECT_GE(flushesahead, 1);
    if (fn == failingflush) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(said.take(), "writedumpfile: fsync: Input/output error\n");
      EXPECT_EQ(readfile(name), "months of counts");
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(said.take(), "");
      // Compared whole, but not printed: it is megabytes long.
      EXPECT_TRUE(readfile(name) == want);
    }
    EXPECT_EQ(listdir(scratch.path), std::vector<std::string>{"wendrel.dump"});
  }
}

TEST_F(DumpFile, UncreatableFileIsReported) {
  readtext(g, "a!b!c\n");
  std::string name = scratch.path + "/missing/wendrel.dump";
  messagecapture said;
  writedumpfile(g, name.c_str());
  EXPECT_EQ(said.take(), "writedumpfile: fopen: No such file or directory\n");
  EXPECT_EQ(listdir(scratch.path), std::vector<std::string>{});
}


// The safety of the dump on the real binary.
TEST(DumpRun, WriteErrorKeepsTheOldDumpAndStillReports) {
  scratchdir scratch;
  writefile(scratch.path + "/wendrel.dump", "old dump\n");
  // A file size limit far below the new dump's size makes its writes fail.
  runresult r = runwendrelbin({"-host", "news.local.example.net"}, readfile(sourcepath("examples/paths.txt")),
                              scratch.path, "", "ulimit -f 2; exec");
  // The limit holds for the report's file too.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "writedumpfile: write: File too large\nreport: write: File too large\n");
  EXPECT_EQ(r.out.substr(0, 19), "ZCZC begin tarnivo ");
  EXPECT_EQ(readfile(scratch.path + "/wendrel.dump"), "old dump\n");
  EXPECT_EQ(listdir(scratch.path), std::vector<std::string>{"wendrel.dump"});
}

TEST(DumpRun, EmptyRunKeepsTheOldDump) {
  scratchdir scratch;
  writefile(scratch.path + "/wendrel.dump", "old dump\n");
  for (const char* input : {"", "a!b!c"}) {
    runresult r = runwendrelbin({"-host", "a"}, input, scratch.path);
    EXPECT_EQ(r.err, "report: no traffic\n");
    EXPECT_EQ(readfile(scratch.path + "/wendrel.dump"), "old dump\n");
    EXPECT_EQ(listdir(scratch.path), std::vector<std::string>{"wendrel.dump"});
  }
}

TEST(DumpRun, RunLeavesItsDump) {
  scratchdir scratch;
  runresult r = runwendrelbin({"-host", "x"}, "x!a!b!u\n", scratch.path);
  std::string d = readfile(scratch.path + "/wendrel.dump");
  EXPECT_EQ(d.substr(0, 13), "!!KORB 3.1.1 ");
  EXPECT_EQ(d.substr(d.find('\n') + 1), "a 1 b 1 x 1 \n!!NLREC\n:0!1:2!0\n!!NLEND 2\n");
  EXPECT_EQ(r.out.substr(0, 19), "ZCZC begin tarnivo ");
}

}  // namespace
}  // namespace wendrel
