#include "pathinput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "arena.h"
#include "clock.h"
#include "countpool.h"
#include "cpuwide.h"
#include "sitegraph.h"
#include "testutil.h"

namespace wendrel {
namespace {

using namespace std::string_literals;

// The graph as sorted "name count" and "from>to count" items joined by
// ';', so cases can be written without knowing the table order.
std::string sortedgraph(const graph& g) {
  std::string s;
  for (const auto& l : splitlines(sortedlines(graphtext(g)))) s += (s.empty() ? "" : ";") + l;
  return s;
}

class PathInput : public graphtest {
 protected:
  PathInput() : graphtest(5000) {}
};

// The scanner's cases run on each build of it: the narrow one, and the
// one for wider instructions where this CPU has them (elsewhere that run
// is the narrow one again).
class PathScanner : public PathInput, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    PathInput::SetUp();
    setnarrow(GetParam());  // the fixture puts the old context back
  }
};

INSTANTIATE_TEST_SUITE_P(Builds, PathScanner, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Narrow" : "AsTheCPUAllows"; });

std::string rep(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; i++) r += s;
  return r;
}

TEST_P(PathScanner, LinesAsTheLineBufferSeesThem) {
  const std::string n127(127, 'n');
  const std::string n128(128, 'm');
  struct {
    const char* what;
    std::string input;
    std::string graph;
    int64_t articles;
  } cases[] = {
      {"prefix and final name dropped", "Path: one!two!three!user\n", "one 1;one>two 1;three 1;two 1;two>three 1", 1},
      {"two names keep one", "one!two\n", "one 1", 1},
      {"run of bangs is one separator", "a!!b!c\n", "a 1;a>b 1;b 1", 1},
      {"equal neighbours give no link", "a!a!b!x\n", "a 2;a>b 1;b 1", 1},
      {"repeat further apart links back", "a!b!a!x\n", "a 2;a>b 1;b 1;b>a 1", 1},
      {"whitespace before any bang", "one two!three\n", "", 1},
      {"empty line", "\n", "", 1},
      {"prefix only", "Path: \n", "", 1},
      {"lower-case prefix is a bare path", "path: a!b!c\n", "", 1},
      {"prefix with two spaces", "Path:  a!b!c\n", "", 1},
      {"prefix without its space is a bare path", "Path:a!b!c\n", "Path:a 1;Path:a>b 1;b 1", 1},
      {"prefix without its space, longer names", "Path:alpha!beta!gamma!user\n",
       "Path:alpha 1;Path:alpha>beta 1;beta 1;beta>gamma 1;gamma 1", 1},
      {"leading bang gives the empty name", "!a!b\n", " 1;>a 1;a 1", 1},
      {"leading bang alone keeps nothing", "!a\n", "", 1},
      {"leading double bang", "!!a!b\n", " 1;>a 1;a 1", 1},
      {"last line without newline", "a!b!c\nx!y!z", "a 1;a>b 1;b 1", 1},
      {"last line ending in a space", "a!b!c ", "a 1;a>b 1;b 1", 1},
      {"carriage return is whitespace", "a!b!c\r\n", "a 1;a>b 1;b 1", 1},
      {"tab ends the path", "a!b\tc!d\n", "a 1", 1},
      {"high bytes are name bytes", "\xE9!b\xFF!c\n", "b\xFF 1;\xE9 1;\xE9>b\xFF 1", 1},
      {"NUL before whitespace drops the line and the next", "a!b\0!c d\nx!y!z\np!q!r\n"s,
       "p 1;p>q 1;q 1", 1},
      {"NUL after whitespace is ignored", "a!b!c \0zz\n"s, "a 1;a>b 1;b 1", 1},
      {"name of 127 bytes", n127 + "!b!c\n", "b 1;" + n127 + " 1;" + n127 + ">b 1", 1},
      {"name of 128 bytes ends the path", "a!" + n128 + "!b!c\n", "a 1", 1},
      {"over-long line without whitespace", rep("a!", 600) + "\nx!y!z\n", "x 1;x>y 1;y 1", 1},
      {"over-long line of many pieces", std::string(3000, 'q') + "!w\nx!y!z\n", "x 1;x>y 1;y 1", 1},
      {"over-long line with whitespace in its first piece", "a!b!c " + std::string(1100, 'z') + "\n",
       "a 1;a>b 1;b 1", 2},
      {"line of 1022 bytes and newline is one piece", rep("a!b!", 255) + "zz\n", "a 255;a>b 255;b 255;b>a 254", 1},
      {"line of 1023 bytes and newline is dropped", rep("a!b!", 255) + "zzz\nx!y\n", "x 1", 1},
      {"thousands of bangs in a row", "a" + std::string(500, '!') + "b!c\n", "a 1;a>b 1;b 1", 1},
  };
  for (const auto& c : cases) {
    restart(5000);
    EXPECT_TRUE(readtext(g, c.input)) << c.what;
    EXPECT_EQ(sortedgraph(*g), c.graph) << c.what;
    EXPECT_EQ(g->narticles, c.articles) << c.what;
  }
}

