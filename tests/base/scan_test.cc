// The scanf-style scanner, and the dump reader, against the C library's
// own fscanf on the same bytes.
#include "scan.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dumpread.h"
#include "scanref.h"
#include "sitegraph.h"
#include "testutil.h"
#include "worksplit.h"

namespace wendrel {
namespace {

using namespace std::string_literals;

// What is left of the stream after a scan.
std::string rest(instream* in) { return std::string(in->buf + in->pos, in->end - in->pos); }

TEST(Scan, PatternsStopWhereScanfStops) {
  struct {
    std::string input;
    const char* fmt;
    int result;
    int64_t a, b;
    std::string left;
  } cases[] = {
      {"42 x", "%ld", 1, 42, 0, " x"},
      {" \n\t-7,", "%ld", 1, -7, 0, ","},
      {"007", "%ld", 1, 7, 0, ""},
      // A sign is part of the number's input item even without a digit.
      {"-x", "%ld", 0, 0, 0, "x"},
      {"+-3", "%ld", 0, 0, 0, "-3"},
      {"+", "%ld", 0, 0, 0, ""},
      {"  !1", "%ld", 0, 0, 0, "!1"},
      {"", "%ld", -1, 0, 0, ""},
      {"   ", "%ld", -1, 0, 0, ""},
      {"1,-!2", "%ld,%ld", 1, 1, 0, "!2"},
      {"1,", "%ld,%ld", 1, 1, 0, ""},
      {"!!KO", "!!KORB%ld", -1, 0, 0, ""},
      {"!!KORX", "!!KORB%ld", 0, 0, 0, "X"},
      {"5 \n\n x", "%ld\n", 1, 5, 0, "x"},
      {" :", " :%ld", -1, 0, 0, ""},
      {"9223372036854775807 -9223372036854775808", "%ld %ld", 2, INT64_MAX, INT64_MIN, ""},
  };
  for (const auto& c : cases) {
    instream in;
    openmemstream(&in, c.input.data(), c.input.size());
    int64_t a = 0, b = 0;
    EXPECT_EQ(scanpattern(&in, c.fmt, &a, &b), c.result) << c.input;
    if (c.result >= 1) {
      EXPECT_EQ(a, c.a) << c.input;
    }
    if (c.result >= 2) {
      EXPECT_EQ(b, c.b) << c.input;
    }
    EXPECT_EQ(rest(&in), c.left) << c.input;
    EXPECT_FALSE(in.overflow) << c.input;
    closeinstream(&in);
  }
}

TEST(Scan, NumbersTooLargeForTheirTypeAreFlagged) {
  struct {
    std::string input;
    const char* fmt;
    int result;
    bool overflow;
  } cases[] = {
      {"2147483647", "%d", 1, false},
      {"-2147483648", "%d", 1, false},
      {"2147483648 x", "%d", 0, true},
      {"9223372036854775808", "%ld", 0, true},
      {"-9223372036854775809", "%ld", 0, true},
      {"18446744073709551615", "%lu", 1, false},
      {"-18446744073709551615", "%lu", 1, false},
      {"18446744073709551616", "%lu", 0, true},
      {"1 99999999999999999999 3", "%ld %ld %ld", 1, true},
  };
  for (const auto& c : cases) {
    instream in;
    openmemstream(&in, c.input.data(), c.input.size());
    uint64_t v[3];
    EXPECT_EQ(scanpattern(&in, c.fmt, &v[0], &v[1], &v[2]), c.result) << c.input;
    EXPECT_EQ(in.overflow, c.overflow) << c.input;
    closeinstream(&in);
  }
}

// Random transcripts over the dump's alphabet, from a fixed seed.
class transcripts {
 public:
  explicit transcripts(uint64_t seed) : state_(seed) {}

  uint64_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return state_ >> 33;
  }

