// The night between two states of a history: the gains of every site and
// link, the interval's articles and times, and the refusal of two dumps
// that are not states of one history; in the library on random histories,
// and end to end (wendrel-dump diff) on the real 1993 headers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dumpread.h"
#include "dumpwrite.h"
#include "dumpplace.h"
#include "historydiff.h"
#include "sitegraph.h"
#include "testutil.h"

namespace wendrel {
namespace {

// A 3.1 dump rewritten in the older 3.0 form: the same header (its
// version 3.0) and sites, each link written whole as "src!dst!count ".
std::string as30(const std::string& dump) {
  // Both markers are searched from the newline before them, which also ends an unfinished or empty
  // line. The 9 skipped below is the length of "\n!!NLREC\n". In a dump without links, rec + 9
  // equals end, so the loop doesn't run and the result says "!!NLEND 0".
  const size_t rec = dump.find("\n!!NLREC\n");
  const size_t end = dump.find("\n!!NLEND ");
  std::string head = dump.substr(0, rec + 9);
  // The version is the first thing after "!!KORB ", so the first match is the header's. Only these
  // five characters of the head change.
  head.replace(head.find("3.1.1"), 5, "3.0");
  std::string links;
  long src = -1;
  int64_t n = 0;
  // A ':' sets the source for the '!' links that follow it, until the next ':'. So ":0!1,3:1!2"
  // becomes "0!1!3 1!2!1 ". Characters that start neither, such as the line breaks between runs,
  // are skipped.
  for (size_t i = rec + 9; i < end;) {
    const char c = dump[i];
    if (c == ':' || c == '!') {
      char* after;
      const long v = std::strtol(dump.c_str() + i + 1, &after, 10);
      // strtol leaves `after` at the first character past the number, so i lands on the ',', '!',
      // ':' or newline that decides what comes next.
      i = static_cast<size_t>(after - dump.c_str());
      if (c == ':') {
        src = v;
        continue;
      }
      // A link without a ",count" stands for a count of one, which the 3.0 form has to spell out.
      long count = 1;
      if (dump[i] == ',') {
        count = std::strtol(dump.c_str() + i + 1, &after, 10);
        i = static_cast<size_t>(after - dump.c_str());
      }
      links += std::to_string(src) + "!" + std::to_string(v) + "!" + std::to_string(count) + " ";
      n++;
    } else {
      i++;
    }
  }
  return head + links + "\n!!NLEND " + std::to_string(n) + "\n";
}

// Path lines over a few names, so that nights share sites and links.
std::string randomnight(std::mt19937* rng, int lines) {
  static const char* const names[] = {"a", "b", "c.example.net", "d", "e.news", "f", "g", "h.edu", "i", "j"};
  std::string s;
  for (int i = 0; i < lines; i++) {
    // Zero to five sites come before the user. A line with none is still an article, so the
    // article count can grow while no site or link does.
    const int len = static_cast<int>((*rng)() % 6);
    if ((*rng)() % 4 == 0) s += "Path: ";
    for (int k = 0; k < len; k++) s += std::string(names[(*rng)() % 10]) + "!";
    s += "user\n";
  }
  return s;
}

class HistoryDiff : public graphtest {
 protected:
  HistoryDiff() : graphtest(1000000) {}

  scratchdir scratch;

  // `text` as the dump file `name`, read back into *h and a graph.
  graphptr state(const std::string& name, const std::string& text, dumphead* h) {
    const std::string path = scratch.path + "/" + name;
    writefile(path, text);
    std::string err;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and can't be
    // used in a function that returns one. The head and the graph are read from the file
    // separately: *h gets the times and the article count, the graph gets the sites and links.
    EXPECT_TRUE(readdumphead(path.c_str(), h, &err)) << err;
    graphptr s = makegraph(clockvalue);
    EXPECT_TRUE(readdumpfile(path.c_str(), nullptr, s.get(), &err)) << err;
    return s;
  }