TEST_F(PathInput, ArticlesAddTheirAgeAtTheMomentTheyAreCounted) {
  clockvalue = 5003;
  readtext(g, "a!b\n");
  clockvalue = 5004;
  readtext(g, "a!b\nc!d\n");
  // A clock that went back counts as a negative age.
  clockvalue = 4990;
  readtext(g, "x\n");
  EXPECT_EQ(g->narticles, 4);
  EXPECT_DOUBLE_EQ(g->totalage, 3.0 + 4.0 + 4.0 - 10.0);
}

TEST_P(PathScanner, EveryNameRuleInOneKeptPath) {
  // A run of separators, a repeat further apart, and an over-long name
  // that ends the path before the names behind it.
  EXPECT_TRUE(readtext(g, "a!!b!a!" + std::string(128, 'x') + "!c!user\n"));
  EXPECT_EQ(sortedgraph(*g), "a 2;a>b 1;b 1;b>a 1");
  EXPECT_EQ(g->narticles, 1);
}

TEST_F(PathInput, ReadsAcrossBlocksFromADescriptor) {
  // Lines straddle the 256 KiB block boundary many times over.
  std::string text;
  for (int i = 0; i < 40000; i++) text += "Path: local!hub" + std::to_string(i % 7) + "!leaf" + std::to_string(i) + "!user\n";
  scratchdir scratch;
  const std::string& dir = scratch.path;
  writefile(dir + "/in", text);
  FILE* f = std::fopen((dir + "/in").c_str(), "r");
  instream in;
  openinstream(&in, fileno(f));
  std::string err;
  EXPECT_TRUE(readinput(&in, g, &err));
  closeinstream(&in);
  std::fclose(f);
  EXPECT_EQ(g->narticles, 40000);
  EXPECT_EQ(sitecalled(g, "local")->count, 40000);
  EXPECT_EQ(sitecalled(g, "hub3")->count, 40000 / 7 + (40000 % 7 > 3 ? 1 : 0));
  EXPECT_EQ(g->nsites, 1 + 7 + 40000);
  EXPECT_EQ(g->nlinks, 7 + 40000);
}

TEST_F(PathInput, OutOfMemoryStopsReadingAndKeepsWhatWasCounted) {
  ASSERT_TRUE(readtext(g, "s0!t0!u\n"));
  std::string text;
  for (int i = 1; i < 100000; i++) text += "s" + std::to_string(i) + "!t" + std::to_string(i) + "!u\n";
  // Nothing more from the system: counting goes on in what is held.
  setmemlimit(1);
  // The reader fails with the warning as its reason and says nothing
  // itself: the program says it, once.
  messagecapture said;
  std::string err;
  EXPECT_FALSE(readtext(g, text, &err));
  EXPECT_EQ(err, "warning: out of memory");
  EXPECT_EQ(said.take(), "");
  setmemlimit(0);
  // The graph itself says that a count is missing, for the program to
  // tell from a good night whatever a reader did after.
  EXPECT_TRUE(g->starved);
  ASSERT_GT(g->narticles, 1);
  ASSERT_LT(g->narticles, 100000);
  for (int64_t i = 0; i < g->narticles; i++) {
    const std::string s = "s" + std::to_string(i), t = "t" + std::to_string(i);
    ASSERT_NE(findsite(*g, s.data(), s.size()), nullptr);
    ASSERT_NE(findsite(*g, t.data(), t.size()), nullptr);
    ASSERT_EQ(sitecalled(g, s)->count, 1);
    ASSERT_EQ(sitecalled(g, t)->count, 1);
    ASSERT_EQ(findlink(g, sitecalled(g, s), sitecalled(g, t))->count, 1);
  }
}