  std::string atom() {
    static const std::vector<std::string> atoms = {
        "0", "1", "2", "7", "12", "-", "+", "!", "!", ":", ",", "a", "K", "news.example", " ", "\t", "\n", "\v",
        "\f", "\r", "\0"s, "\xFF", "!!KORB", "!!NLREC", "!!NLEND", "3.1.1", "3.0", "2147483647", "2147483648",
        "-2147483648", "-2147483649", "4294967295", "4294967296", "9223372036854775807", "9223372036854775808",
        "-9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616",
        "-18446744073709551615"};
    return atoms[next() % atoms.size()];
  }

  // Up to `n` atoms, after `lead` half of the time.
  std::string text(const std::string& lead, int n) {
    std::string s = next() % 2 == 0 ? lead : "";
    for (int k = static_cast<int>(next() % static_cast<uint64_t>(n + 1)); k > 0; k--) s += atom();
    return s;
  }

 private:
  uint64_t state_;
};

// Room for every value a pattern stores, so that what the scanner and what
// fscanf stored can be compared byte for byte, stored or not.
struct slots {
  char s[128];
  int d[3];
  int64_t l[3];   // long on this platform, as "%ld" stores it
  uint64_t u[3];  // unsigned long, as "%lu" stores it
};

using bothfn = std::pair<int, int> (*)(instream*, FILE*, slots*, slots*);

// One pattern, written once, applied by the scanner and by fscanf.
#define SCANBOTH(FMT, ...)                                                 \
  [](instream* in, FILE* f, slots* o, slots* t) {                          \
    int ours, theirs;                                                      \
    {                                                                      \
      slots* v = o;                                                        \
      ours = scanpattern(in, FMT, __VA_ARGS__);                            \
    }                                                                      \
    {                                                                      \
      slots* v = t;                                                        \
      theirs = std::fscanf(f, FMT, __VA_ARGS__);                           \
    }                                                                      \
    return std::pair<int, int>{ours, theirs};                              \
  }

struct pattern {
  const char* name;
  const char* lead;  // what a transcript often starts with, to get far in
  bothfn run;
};

const pattern patterns[] = {
    {"header", "!!KORB ",
     SCANBOTH("!!KORB %15s %lu %lu %ld %ld %lu\n", v->s, &v->u[0], &v->u[1], &v->l[0], &v->l[1], &v->u[2])},
    {"site entry", "news ", SCANBOTH("%127s %ld ", v->s, &v->l[0])},
    {"marker", "!!NLREC", SCANBOTH("%127s\n", v->s)},
    {"3.1 source", " :", SCANBOTH(" :%d", &v->d[0])},
    {"3.1 target", "!", SCANBOTH("!%d,%ld", &v->d[0], &v->l[0])},
    {"3.0 record", "1!", SCANBOTH("%d!%d!%ld ", &v->d[0], &v->d[1], &v->l[0])},
    {"trailer", "!!NLEND ", SCANBOTH("!!NLEND %ld\n", &v->l[0])},
};

// Numbers too large for their type are left out of the comparison: the
// C library's result is undefined there (glibc stores a saturated or a
// truncated value). The scanner flags each such number as it reads it, so
// a transcript is compared unless the scanner saw one; up to the first
// such number the two must agree, so a difference before it still shows.
TEST(Scan, EveryPatternAgreesWithTheCLibrary) {
  transcripts gen(20261220);
  int compared = 0, excluded = 0;
  for (int round = 0; round < 3000; round++) {
    for (const pattern& p : patterns) {
      std::string text;
      while (text.empty()) text = gen.text(p.lead, 8);
      instream in;
      openmemstream(&in, text.data(), text.size());
      FILE* f = fmemopen(text.data(), text.size(), "r");
      ASSERT_NE(f, nullptr);
      slots o, t;
      std::memset(&o, 0x5A, sizeof o);
      std::memset(&t, 0x5A, sizeof t);
      auto [ours, theirs] = p.run(&in, f, &o, &t);
      long cpos = std::ftell(f);
      std::fclose(f);
      if (in.overflow) {
        excluded++;
      } else {
        compared++;
        std::string shown = ::testing::PrintToString(text);
        ASSERT_EQ(ours, theirs) << p.name << " on " << shown;
        ASSERT_EQ(static_cast<long>(in.pos), cpos) << p.name << " on " << shown;
        ASSERT_EQ(std::memcmp(&o, &t, sizeof o), 0) << p.name << " on " << shown;
      }
      closeinstream(&in);
    }
  }
  EXPECT_GT(compared, 15000);
  EXPECT_GT(excluded, 100);
}

// Damaged dumps: valid ones with a few atoms put in, taken out or changed,
// and atoms behind a header.
class DumpAgainstScanf : public graphtest {
 protected:
  DumpAgainstScanf() : graphtest(1000) {}
};

// Where our reader stopped in a dump: what readdump() returned (0 or -1),
// the offset it left the stream at, and whether a number it scanned did
// not fit its type (there the C library's result is not defined, so such
// dumps are not compared).
struct ourstop {
  int result;
  long pos;
  bool overflow;
};

// Reads `text` into `g` as a dump from memory or, with `file` (which must
// hold `text`), from that file: there the stream stands at what was read
// from the file, less what is still buffered.
ourstop readstop(graph* g, const std::string& text, const std::string& file = "") {
  const int fd = file.empty() ? -1 : ::open(file.c_str(), O_RDONLY);
  EXPECT_TRUE(file.empty() || fd >= 0) << file;
  instream in;
  if (fd >= 0) {
    openinstream(&in, fd);
  } else {
    openmemstream(&in, text.data(), text.size());
  }
  std::string err;
  ourstop s;
  s.result = readdump(&in, g, &err) ? 0 : -1;
  s.pos = fd >= 0 ? static_cast<long>(::lseek(fd, 0, SEEK_CUR)) - static_cast<long>(in.end - in.pos)
                  : static_cast<long>(in.pos);
  s.overflow = in.overflow;
  closeinstream(&in);
  if (fd >= 0) ::close(fd);
  return s;
}

TEST_F(DumpAgainstScanf, ReaderStopsWhereTheCLibraryStops) {
  const std::string valid[] = {
      "!!KORB 3.1.1 100 160 3 2 103\none 2 three 1 two 2 \n!!NLREC\n:0!2,2:2!1\n!!NLEND 2\n",
      "!!KORB 3.1.1 100 160 4 9 103\na 1 b -2 c 3\nd 0\n!!NLREC\n:0!1!2,-5\n:3!0,7:1!3\n!!NLEND 4\n\n x!y!z\n",
      "!!KORB 3.0 100 160 3 2 103\none 2 three 1 two 2\n!!NLREC\n0!2!2 2!1!1\n!!NLEND 2\n",
      "!!KORB 3.1.1 1 1 0 1 1\n\n!!NLREC\n\n!!NLEND 0\n",
  };
  transcripts gen(1993);
  messagecapture said;
  int compared = 0, excluded = 0, good = 0;
  for (int round = 0; round < 3000; round++) {
    std::string text = valid[gen.next() % 4];
    if (round % 5 == 4) {
      text = gen.text("!!KORB 3.1.1 ", 12);
    } else {
      for (int k = static_cast<int>(gen.next() % 3); k >= 0; k--) {
        size_t at = gen.next() % (text.size() + 1);
        switch (gen.next() % 3) {
          case 0: text.insert(at, gen.atom()); break;
          case 1: text.erase(at, 1 + gen.next() % 3); break;
          default: text.replace(at, 1, gen.atom()); break;
        }
      }
    }
    if (text.empty()) continue;
    restart(1000);
    ourstop ours = readstop(g, text);
    refstop ref = refreaddump(text);
    if (ours.overflow) {
      excluded++;
    } else {
      compared++;
      good += ours.result == 0;
      std::string shown = ::testing::PrintToString(text);
      ASSERT_EQ(ours.result, ref.result) << shown;
      ASSERT_EQ(ours.pos, ref.pos) << shown;
    }
  }
  EXPECT_GT(compared, 2500);
  EXPECT_GT(good, 100);
  EXPECT_GT(excluded, 0);
}

// What fscanf reads from a dump, merged as the reader merges it: the
// sorted site and link lines graphtext() gives, for what was read before
// the C library's reader stopped. `bytes` must be a 3.1 dump.
std::string refmerged(const std::string& bytes) {
  FILE* f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
  char version[16];
  unsigned long start, written, mean;
  long sites, articles;
  std::vector<std::string> names;
  std::map<std::string, long> count;
  std::map<std::pair<std::string, std::string>, long> links;
  if (std::fscanf(f, "!!KORB %15s %lu %lu %ld %ld %lu\n", version, &start, &written, &sites, &articles, &mean) == 6) {
    char name[128];
    long c;
    for (long i = 0; i < sites && std::fscanf(f, "%127s %ld ", name, &c) == 2; i++) {
      std::string n(name, std::strlen(name));
      names.push_back(n);
      count[n] += c;
    }
    int src, dst;
    auto ok = [&](int i) { return i >= 0 && static_cast<size_t>(i) < names.size(); };
    if (static_cast<long>(names.size()) == sites && std::fscanf(f, "%127s\n", name) == 1 &&
        std::strcmp(name, "!!NLREC") == 0) {
      while (std::fscanf(f, " :%d", &src) == 1 && ok(src)) {
        int n;
        while ((n = std::fscanf(f, "!%d,%ld", &dst, &c)) >= 1 && ok(dst)) links[{names[src], names[dst]}] += n == 1 ? 1 : c;
        if (n >= 1) break;
      }
    }
  }
  std::fclose(f);
  std::string out;
  for (const auto& [n, c] : count) out += n + " " + std::to_string(c) + "\n";
  for (const auto& [k, c] : links) out += k.first + ">" + k.second + " " + std::to_string(c) + "\n";
  return sortedlines(out);
}

// A dump of `n` sites with their runs of links, and a few atoms put in,
// taken out or changed anywhere in it.
std::string damageddump(transcripts* gen, int n) {
  std::string entries, runs;
  int nlinks = 0;
  for (int i = 0; i < n; i++) {
    entries += "s" + std::to_string(gen->next() % static_cast<uint64_t>(2 * n)) + ".example " +
               std::to_string(gen->next() % 40) + (i % 7 == 6 ? "\n" : " ");
    runs += ":" + std::to_string(i);
    for (int k = static_cast<int>(gen->next() % 4); k >= 0; k--, nlinks++) {
      runs += "!" + std::to_string(gen->next() % static_cast<uint64_t>(n));
      if (gen->next() % 2 != 0) runs += "," + std::to_string(static_cast<int>(gen->next() % 9) - 2);
    }
    if (i % 5 == 4) runs += "\n";
  }
  std::string text = "!!KORB 3.1.1 100 160 " + std::to_string(n) + " 9 103\n" + entries + "\n!!NLREC\n" + runs +
                     "\n!!NLEND " + std::to_string(nlinks) + "\nx!y!z\n";
  for (int k = static_cast<int>(gen->next() % 4); k > 0; k--) {
    size_t at = gen->next() % (text.size() + 1);
    switch (gen->next() % 3) {
      case 0: text.insert(at, gen->atom()); break;
      case 1: text.erase(at, 1 + gen->next() % 3); break;
      default: text.replace(at, 1, gen->atom()); break;
    }
  }
  return text;
}

// Dumps long enough that the reader takes their records in batches, with
// damage anywhere in them: it must stop where the C library stops, with
// every count merged that the C library's reader would have merged.
TEST_F(DumpAgainstScanf, BatchedRecordsStopWhereTheCLibraryStops) {
  transcripts gen(17);
  messagecapture said;
  int compared = 0, good = 0;
  for (int round = 0; round < 300; round++) {
    std::string text = damageddump(&gen, 50 + static_cast<int>(gen.next() % 700));
    restart(1000);
    ourstop ours = readstop(g, text);
    if (!ours.overflow) {
      compared++;
      good += ours.result == 0;
      refstop ref = refreaddump(text);
      std::string shown = ::testing::PrintToString(text);
      ASSERT_EQ(ours.result, ref.result) << shown;
      ASSERT_EQ(ours.pos, ref.pos) << shown;
      if (text.compare(0, 13, "!!KORB 3.1.1 ") == 0) {
        ASSERT_EQ(sortedlines(graphtext(*g)), refmerged(text)) << shown;
      }
    }
  }
  EXPECT_GT(compared, 250);
  EXPECT_GT(good, 20);
}

// The same for dumps several times the size of the input buffer, read
// from a file: records cut by the end of what is buffered, wherever the
// damage is.
TEST_F(DumpAgainstScanf, DumpsFromAFileStopWhereTheCLibraryStops) {
  transcripts gen(1993);
  messagecapture said;
  scratchdir scratch;
  const std::string file = scratch.path + "/big.dump";
  int compared = 0;
  for (int round = 0; round < 6; round++) {
    std::string text = damageddump(&gen, 20000 + static_cast<int>(gen.next() % 8000));
    ASSERT_GT(text.size(), 2 * kinbuf);
    writefile(file, text);
    restart(1000);
    ourstop ours = readstop(g, text, file);
    if (ours.overflow) continue;
    compared++;
    refstop ref = refreaddump(text);
    ASSERT_EQ(ours.result, ref.result) << "round " << round;
    ASSERT_EQ(ours.pos, ref.pos) << "round " << round;
    ASSERT_EQ(sortedlines(graphtext(*g)), refmerged(text)) << "round " << round;
  }
  EXPECT_GT(compared, 3);
}

// Names holding every byte value at every place of the words the fast path
// reads them in: the name ends exactly where the C library's %127s ends
// it, whatever byte stands where.
TEST_F(DumpAgainstScanf, NamesOfEveryByteEndWhereTheCLibraryEndsThem) {
  messagecapture said;
  int compared = 0;
  for (int b = 0; b < 256; b++) {
    std::string entries;
    int n = 0;
    for (int at : {0, 1, 6, 7, 8, 9, 15, 16, 17, 23, 24, 40}) {
      entries += std::string(static_cast<size_t>(at), 'n') + static_cast<char>(b) + "tail" + std::to_string(at) +
                 ".example " + std::to_string(at + 1) + " ";
      n++;
    }
    const std::string text = "!!KORB 3.1.1 100 160 " + std::to_string(n) + " 9 103\n" + entries +
                             "\n!!NLREC\n:0!1,2\n!!NLEND 1\n";
    restart(1000);
    ourstop ours = readstop(g, text);
    refstop ref = refreaddump(text);
    compared++;
    ASSERT_EQ(ours.result, ref.result) << "byte " << b;
    ASSERT_EQ(ours.pos, ref.pos) << "byte " << b;
    ASSERT_EQ(sortedlines(graphtext(*g)), refmerged(text)) << "byte " << b;
  }
  EXPECT_EQ(compared, 256);
}

// A large dump is parsed a batch ahead on a second thread when the process
// may use more than one CPU: on one CPU, and on two, every damaged dump
// stops where the C library stops, with the same counts merged, from
// memory and from a file.
TEST_F(DumpAgainstScanf, OneCpuAndTwoStopWhereTheCLibraryStops) {
  transcripts gen(2026);
  messagecapture said;
  scratchdir scratch;
  const std::string file = scratch.path + "/big.dump";
  int compared = 0;
  for (int round = 0; round < 12; round++) {
    std::string text = damageddump(&gen, 2000 + static_cast<int>(gen.next() % 20000));
    refstop ref = refreaddump(text);
    std::string merged = refmerged(text);
    writefile(file, text);
    for (int workers : {1, 2}) {
      worksplit split;
      split.workers = workers;
      setworksplit(split);
      for (bool fromfile : {false, true}) {
        restart(1000);
        ourstop ours = readstop(g, text, fromfile ? file : "");
        if (ours.overflow) continue;
        compared++;
        ASSERT_EQ(ours.result, ref.result) << "round " << round << ", " << workers << " CPUs, file " << fromfile;
        ASSERT_EQ(ours.pos, ref.pos) << "round " << round << ", " << workers << " CPUs, file " << fromfile;
        ASSERT_TRUE(sortedlines(graphtext(*g)) == merged) << "round " << round << ", " << workers << " CPUs";
      }
    }
  }
  setworksplit(worksplit{});
  EXPECT_GT(compared, 30);
}

}  // namespace
}  // namespace wendrel
