#include "report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "clock.h"
#include "pathinput.h"
#include "sitegraph.h"
#include "testutil.h"
#include "worksplit.h"

namespace wendrel {
namespace {

class Report : public graphtest {
 protected:
  Report() : graphtest(1000) {}

  // The report of the graph.
  std::string run(const char* host, int level = 1) {
    std::string s;
    outbuf o;
    openoutbuf(&o, -1, &s);
    report(&o, *g, host, level);
    closeoutbuf(&o);
    return s;
  }
  static std::string secondbody(const std::string& r) {
    size_t b = r.find("ZCZC begin wendrel");
    b = r.find('\n', b) + 1;
    return r.substr(b, r.find("ZCZC end wendrel") - b);
  }
  // Counts the kept path `p` (the article's count is set by the tests).
  void path(const std::string& p) { readtext(g, p + "!user\n"); }
};

TEST_F(Report, SixLineExample) {
  readtext(g, "x!a!b!u\nx!a!b!u\nx!a!c!u\nx!a!c!u\n");
  EXPECT_EQ(run("x"),
            "ZCZC begin tarnivo 3.1.1 x 1 4 0.0\n"
            "4\ta\n"
            "ZCZC end tarnivo x\n"
            "ZCZC begin wendrel 3.1.1 x 1 4 0.0\n"
            "a H 2 Z c U 2 Z b U \n"
            "ZCZC end wendrel x\n");
}

TEST_F(Report, MeanAgeInDays) {
  readtext(g, "a!b!c\n");
  clockvalue = 1000 + 2 * 86400 + 43200;
  EXPECT_EQ(run("a").substr(0, 37), "ZCZC begin tarnivo 3.1.1 a 1 1 2.5\nZC");
}

TEST_F(Report, WrapsByTheTally) {
  const std::string n67(67, 'N'), n68(68, 'M'), n126(126, 'L');
  struct {
    std::string name;
    int links;
    std::string body;
  } cases[] = {
      // The first link fits beside a 67-byte prefix; every later one wraps.
      {n67, 3, n67 + " H 1 Z t3 U \n" + n67 + " H 1 Z t2 U \n" + n67 + " H 1 Z t1 U \n"},
      // From 68 bytes on, the prefix alone passes the limit.
      {n68, 2, n68 + " H \n" + n68 + " H 1 Z t2 U \n" + n68 + " H 1 Z t1 U \n"},
      // Names too long for a 128-byte prefix buffer keep their whole prefix.
      {n126, 1, n126 + " H \n" + n126 + " H 1 Z t1 U \n"},
      {"hub", 8, "hub H 1 Z t8 U 1 Z t7 U 1 Z t6 U 1 Z t5 U 1 Z t4 U 1 Z t3 U \nhub H 1 Z t2 U 1 Z t1 U \n"},
  };
  for (const auto& c : cases) {
    restart(1000);
    for (int i = 1; i <= c.links; i++) path(c.name + "!t" + std::to_string(i));
    g->narticles = 3;
    EXPECT_EQ(secondbody(run("local")), c.body) << c.name.size();
  }
}

TEST_F(Report, LocalSiteIsLeftOutEverywhere) {
  // a's only link goes to the local site x: its line is the bare prefix.
  readtext(g, "a!x!u\nx!b!u\n");
  std::string r = run("x");
  EXPECT_EQ(r,
            "ZCZC begin tarnivo 3.1.1 x 1 2 0.0\n"
            "1\ta\n"
            "ZCZC end tarnivo x\n"
            "ZCZC begin wendrel 3.1.1 x 1 2 0.0\n"
            "a H \n"
            "ZCZC end wendrel x\n");
}

TEST_F(Report, HostIsMatchedByteForByte) {
  readtext(g, "X!a!b!u\n");
  int64_t before = g->nsites;
  EXPECT_EQ(run("x"),
            "ZCZC begin tarnivo 3.1.1 x 1 1 0.0\n"
            "1\tX\n"
            "1\ta\n"
            "ZCZC end tarnivo x\n"
            "ZCZC begin wendrel 3.1.1 x 1 1 0.0\n"
            "X H 1 Z a U \n"
            "a H 1 Z b U \n"
            "ZCZC end wendrel x\n");
  EXPECT_EQ(g->nsites, before);  // the report creates nothing, not even x
}

TEST_F(Report, OneHundredthExactlyIsNotEnough) {
  path("a!b");
  path("c!d");
  path("c!d");
  path("c!e");
  path("f!g");
  sitecalled(g, "f")->count = 2;
  g->narticles = 100;
  // a (count 1) is not listed; c's link to e (count 1) is not shown; f is
  // listed but its only link does not qualify, so it writes nothing at all.
  EXPECT_EQ(secondbody(run("local")), "c H 2 Z d U \n");
}

TEST_F(Report, LevelsWidenTheListings) {
  site* big = sitecalled(g, "big");
  site* small = sitecalled(g, "small");
  site* s1 = sitecalled(g, "s1");
  site* s2 = sitecalled(g, "s2");
  big->count = 10;
  small->count = 1;
  findlink(g, big, s1)->count = 5;
  findlink(g, big, s2)->count = 1;
  findlink(g, small, s1)->count = 1;
  g->narticles = 200;
  struct {
    int level;
    std::string first, second;
  } cases[] = {
      {0, "10\tbig\n", "big H 5 Z s1 U \n"},
      {1, "1\tsmall\n10\tbig\n", "big H 5 Z s1 U \n"},
      {2, "1\tsmall\n10\tbig\n", "small H 1 Z s1 U \nbig H 1 Z s2 U 5 Z s1 U \n"},
  };
  for (const auto& c : cases) {
    std::string lv = std::to_string(c.level);
    EXPECT_EQ(run("local", c.level), "ZCZC begin tarnivo 3.1.1 local " + lv + " 200 0.0\n" + c.first +
                                         "ZCZC end tarnivo local\nZCZC begin wendrel 3.1.1 local " + lv +
                                         " 200 0.0\n" + c.second + "ZCZC end wendrel local\n")
        << c.level;
  }
}

// The first section's walk notes the busy sites for the second, up to a
// point, after which the second walks the table again, as it always does
// at level 2. When every site with links is busy and every link shows,
// level 1 and level 2 list the same: below that point, at it, and past it.
TEST_F(Report, TheBusySitesNotedAreTheBusySitesWalked) {
  for (int n : {5, 2047, 2048, 2049, 6000}) {
    restart(1000);
    std::vector<site*> sites;
    for (int i = 0; i < n; i++) {
      // Names of every length to 130 (the section is built in place).
      std::string name = "s" + std::to_string(i) + "-";
      name.resize(std::max(name.size(), static_cast<size_t>(i % 131)), 'x');
      sites.push_back(sitecalled(g, name));
      sites.back()->count = 1 + i % 5;
    }
    for (int i = 0; i < n; i++) findlink(g, sites[static_cast<size_t>(i)], sites[static_cast<size_t>((i + 1) % n)])->count = 2;
    g->narticles = 1;
    const std::string one = run("local", 1);
    const std::string two = run("local", 2);
    EXPECT_EQ(secondbody(one), secondbody(two)) << n;
    const std::string second = secondbody(one);
    size_t shown = 0;
    for (size_t at = 0; (at = second.find(" Z ", at)) != std::string::npos; at++) shown++;
    EXPECT_EQ(shown, static_cast<size_t>(n)) << n;
  }
}

// A large graph's first section is listed by two threads when there are
// two CPUs: the report is the one a single thread writes, at every level,
// with busy sites in every part of the table (fewer than can be noted,
// exactly as many, one more, and many more), names too long to be built
// in place, the empty name, and the local site among them.
TEST_F(Report, TwoThreadsWriteWhatOneWrites) {
  constexpr int n = 40000;
  for (int busy : {100, 2048, 2049, 5000}) {
    restart(1000);
    std::vector<site*> sites;
    for (int i = 0; i < n; i++) {
      std::string name = "s" + std::to_string(i) + ".example";
      if (i % 9973 == 7) name.resize(1500, 'y');
      sites.push_back(sitecalled(g, i == 3 ? std::string() : name));
      sites.back()->count = i % (n / busy) == 0 ? 5 : 1;
    }
    for (int i = 0; i < n; i++)
      for (int k = 1; k <= 1 + i % 2; k++)
        findlink(g, sites[static_cast<size_t>(i)], sites[static_cast<size_t>((i * 7 + k) % n)])->count = 1 + (i + k) % 3;
    g->narticles = 100;
    for (int level : {0, 1, 2}) {
      std::string want;
      for (int cpus : {1, 2}) {
        worksplit split;
        split.workers = cpus;
        setworksplit(split);
        const std::string got = run("s17.example", level);
        setworksplit(worksplit{});
        if (cpus == 1) {
          want = got;
          // The host is in the graph, but in no listing.
          EXPECT_EQ(want.find("\ts17.example\n"), std::string::npos);
          EXPECT_EQ(want.find(" Z s17.example U"), std::string::npos);
          EXPECT_EQ(want.find("\ns17.example H"), std::string::npos);
        } else {
          EXPECT_EQ(got, want) << busy << " busy, level " << level;
        }
      }
    }
  }
}

TEST_F(Report, EmptyRunWritesOnlyToStandardError) {
  messagecapture said;
  EXPECT_EQ(run("x"), "");
  EXPECT_EQ(said.take(), "report: no traffic\n");
  EXPECT_EQ(g->nsites, 0);
}

}  // namespace
}  // namespace wendrel