TEST_F(PathInput, RealHeadersCountEveryLine) {
  std::string path = realpathsfile();
  if (path.empty()) GTEST_SKIP() << "shared real Path data not present";
  std::string text = readfile(path);
  EXPECT_TRUE(readtext(g, text));
  EXPECT_EQ(g->narticles, std::count(text.begin(), text.end(), '\n'));
  // All but a few headers start at the collecting server, which occurs
  // nowhere else in them.
  int64_t local = 0;
  for (size_t at = 0; (at = text.find("Path: cantaloupe.srv.cs.cmu.edu!", at)) != std::string::npos; at++) local++;
  EXPECT_GT(local, 19990);
  EXPECT_EQ(sitecalled(g, "cantaloupe.srv.cs.cmu.edu")->count, local);
}

TEST_F(PathInput, TheWideScannerCountsRealHeadersAsTheNarrowOne) {
  if (!widecpu()) GTEST_SKIP() << "this CPU runs the narrow scanner only";
  std::string path = realpathsfile();
  if (path.empty()) GTEST_SKIP() << "shared real Path data not present";
  const std::string text = readfile(path);
  ASSERT_TRUE(readtext(g, text));
  const std::string wide = dumptext(g);
  setnarrow(true);
  restart(5000);
  ASSERT_TRUE(readtext(g, text));
  EXPECT_EQ(dumptext(g), wide);
}

// The reader as a byte-at-a-time model of a 1024-byte line buffer, to
// check the block scanner against on inputs built to hit its edges.
std::string modelgraph(const std::string& in, int64_t* articles) {
  std::map<std::string, int64_t> counts;
  size_t pos = 0;
  bool complete = true;
  *articles = 0;
  auto isws = [](unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); };
  while (pos < in.size()) {
    size_t end = pos;
    while (end < in.size() && end - pos < 1023 && in[end] != '\n') end++;
    if (end < in.size() && end - pos < 1023) end++;  // the newline
    std::string piece = in.substr(pos, end - pos);
    pos = end;
    size_t start = piece.compare(0, 6, "Path: ") == 0 ? 6 : 0;
    size_t ws = start;
    while (ws < piece.size() && piece[ws] != '\0' && !isws(static_cast<unsigned char>(piece[ws]))) ws++;
    if (ws == piece.size() || piece[ws] == '\0') {
      complete = false;
      continue;
    }
    if (!complete) {
      complete = true;
      continue;
    }
    size_t cut = ws;
    while (cut > start && piece[cut] != '!') cut--;
    std::string path = piece.substr(start, cut - start);
    std::string prev;
    bool haveprev = false;
    for (size_t p = 0; p < path.size();) {
      size_t e = path.find('!', p);
      if (e == std::string::npos) e = path.size();
      std::string name = path.substr(p, e - p);
      if (name.size() > 127) break;
      while (e < path.size() && path[e] == '!') e++;
      counts[name]++;
      if (haveprev && prev != name) counts[prev + ">" + name]++;
      prev = name;
      haveprev = true;
      p = e;
    }
    ++*articles;
  }
  std::string s;
  for (const auto& [k, v] : counts) s += (s.empty() ? "" : ";") + k + " " + std::to_string(v);
  return s;
}

TEST_P(PathScanner, BlockScannerAgreesWithTheByteModel) {
  // Pieces of names, separators, whitespace, NULs and long runs, so that
  // separators and line ends fall at every offset of a 64-byte block and
  // lines cross the 1023-byte limit.
  const std::string atoms[] = {"a", "bc", "news.example.org", "!", "!", "!!", "\n", "\n", " ", "\t", "\r\n",
                               std::string(1, '\0'), "\xE9", "Path: ", std::string(130, 'n'), std::string(700, 'm'),
                               std::string(40, '!')};
  uint64_t seed = 12345;
  for (int round = 0; round < 200; round++) {
    std::string in;
    while (in.size() < 6000) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      in += atoms[(seed >> 33) % (sizeof atoms / sizeof *atoms)];
    }
    restart(5000);
    ASSERT_TRUE(readtext(g, in));
    int64_t articles;
    std::string want = modelgraph(in, &articles);
    ASSERT_EQ(sortedgraph(*g), want) << "round " << round;
    ASSERT_EQ(g->narticles, articles) << "round " << round;
  }
}