  // What the history's dump holds after the nights, each merged with the
  // dump before it as wendrel does, the clock moving on.
  std::string history(const std::vector<std::string>& nights) {
    std::string dump;
    for (const auto& night : nights) {
      // Each night begins with an emptied graph. The dump so far is read into it first, so the
      // counts of the new night are added to the old ones and the dump written afterwards holds
      // both.
      restart(clockvalue);
      std::string err;
      if (!dump.empty()) {
        instream in;
        openmemstream(&in, dump.data(), dump.size());
        EXPECT_TRUE(readdump(&in, g, &err)) << err;
        closeinstream(&in);
      }
      clockvalue += 3600;
      readtext(g, night);
      clockvalue += 60;
      if (g->narticles != 0) dump = dumptext(g);
      // A day passes after each dump, so the next night is counted strictly later than the time at
      // which the state before it was written.
      clockvalue += 86400;
    }
    return dump;
  }
};

TEST_F(HistoryDiff, NightOfEveryRandomHistoryIsTheNightAlone) {
  // The seed is fixed and std::mt19937 gives the same sequence on every platform, so a failure's
  // trial number is enough to find the same history again.
  std::mt19937 rng(37);
  for (int trial = 0; trial < 120; trial++) {
    std::vector<std::string> nights;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; i++) nights.push_back(randomnight(&rng, 1 + static_cast<int>(rng() % 40)));
    std::string old = history(nights);
    if (old.empty()) continue;
    // Odd trials give the old state in the 3.0 form, even ones in 3.1. The newer state is always
    // as dumptext writes it, so the diff is also tried across the two forms.
    if (trial % 2 == 1) old = as30(old);
    const std::string x = randomnight(&rng, 1 + static_cast<int>(rng() % 40));
    // The run that merges the old dump and counts the night.
    restart(clockvalue);
    std::string err;
    {
      instream in;
      openmemstream(&in, old.data(), old.size());
      ASSERT_TRUE(readdump(&in, g, &err)) << err;
      closeinstream(&in);
    }
    clockvalue += 1800;
    // The clock stands still while x is read, so this is the arrival time of all the night's
    // articles and therefore their true mean, against which t.mean is checked below.
    const uint32_t counted = clockvalue;
    readtext(g, x);
    clockvalue += 60;
    const std::string fresh = dumptext(g);
    // The night counted alone.
    restart(counted);
    // The same text is counted again in an emptied graph. This is the expected answer: subtracting
    // the old state from the merged one must give what the night gives when nothing came before
    // it.
    readtext(g, x);
    const std::string alone = dumptext(g);
    clockvalue += 60;

    dumphead oh, nh, ah;
    graphptr o = state("old", old, &oh);
    graphptr f = state("new", fresh, &nh);
    graphptr a = state("alone", alone, &ah);
    graphptr night = makegraph(clockvalue);
    nighttimes t;
    ASSERT_TRUE(diffhistory(*o, oh, *f, nh, night.get(), &t, &err)) << err;
    // The lines are sorted on both sides, so only the sites, links and counts have to agree, not
    // the order in which the two graphs list them.
    ASSERT_EQ(sortedlines(graphtext(*night)), sortedlines(graphtext(*a))) << "trial " << trial;
    EXPECT_EQ(night->narticles, a->narticles);
    EXPECT_EQ(t.articles, a->narticles);
    // The night runs from the writing of the old state to the writing of the new one, not from the
    // start in either header.
    EXPECT_EQ(t.start, oh.written);
    EXPECT_EQ(t.end, nh.written);
    // The times are unsigned, so the smaller is taken from the larger; a plain difference would
    // wrap when the mean falls before `counted`. The mean is checked only to within meanbound,
    // since the headers hold means in whole seconds.
    EXPECT_LE(t.mean > counted ? t.mean - counted : counted - t.mean, t.meanbound) << "trial " << trial;
    // Its dump says the same, with the mean time in its header.
    dumphead dh;
    graphptr back = state("night", dumptext(night.get()), &dh);
    EXPECT_EQ(sortedlines(graphtext(*back)), sortedlines(graphtext(*a)));
    EXPECT_EQ(dh.start, t.start);
    EXPECT_EQ(dh.mean, t.mean);
    EXPECT_EQ(dh.articles, t.articles);
  }
}

TEST_F(HistoryDiff, MeanIsBoundedAcrossALongHistory) {
  // A year of nights of 100 articles, then a night of 10: the old
  // articles weigh 3,650 to 1 in the later mean, so the night's mean is
  // known to ceil(36510 / 20) + 1 = 1827 seconds.
  std::string night;
  for (int i = 0; i < 10; i++) night += "a!b!u\n";
  std::string year;
  // Each copy of `night` is 10 articles, so the year holds 36,500 and the later state 36,510.
  for (int i = 0; i < 3650; i++) year += night;
  restart(clockvalue);
  readtext(g, year);
  const std::string old = dumptext(g);
  restart(clockvalue);
  instream in;
  openmemstream(&in, old.data(), old.size());
  std::string err;
  ASSERT_TRUE(readdump(&in, g, &err));
  closeinstream(&in);
  // These 5000 seconds move the mean of all articles by only 5000 * 10 / 36510, about 1.4 seconds.
  // With whole seconds in the header, the fraction lost there is multiplied by 3651 when the
  // night's mean is worked back, hence the wide bound.
  clockvalue += 5000;
  const uint32_t counted = clockvalue;
  readtext(g, night);
  const std::string fresh = dumptext(g);
  dumphead oh, nh;
  graphptr o = state("old", old, &oh);
  graphptr f = state("new", fresh, &nh);
  graphptr n = makegraph(clockvalue);
  nighttimes t;
  ASSERT_TRUE(diffhistory(*o, oh, *f, nh, n.get(), &t, &err)) << err;
  EXPECT_EQ(t.articles, 10);
  // 36510 / 20 is 1825.5, rounded up to 1826, plus 1. The 20 is twice the night's 10 articles.
  EXPECT_EQ(t.meanbound, 1827u);
  EXPECT_LE(t.mean > counted ? t.mean - counted : counted - t.mean, t.meanbound);
  EXPECT_EQ(sortedlines(graphtext(*n)), "a 10\na>b 10\nb 10\n");
}

TEST_F(HistoryDiff, StatesOfNoOneHistoryAreRefusedByTheFirstEntryThatShowsIt) {
  // Sites are numbered from 0 in the order they are listed, so the runs say one>two 3 and
  // two>three 1. The header's numbers are start, time written, sites, articles and mean time.
  const std::string base = "!!KORB 3.1.1 100 160 3 4 120\none 4 two 3 three 1 \n!!NLREC\n:0!1,3:1!2\n!!NLEND 2\n";
  // The cases also fix the order of the checks: in "a site missing" the link two!three is gone as
  // well, yet the reason names the site, so sites are compared before links.
  struct {
    const char* what;
    std::string newer;
    std::string why;
  } cases[] = {
      {"a later start", "!!KORB 3.1.1 101 260 3 6 130\none 6 two 5 three 2 \n!!NLREC\n:0!1,5:1!2,2\n!!NLEND 2\n",
       "it starts at 101, later than 100"},
      {"fewer articles", "!!KORB 3.1.1 100 260 3 3 130\none 6 two 5 three 2 \n!!NLREC\n:0!1,5:1!2,2\n!!NLEND 2\n",
       "it holds 3 articles, fewer than 4"},
      {"a site's count fell", "!!KORB 3.1.1 100 260 3 6 130\none 6 two 2 three 2 \n!!NLREC\n:0!1,5:1!2,2\n!!NLEND 2\n",
       "site two fell from 3 to 2"},
      {"a site missing", "!!KORB 3.1.1 100 260 2 6 130\none 6 two 5 \n!!NLREC\n:0!1,5\n!!NLEND 1\n",
       "site three is missing"},
      {"a link's count fell", "!!KORB 3.1.1 100 260 3 6 130\none 6 two 5 three 2 \n!!NLREC\n:0!1,2:1!2,2\n!!NLEND 2\n",
       "link one!two fell from 3 to 2"},
      {"a link missing", "!!KORB 3.1.1 100 260 3 6 130\none 6 two 5 three 2 \n!!NLREC\n:0!1,5\n!!NLEND 1\n",
       "link two!three is missing"},
  };
  dumphead oh;
  graphptr o = state("old", base, &oh);
  for (const auto& c : cases) {
    dumphead nh;
    graphptr n = state("new", c.newer, &nh);
    graphptr night = makegraph(clockvalue);
    nighttimes t;
    std::string err;
    EXPECT_FALSE(diffhistory(*o, oh, *n, nh, night.get(), &t, &err)) << c.what;
    EXPECT_EQ(err, c.why) << c.what;
  }
  // An earlier start is a history merged into an older one: allowed.
  dumphead nh;
  // Only what grew may appear in the night: one goes from 4 to 6, two from 3 to 5 and one>two from
  // 3 to 5, while four and its link are new. three and two>three stay at 1, gain nothing and are
  // left out below.
  graphptr n = state("new", "!!KORB 3.1.1 50 260 4 6 130\none 6 two 5 three 1 four 2\n!!NLREC\n:0!1,5:1!2:3!0,2\n!!NLEND 3\n",
                     &nh);
  graphptr night = makegraph(clockvalue);
  nighttimes t;
  std::string err;
  ASSERT_TRUE(diffhistory(*o, oh, *n, nh, night.get(), &t, &err)) << err;
  EXPECT_EQ(sortedlines(graphtext(*night)), "four 2\nfour>one 2\none 2\none>two 2\ntwo 2\n");
  // The start is the 160 at which the old state was written, although the newer header starts at
  // 50.
  EXPECT_EQ(t.start, 160u);
  EXPECT_EQ(t.end, 260u);
  EXPECT_EQ(t.articles, 2);
}

TEST_F(HistoryDiff, EmptyNightStartsAndEndsWhenTheStateWasWritten) {
  const std::string base = "!!KORB 3.1.1 100 160 1 4 120\none 4 \n!!NLREC\n\n!!NLEND 0\n";
  dumphead oh;
  graphptr o = state("old", base, &oh);
  graphptr night = makegraph(clockvalue);
  nighttimes t;
  emptynight(oh, night.get(), &t);
  EXPECT_EQ(t.articles, 0);
  EXPECT_EQ(t.start, 160u);
  // With no articles there is nothing to average, so the mean takes the same time as the start.
  EXPECT_EQ(t.mean, 160u);
  clockvalue = 170;
  std::string s;
  outbuf out;
  openoutbuf(&out, -1, &s);
  // The third argument makes writedump write a graph without articles. Called without it, as in
  // the dump writer's tests, it returns false and writes nothing.
  EXPECT_TRUE(writedump(&out, night.get(), true));
  closeoutbuf(&out);
  EXPECT_EQ(s, "!!KORB 3.1.1 160 170 0 0 160\n\n!!NLREC\n\n!!NLEND 0\n");
}

// End to end: wendrel-dump diff of the dumps that wendrel writes.
runresult tool(const std::vector<std::string>& args, const std::string& dir) {
  return runbin(WENDREL_DUMP_BIN, args, "", dir);
}

// What the dump file says of its sites and links (sorted tables) and
// articles.
std::string content(const std::string& dir, const std::string& dump) {
  runresult s = tool({"sites", dump}, dir);
  runresult l = tool({"links", dump}, dir);
  std::string head = splitlines(readfile(dir + "/" + dump))[0];
  std::vector<std::string> w;
  // Splits the header at its spaces; the last field has no space after it, so sp is npos and ends
  // the loop. In "!!KORB 3.1.1 100 160 3 2 103" w[5] is the 2, the articles. The times are left
  // out, as a night from diff and one counted alone don't share them.
  for (size_t at = 0, sp; at != std::string::npos; at = sp == std::string::npos ? sp : sp + 1) {
    sp = head.find(' ', at);
    w.push_back(head.substr(at, sp == std::string::npos ? sp : sp - at));
  }
  return sortedlines(s.out) + sortedlines(l.out) + "articles " + w[5] + "\n";
}

TEST(HistoryDiffTool, NightsOfTheRealHeadersAreEachNightAlone) {
  const std::string real = realpathsfile();
  std::string text = real.empty() ? readfile(sourcepath("examples/paths.txt")) : readfile(real);
  std::vector<std::string> lines = splitlines(text);
  scratchdir scratch;
  const std::string& dir = scratch.path;
  const size_t nights = 5;
  for (size_t n = 0; n < nights; n++) {
    std::string night;
    // The bounds are rounded down the same way for neighbouring nights, so each line falls in
    // exactly one of them. Twelve lines would be cut at 0, 2, 4, 7, 9 and 12.
    for (size_t i = lines.size() * n / nights; i < lines.size() * (n + 1) / nights; i++) night += lines[i] + "\n";
    writefile(dir + "/night", night);
    for (const char* form : {"3.1", "3.0"}) {
      std::string err;
      if (n == 0) {
        // The first night has no state before it: the whole is the night.
        ASSERT_EQ(runbash("\"$W\" -host x < night > /dev/null && cp wendrel.dump history.dump", dir, &err), 0) << err;
        break;
      }
      if (std::string(form) == "3.0") writefile(dir + "/old.dump", as30(readfile(dir + "/history.dump")));
      else writefile(dir + "/old.dump", readfile(dir + "/history.dump"));
      // Each run of wendrel leaves its dump as wendrel.dump in this directory, so it must be
      // renamed before the next run replaces it. The first run merges old.dump with the night, the
      // second counts the night alone, and && stops the chain at the first failure.
      ASSERT_EQ(runbash("\"$W\" -host x -readdump old.dump < night > /dev/null && mv wendrel.dump new.dump && "
                        "\"$W\" -host x < night > /dev/null && mv wendrel.dump alone.dump && "
                        "\"$D\" diff -o night.dump old.dump new.dump",
                        dir, &err),
                0)
          << err;
      EXPECT_EQ(err, "");
      EXPECT_EQ(content(dir, "night.dump"), content(dir, "alone.dump")) << "night " << n << ", " << form;
      // Standard output is the same dump.
      runresult r = tool({"diff", "old.dump", "new.dump"}, dir);
      EXPECT_EQ(r.status, 0);
      // The comparison starts at the first newline because the header holds the time of writing,
      // which can differ between the two runs of diff.
      EXPECT_EQ(r.out.substr(r.out.find('\n')), readfile(dir + "/night.dump").substr(readfile(dir + "/night.dump").find('\n')));
      // The history moves on only after the last form. Both forms of a night must start from the
      // same old state; moving on after "3.1" would count the night twice under "3.0".
      if (std::string(form) == "3.0") writefile(dir + "/history.dump", readfile(dir + "/new.dump"));
    }
  }
}

TEST(HistoryDiffTool, RefusalsSameFilesAndUsage) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  writefile(dir + "/old.dump", "!!KORB 3.1.1 100 160 3 4 120\none 4 two 3 three 1 \n!!NLREC\n:0!1,3:1!2\n!!NLEND 2\n");
  writefile(dir + "/fell.dump", "!!KORB 3.1.1 100 260 3 6 130\none 6 two 5 three 2 \n!!NLREC\n:0!1,2:1!2,2\n!!NLEND 2\n");
  writefile(dir + "/copy.dump", readfile(dir + "/old.dump"));
  writefile(dir + "/bad.dump", "!!KORB 3.1.1 100\n");
  runresult r = tool({"diff", "old.dump", "fell.dump"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "wendrel-dump: fell.dump is not a later state of old.dump: link one!two fell from 3 to 2\n");
  r = tool({"diff", "fell.dump", "old.dump"}, dir);
  // The same pair the other way round is refused by the header alone: the article counts are
  // compared before any site or link.
  EXPECT_EQ(r.err, "wendrel-dump: old.dump is not a later state of fell.dump: it holds 4 articles, fewer than 6\n");
  // Nothing is written where a refused night would have gone.
  r = tool({"diff", "-o", "night.dump", "old.dump", "fell.dump"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fileexists(dir + "/night.dump"));
  // Nor over a state it reads.
  r = tool({"diff", "-o", "fell.dump", "old.dump", "fell.dump"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "wendrel-dump: fell.dump is fell.dump, which diff reads; the night is not written over it\n");
  // The 2 is the first digit of 260, when fell.dump was written. A night written over it would
  // start at 160 instead of 100, so this prefix shows that the file was left alone.
  EXPECT_EQ(readfile(dir + "/fell.dump").substr(0, 18), "!!KORB 3.1.1 100 2");
  r = tool({"diff", "old.dump", "bad.dump"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "bad.dump: dump file format error #0\n");
  r = tool({"diff", "old.dump", "none.dump"}, dir);
  EXPECT_EQ(r.err, "none.dump: readdumpfile: fopen: No such file or directory\n");

  // One state twice: an empty night, starting when it was written.
  const std::string emptynight = "\n\n!!NLREC\n\n!!NLEND 0\n";
  // The same path given twice and a separate copy with equal contents are told apart in the
  // message, but both succeed with an empty night.
  for (auto [other, said] : {std::pair{"old.dump", "is the same file as"}, {"copy.dump", "holds the same bytes as"}}) {
    r = tool({"diff", "-o", "night.dump", "old.dump", other}, dir);
    EXPECT_EQ(r.status, 0) << other;
    EXPECT_EQ(r.err, "wendrel-dump: " + std::string(other) + " " + said + " old.dump; no traffic between them\n");
    std::string night = readfile(dir + "/night.dump");
    const std::string head = night.substr(0, night.find('\n'));
    EXPECT_EQ(head.substr(0, 17), "!!KORB 3.1.1 160 ");
    // The search from 17 passes over the time of writing, which depends on when the test runs.
    // What is left is no sites, no articles and a mean equal to the start.
    EXPECT_EQ(head.substr(head.find(' ', 17)), " 0 0 160");
    EXPECT_EQ(night.substr(night.find('\n')), emptynight);
    // Every verb reads it: a night without traffic.
    runresult rep = tool({"report", "-host", "x", "night.dump"}, dir);
    EXPECT_EQ(rep.status, 0);
    EXPECT_EQ(rep.err, "report: no traffic\n");
    EXPECT_EQ(tool({"sites", "night.dump"}, dir).out, "site\tcount\n");
  }

  struct {
    std::vector<std::string> args;
    std::string err;
  } usage[] = {
      {{"diff", "old.dump"}, "wendrel-dump: diff needs two dumps, OLD and NEW\n"},
      {{"diff", "old.dump", "fell.dump", "copy.dump"}, "wendrel-dump: diff needs two dumps, OLD and NEW\n"},
      {{"diff", "old.dump", "-"}, "wendrel-dump: diff reads OLD and NEW from files, not from standard input\n"},
      {{"diff", "-twice", "old.dump", "fell.dump"}, "wendrel-dump: option '-twice' is not for diff\n"},
  };
  for (const auto& u : usage) {
    r = tool(u.args, dir);
    // Wrong usage exits with 2, while states or files that are refused exit with 1. Only the
    // beginning of the message is compared, so more text may follow it.
    EXPECT_EQ(r.status, 2) << u.err;
    EXPECT_EQ(r.err.substr(0, u.err.size()), u.err);
  }
}

}  // namespace
}  // namespace wendrel