TEST_P(PathScanner, LinesThatBeginAlikeAgreeWithTheByteModel) {
  // Lines from a few names, nearly alike, so that most begin with the
  // same bytes as the line before for a while: the names of such a start
  // are the line before's, up to the byte where they part, wherever that
  // falls (inside a name, in a run of separators, in an over-long name),
  // and whether or not the line before was counted.
  const std::string names[] = {"a", "ab", "news.example.org", "news.example.orh", "news.example.or",
                               "", std::string(128, 'x'), std::string(127, 'x'), "Path: a"};
  const std::string seps[] = {"!", "!", "!", "!!", "!\n", " ", std::string(1, '\0')};
  uint64_t seed = 777;
  auto next = [&](uint64_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % n;
  };
  for (int round = 0; round < 300; round++) {
    std::string in;
    std::vector<std::string> line;
    while (in.size() < 4000) {
      // Keep some of the line before, change the rest.
      line.resize(next(line.size() + 1));
      while (line.size() < 2 + next(8)) line.push_back(names[next(std::size(names))] + seps[next(std::size(seps))]);
      for (const auto& part : line) in += part;
      in += "user\n";
    }
    restart(5000);
    ASSERT_TRUE(readtext(g, in));
    int64_t articles;
    const std::string want = modelgraph(in, &articles);
    ASSERT_EQ(sortedgraph(*g), want) << "round " << round;
    ASSERT_EQ(g->narticles, articles) << "round " << round;
  }
}

TEST_P(PathScanner, APieceNotCountedSharesNothingWithTheLinesAroundIt) {
  // Between two lines that begin alike, pieces that are not counted (an
  // over-long line's head and tail, whose bytes the scan also read): the
  // line after takes nothing from them, nor from the line before them.
  const std::string longline = "a!" + std::string(1100, 'y') + "!q!u\n";
  const std::string cases[] = {
      "a!b!c!d!u\n" + longline + "a!b!c!e!u\n",
      "a!b!c!d!u\n" + longline + longline + "a!b!c!d!u\n",
      "a!b!" + std::string(200, 'z') + "!d!u\n" + longline + "a!b!" + std::string(200, 'z') + "!e!u\n",
      "a!" + std::string(128, 'x') + "!d!u\n" + longline + "a!" + std::string(128, 'x') + "!e!u\n",
  };
  for (const std::string& in : cases) {
    restart(5000);
    ASSERT_TRUE(readtext(g, in));
    int64_t articles;
    EXPECT_EQ(sortedgraph(*g), modelgraph(in, &articles)) << in.substr(0, 40);
    EXPECT_EQ(g->narticles, articles);
  }
}

TEST_P(PathScanner, NamesThatDifferInOneByteAreDifferentSites) {
  // Names are keyed and compared as words that overlap, the last ending
  // at the last byte, or masked: names of every length up to five words,
  // beside others differing only in any one byte or one byte longer or
  // shorter, met first, in the middle of a path and in a path that ends at
  // the very end of the input, right after a line whose names are nearly
  // the same. Counted into the graph, and by workers into tallies, whose
  // records hold their names another way.
  for (size_t len = 0; len <= 40; len++) {
    std::string name;
    for (size_t i = 0; i < len; i++) name += static_cast<char>('a' + (i * 7) % 26);
    std::vector<std::string> variants = {name, name + "q"};
    if (len > 0) {
      for (size_t at = 0; at < len; at++) {
        std::string v = name;
        v[at] = static_cast<char>(v[at] ^ 0x20);
        variants.push_back(v);
      }
      variants.push_back(name.substr(0, len - 1));
    }
    std::string in;
    for (size_t i = 0; i < variants.size(); i++)
      for (size_t k = 0; k <= i; k++) in += variants[i] + "!mid!u\n" + "h!" + variants[i] + "!" + variants[k] + "!u\n";
    in += "h!" + name + "!" + variants.back() + "! ";
    int64_t articles;
    const std::string want = modelgraph(in, &articles);
    for (bool workers : {false, true}) {
      // The workers' code on this thread, in blocks of two pieces.
      if (workers) setworksplit(worksplit{2, 2 * kpiece, 1, 1});
      restart(5000);
      const bool read = readtext(g, in);
      setworksplit(worksplit{});
      ASSERT_TRUE(read) << len;
      EXPECT_EQ(sortedgraph(*g), want) << "names of " << len << " bytes, workers " << workers;
      EXPECT_EQ(g->narticles, articles) << len;
    }
  }
}

}  // namespace
}  // namespace wendrel
