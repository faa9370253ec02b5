// Counting on several workers gives what counting on one does, to the
// byte: the table order, every count, the article count, the summed age
// and every clock read; and the same stopping point when memory runs out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "arena.h"
#include "runcontext.h"
#include "countpool.h"
#include "pathinput.h"
#include "sitegraph.h"
#include "testutil.h"

namespace wendrel {
namespace {

using namespace std::string_literals;

// A thread that writes all of `text` into the pipe end `fd`, then closes it.
std::thread feedpipe(int fd, const std::string& text) {
  return std::thread([fd, &text] {
    for (size_t at = 0; at < text.size();) {
      ssize_t w = ::write(fd, text.data() + at, text.size() - at);
      if (w <= 0) break;
      at += static_cast<size_t>(w);
    }
    ::close(fd);
  });
}

std::atomic<int64_t> clockreads{0};
uint32_t countingclock() {
  clockreads++;
  return 5007;
}

// Everything a run's counting leaves: the graph in table order with its
// counts, the totals, and how often the clock was read.
struct outcome {
  std::string graph;
  int64_t articles;
  double age;
  int64_t reads;
  bool result;
  std::string err;   // the failure readinput() gives
  std::string said;  // what was said meanwhile
  int64_t sitecounts = 0;  // the sum of every site's count
  int64_t linkcounts = 0;  // and of every link's
  bool starved = false;    // whether the graph says a record could not be had
  bool operator==(const outcome&) const = default;
};

void PrintTo(const outcome& o, std::ostream* os) {
  *os << "{" << o.graph.size() << " bytes of graph, " << o.articles << " articles, age " << o.age << ", " << o.reads
      << " clock reads, result " << o.result << ", err \"" << o.err << "\", said \"" << o.said << "\"}";
}

// What `g` holds after a count that returned `r` with `err`, the clock
// reads so far, and what was said meanwhile.
outcome outcomeof(const graph& g, bool r, const std::string& err, const std::string& said) {
  outcome o{graphtext(g), g.narticles, g.totalage, clockreads.load(), r, err, said};
  o.starved = g.starved;
  walksites(g, [&](const site* s) {
    o.sitecounts += s->count;
    for (const link* l = s->links; l != nullptr; l = l->next) o.linkcounts += l->count;
  });
  return o;
}

enum class source { memory, file, pipe };

// Counts `text` into a new graph, under the memory limit `memlimit` (0 for
// none) and `clock`, which counts its reads.
outcome count(const std::string& text, source from, worksplit split, size_t memlimit = 0,
              uint32_t (*clock)() = countingclock) {
  graphptr owned = makegraph(5000);
  graph* g = owned.get();
  clockreads = 0;
  runcontext ctx;
  ctx.clock = clock;
  ctx.memlimit = memlimit;
  scopedcontext run(ctx);
  setworksplit(split);
  messagecapture said;
  instream in;
  bool r;
  std::string err;
  if (from == source::memory) {
    openmemstream(&in, text.data(), text.size());
    r = readinput(&in, g, &err);
    closeinstream(&in);
  } else if (from == source::file) {
    scratchdir scratch;
    writefile(scratch.path + "/in", text);
    int fd = ::open((scratch.path + "/in").c_str(), O_RDONLY);
    openinstream(&in, fd);
    r = readinput(&in, g, &err);
    closeinstream(&in);
    ::close(fd);
  } else {
    int p[2];
    if (::pipe(p) != 0) std::abort();
    std::thread feeder = feedpipe(p[1], text);
    openinstream(&in, p[0]);
    r = readinput(&in, g, &err);
    closeinstream(&in);
    feeder.join();
    ::close(p[0]);
  }
  setworksplit(worksplit{});
  return outcomeof(*g, r, err, said.take());
}

// Inputs built from the atoms that the reader's edges are made of, and
// from many names, so that creation order shows in the table: hundreds of
// sites with links created all through the input, and dcn and lba, which
// share a bucket.
std::string edgeinput(uint64_t* seed, size_t size) {
  const std::string atoms[] = {"a", "bc", "news.example.org", "!", "!", "!!", "\n", "\n", "\n", " ", "\t", "\r\n",
                               "\0"s, "\0\n"s, "\xE9", "Path: ", "Path:", "path: ", std::string(127, 'n'),
                               std::string(128, 'o'), std::string(700, 'm'), std::string(1100, 'q'),
                               std::string(40, '!'), std::string(1018, 'x') + "Path: a!b!c\n",
                               std::string(1022, 'y') + "\n", std::string(1023, 'z') + "\n", "dcn", "lba"};
  constexpr size_t natoms = sizeof atoms / sizeof *atoms;
  std::string in;
  while (in.size() < size) {
    *seed = *seed * 6364136223846793005ull + 1442695040888963407ull;
    uint64_t pick = (*seed >> 33) % (natoms + 12);
    in += pick < natoms ? atoms[pick] : "h" + std::to_string((*seed >> 45) % 400) + "!";
  }
  return in;
}

// The pipe's size, as the system reports it, once readinput() has read
// `text` from it after the pipe was set to `start` bytes (0: as made).
int pipesizeafter(const std::string& text, int start) {
  int p[2];
  if (::pipe(p) != 0) std::abort();
  if (start != 0 && ::fcntl(p[0], F_SETPIPE_SZ, start) < 0) start = -1;
  std::thread feeder = feedpipe(p[1], text);
  graphptr g = makegraph(5000);
  instream in;
  openinstream(&in, p[0]);
  std::string err;
  EXPECT_TRUE(readinput(&in, g.get(), &err)) << err;
  EXPECT_EQ(g->narticles, static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')));
  closeinstream(&in);
  feeder.join();
  int size = start < 0 ? -1 : ::fcntl(p[0], F_GETPIPE_SZ);
  ::close(p[0]);
  return size;
}

TEST(ReadInput, WidensAPipeToAMegabyteAndNeverNarrowsOne) {
  // An unprivileged process may widen a pipe up to this.
  std::ifstream most("/proc/sys/fs/pipe-max-size");
  long max = 0;
  if (!(most >> max) || max < (1 << 20)) GTEST_SKIP() << "pipes may not hold a megabyte here";
  // Nor past the pipe memory the system grants each user.
  int probe[2];
  ASSERT_EQ(::pipe(probe), 0);
  const bool widens = ::fcntl(probe[0], F_SETPIPE_SZ, 1 << 20) >= 0;
  ::close(probe[0]);
  ::close(probe[1]);
  if (!widens) GTEST_SKIP() << "this user may not widen a pipe now";
  std::string few;
  for (int i = 0; i < 3; i++) few += "Path: a!b!c!user\n";
  EXPECT_EQ(pipesizeafter(few, 0), 1 << 20);
  // Already wider (where this process may make it so): left as it is.
  if (int wide = pipesizeafter(few, 4 << 20); wide != -1) {
    EXPECT_EQ(wide, 4 << 20);
  }
  // Counting on many threads from a pipe widens it too.
  setworksplit(worksplit{4, 4096, 5000});
  std::string many;
  for (int i = 0; i < 20000; i++) many += "Path: a!b" + std::to_string(i % 700) + "!c!user\n";
  EXPECT_EQ(pipesizeafter(many, 0), 1 << 20);
  setworksplit(worksplit{});
}

TEST(Parallel, AgreesWithOneWorkerWhereverTheBlocksAreCut) {
  uint64_t seed = 20261220;
  for (int round = 0; round < 60; round++) {
    std::string in = edgeinput(&seed, 20000 + (seed >> 40) % 30000);
    // A last line without a newline, now and then.
    if (round % 3 == 0) in += "last!line";
    outcome one = count(in, source::memory, worksplit{1, 0, 0});
    // Units from the smallest allowed up, so that cuts fall inside
    // over-long lines, right after NUL lines, between "Path:" and its
    // space, and at the input's block boundaries.
    size_t unit = 2046 + (seed >> 20) % 5000;
    worksplit split{2 + round % 7, unit, 1 + (seed >> 10) % 9000};
    source from = round % 3 == 0 ? source::memory : round % 3 == 1 ? source::file : source::pipe;
    outcome many = count(in, from, split);
    ASSERT_EQ(many, one) << "round " << round << ", unit " << unit << ", workers " << split.workers;
    EXPECT_EQ(many.reads, many.articles);
  }
}

// Ordinary lines enough to fill the first block, which is counted on the
// calling thread with the flag it carries, so that what follows is cut
// into the workers' blocks.
std::string leadlines() {
  std::string in;
  while (in.size() < 2 * kpiece + 1300) in += "lead!in!" + std::to_string(in.size()) + "\n";
  return in;
}

// Lines that the reader's edges are made of: over-long lines (one of them
// behind "Path: "), a NUL line and the line it drops, a piece ending
// between "Path:" and its space, and lines of exactly a piece.
std::string awkwardlines() {
  return "a!b!c\n" + std::string(3000, 'q') + "!w\nx!y!z\n" + "n!u\0!l d\ndropped!l!x\nkept!l!x\n"s +
         std::string(1018, 'x') + "Path: a!b!c\nPath: d!e!f\n" + "h1!h2 " + std::string(1500, 'z') + "\nh3!h4!h5\n" +
         std::string(1022, 'y') + "\n" + "Path: " + std::string(1500, 'p') + "!q\nafter!the!long\n";
}

TEST(Parallel, EveryCutOfAnAwkwardInput) {
  // Every unit size from the smallest on, one byte at a time, so that the
  // blocks end at every place a piece ends here: inside the over-long
  // lines (one of them behind "Path: "), right after the NUL line and the
  // line it drops, between "Path:" and its space, and just before the
  // unfinished last line.
  // The first block is always counted on the calling thread, with the
  // flag it carries: ordinary lines fill it, so that the awkward part is
  // cut into the workers' blocks.
  std::string in = leadlines();
  const std::string awkward = awkwardlines();
  in += awkward + awkward + "last!line";
  outcome one = count(in, source::memory, worksplit{1, 0, 0});
  ASSERT_GT(one.articles, 5);
  for (size_t unit = 2 * kpiece; unit < 2 * kpiece + 1100; unit++)
    ASSERT_EQ(count(in, source::memory, worksplit{3, unit, 1}), one) << "unit " << unit;
}

TEST(Parallel, LongLinesFromAFileAgreeWhereverTheBlocksAreCut) {
  // A regular file in blocks of kilobytes, over lines long enough that a
  // block holds no newline, or only the end of a line that began blocks
  // before, with the piece boundaries of the long lines anywhere in them.
  std::string in = leadlines();
  std::string awkward;
  for (size_t len : {9000, 700, 17000, 8190, 1023, 12000})
    awkward += "long!" + std::to_string(len) + "!" + std::string(len, 'q') + "!w\nx!y!z\n" + std::string(len, 'r') + " a!b\n";
  // Long lines with a NUL shortly before their end, each before a line
  // of one piece: whether that line is dropped as the long one's tail
  // depends on where the long line's last piece starts, kilobytes before
  // the cut.
  for (size_t d : {3, 200, 450, 800, 1010})
    awkward += std::string(9500 + 37 * d, 'q') + "\0"s + std::string(d, 's') + "\n" + std::string(1000, 'u') + "!v w\n";
  // Long lines whose pieces differ, some holding whitespace (counted as
  // lines of their own) and some not, so that a piece cut in the wrong
  // place or bytes carried wrongly change the counts; one of them is
  // longer than most of the blocks.
  for (int line = 0; line < 6; line++) {
    for (int i = 0; i < (line == 3 ? 300 : 40); i++)
      awkward += "p" + std::to_string(line * 40 + i) + "!" + std::string(200 + (i * 37) % 700, static_cast<char>('a' + i % 26)) +
                 (i % 3 == 0 ? " " : "!");
    awkward += "\n";
  }
  in += awkward + "n!u\0!l d\ndropped!l!x\nkept!l!x\n"s + awkward + "last!line";
  outcome one = count(in, source::memory, worksplit{1, 0, 0});
  ASSERT_GT(one.articles, 20);
  for (size_t unit = 8 * 1024 - 40; unit < 40 * 1024; unit += 211)
    ASSERT_EQ(count(in, source::file, worksplit{3, unit, 1}), one) << "unit " << unit;
  // Blocks of many lines and of parts of the longest.
  for (size_t unit = 64 * 1024 + 1; unit < 200 * 1024; unit += 4999)
    ASSERT_EQ(count(in, source::file, worksplit{3, unit, 1}), one) << "unit " << unit;
}
TEST(Parallel, EveryCutOfAFileReadByOffset) {
  // Workers reading a file by offset find each cut from the bytes before
  // it alone: with units this small, those bytes are the whole block, and
  // the cuts fall at every place a piece ends, inside over-long lines
  // (where they cannot tell, and the block before runs on), right after
  // the NUL line, between "Path:" and its space, and just before the
  // unfinished last line. Whether the line after a long one with a NUL
  // near a piece boundary is dropped depends on where the long line's
  // last piece starts, before the bytes a cut is found from.
  std::string in = leadlines();
  const std::string awkward = awkwardlines() + std::string(2100, 'r') +
                              "\0\n"s + std::string(3068, 'r') + "\0"s + std::string(100, 's') + "\nt!u!v\n" +
                              std::string(2045, 's') + "\0"s + std::string(50, 's') + "\nw!x!y\n";
  in += awkward + awkward + awkward + "last!line";
  outcome one = count(in, source::memory, worksplit{1, 0, 0});
  ASSERT_GT(one.articles, 5);
  for (size_t unit = 2 * kpiece; unit < 2 * kpiece + 1100; unit++) {
    ASSERT_EQ(count(in, source::file, worksplit{4, unit, 1}), one) << "unit " << unit;
    ASSERT_EQ(count(in, source::file, worksplit{3, unit, 1, 1 + unit % 3}), one) << "unit " << unit << " here";
  }
}

// A clock that changes the file being counted at its 40th read, on the
// calling thread (the workers' seam): cuts it back to `shrinkto` bytes, or
// appends `grow` to it.
std::string changing;
size_t shrinkto;
std::string grow;
uint32_t changingclock() {
  if (++clockreads == 40) {
    if (grow.empty()) {
      if (::truncate(changing.c_str(), static_cast<off_t>(shrinkto)) != 0) std::abort();
    } else {
      int fd = ::open(changing.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0 || ::write(fd, grow.data(), grow.size()) != static_cast<ssize_t>(grow.size())) std::abort();
      ::close(fd);
    }
  }
  return 5007;
}

TEST(Parallel, AFileThatChangesWhileItIsCountedIsCountedAsItStands) {
  // Workers read the file while it grows or shrinks: what they count is
  // what stands in it when they come to read it, as for one thread, no
  // byte twice and none lost, however the cuts fall around the change.
  std::string in;
  for (int i = 0; in.size() < 600000; i++)
    in += "s" + std::to_string(i % 5000) + "!t" + std::to_string(i % 977) + (i % 300 == 0 ? std::string(1500, 'x') : "") +
          "!u\n";
  for (size_t unit : {2 * kpiece, size_t{8191}, size_t{65536}}) {
    for (size_t cut : {size_t{300000}, size_t{433333}, in.size() - 1, size_t{1}}) {
      if (cut < 1000) {
        // Grown instead: by a tail as long as the file again.
        shrinkto = 0;
        grow = in;
      } else {
        shrinkto = cut;
        grow.clear();
      }
      std::string stands = grow.empty() ? in.substr(0, cut) : in + grow;
      outcome one = count(stands, source::memory, worksplit{1, 0, 0});
      scratchdir scratch;
      changing = scratch.path + "/in";
      writefile(changing, in);
      graphptr g = makegraph(5000);
      clockreads = 0;
      runcontext ctx;
      ctx.clock = changingclock;
      scopedcontext run(ctx);
      setworksplit(worksplit{3, unit, 1, 2});
      int fd = ::open(changing.c_str(), O_RDONLY);
      instream s;
      openinstream(&s, fd);
      std::string err;
      bool r = readinput(&s, g.get(), &err);
      closeinstream(&s);
      ::close(fd);
      setworksplit(worksplit{});
      outcome many = outcomeof(*g, r, err, "");
      EXPECT_EQ(many, one) << "unit " << unit << ", cut " << cut;
    }
  }
}


TEST(Parallel, RealHeadersAndTheSampleAgree) {
  std::string text = readfile(sourcepath("examples/paths.txt"));
  if (!realpathsfile().empty()) text += readfile(realpathsfile());
  outcome one = count(text, source::memory, worksplit{1, 0, 0});
  for (source from : {source::memory, source::file, source::pipe})
    EXPECT_EQ(count(text, from, worksplit{6, 64 * 1024, 100000}), one) << static_cast<int>(from);
}

TEST(Parallel, RunningOutOfMemoryStopsWhereOneWorkerStops) {
  std::string text;
  for (int i = 0; i < 60000; i++) text += "s" + std::to_string(i) + "!t" + std::to_string(i % 977) + "!u\n";
  // Room for part of the input only: the first arena chunk and what the
  // indexes take while they grow.
  const size_t limit = 3 * 1024 * 1024;
  outcome one = count(text, source::memory, worksplit{1, 0, 0}, limit);
  ASSERT_FALSE(one.result);
  ASSERT_EQ(one.err, "warning: out of memory");
  ASSERT_EQ(one.said, "");
  ASSERT_TRUE(one.starved);
  ASSERT_GT(one.articles, 1000);
  ASSERT_LT(one.articles, 60000);
  for (source from : {source::memory, source::file}) {
    outcome many = count(text, from, worksplit{4, 4096, 5000}, limit);
    // The workers' graphs are dropped and the input counted again on one
    // thread, which reads the clock anew for each article it counts.
    EXPECT_GE(many.reads, one.reads);
    many.reads = one.reads;
    EXPECT_EQ(many, one) << static_cast<int>(from);
  }
  // From a pipe, which cannot be read again, the merge into the run's
  // graph runs out (the limit caps that graph, not the workers'): the
  // same one failure, said by nobody meanwhile.
  outcome piped = count(text, source::pipe, worksplit{4, 4096, 5000}, limit);
  EXPECT_FALSE(piped.result);
  EXPECT_EQ(piped.err, "warning: out of memory");
  EXPECT_EQ(piped.said, "");
  EXPECT_TRUE(piped.starved);
  EXPECT_GT(piped.articles, 0);
  // Whatever it keeps are the counts of the articles it holds: two sites
  // and a link in each line.
  EXPECT_EQ(piped.sitecounts, 2 * piped.articles);
  EXPECT_EQ(piped.linkcounts, piped.articles);
}


TEST(Parallel, WorkersThatRunOutGiveBackAllTheirAddressSpace) {
  // Under ulimit -v the count after the workers are dropped must find the
  // room one thread would have had: they leave no mapping behind, no
  // malloc arena, no stack, no grown heap. Here the workers run out of
  // address space for real, and the one thread's count that follows, held
  // to the run's graph's first bytes by the memory seam, runs out at once.
  if (ksanitizer_reserves_memory) GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
  // The first block, counted on this thread before the workers start,
  // holds no name, so the run's graph takes no memory; the rest are names
  // enough for many times the address space the workers are given.
  std::string text;
  int64_t nameless = 0;
  for (; text.size() < 64 * 1024; nameless++) text += "nameless\n";
  for (int i = 0; text.size() < (24u << 20); i++) {
    std::string n = std::to_string(i);
    text += "a" + n + ".example!b" + n + ".example!c" + n + ".example!u\n";
  }
  scratchdir scratch;
  writefile(scratch.path + "/in", text);
  std::string().swap(text);
  for (int workers : {2, 4, 9}) {
    graphptr owned = makegraph(5000);
    runcontext ctx;
    ctx.clock = countingclock;
    ctx.memlimit = 1;
    scopedcontext run(ctx);
    setworksplit(worksplit{workers, 64 * 1024, 1});
    messagecapture said;
    int fd = ::open((scratch.path + "/in").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    instream in;
    ASSERT_TRUE(openinstream(&in, fd));
    std::string err;
    err.reserve(100);
    const long before = addressspace();
    ASSERT_GT(before, 0);
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &old), 0);
    struct rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(before + 48 * 1024) * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    const bool r = readinput(&in, owned.get(), &err);
    ::setrlimit(RLIMIT_AS, &old);
    const long after = addressspace();
    closeinstream(&in);
    ::close(fd);
    setworksplit(worksplit{});
    EXPECT_FALSE(r);
    EXPECT_EQ(err, kmemorywarning);
    EXPECT_EQ(owned->narticles, nameless);
    EXPECT_EQ(owned->nsites, 0);
    EXPECT_EQ(after, before) << workers << " workers; now:\n" << readfile("/proc/self/maps");
  }
}

// Whether the clock was read on a thread other than `counting`.
std::thread::id counting;
std::atomic<bool> readelsewhere{false};
uint32_t countinghere() {
  if (std::this_thread::get_id() != counting) readelsewhere = true;
  return countingclock();
}

TEST(Parallel, WorkersOnTheCallingThreadCountAsThreadsDo) {
  // The seam the fuzzers drive: the workers' code run on the calling
  // thread, with the cuts, the graphs, the merge and the replay of the
  // threads, gives what one worker gives, from every source; and no
  // thread reads the clock but the caller.
  counting = std::this_thread::get_id();
  uint64_t seed = 7;
  for (int round = 0; round < 30; round++) {
    std::string in = edgeinput(&seed, 20000 + (seed >> 40) % 30000);
    if (round % 2 == 0) in += "last!line";
    outcome one = count(in, source::memory, worksplit{1, 0, 0});
    size_t unit = 2046 + (seed >> 20) % 5000;
    worksplit split{2 + round % 7, unit, 1 + (seed >> 10) % 9000, 1 + static_cast<size_t>(round) % 4};
    source from = round % 3 == 0 ? source::memory : round % 3 == 1 ? source::file : source::pipe;
    readelsewhere = false;
    outcome here = count(in, from, split, 0, countinghere);
    ASSERT_EQ(here, one) << "round " << round << ", unit " << unit << ", workers " << split.workers;
    EXPECT_FALSE(readelsewhere) << "round " << round;
  }
  std::string text;
  for (int i = 0; i < 60000; i++) text += "s" + std::to_string(i) + "!t" + std::to_string(i % 977) + "!u\n";
  const size_t limit = 3 * 1024 * 1024;
  outcome one = count(text, source::memory, worksplit{1, 0, 0}, limit);
  ASSERT_FALSE(one.result);
  for (source from : {source::memory, source::file}) {
    outcome here = count(text, from, worksplit{4, 4096, 5000, 3}, limit);
    EXPECT_GE(here.reads, one.reads);
    here.reads = one.reads;
    EXPECT_EQ(here, one) << static_cast<int>(from);
  }
}

TEST(Parallel, UsesTheCpusItMay) {
  // The affinity mask is what taskset sets; a process pinned to one CPU
  // must count on one thread.
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) first++;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const int pinned = usablecpus();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned, 1);
  EXPECT_EQ(usablecpus(), CPU_COUNT(&all));
}

// End to end on the binary: one CPU against all of them, from a file and
// from a pipe.
TEST(ParallelRun, SameDumpAndReportOnOneCpuAndOnAll) {
  if (std::system("taskset -c 0 true 2>/dev/null") != 0) GTEST_SKIP() << "taskset cannot pin to CPU 0 here";
  scratchdir scratch;
  const std::string& dir = scratch.path;
  std::string in;
  // Larger than what is counted on the first thread before workers start.
  for (int i = 0; in.size() < 12u << 20; i++)
    in += "Path: local!hub" + std::to_string(i % 61) + ".example!feed" + std::to_string(i % 3001) + ".example!site" +
          std::to_string((i * 7919) % 40009) + ".example!user\n";
  if (!realpathsfile().empty())
    for (int k = 0; k < 3; k++) in += readfile(realpathsfile());
  writefile(dir + "/in", "!!KORB 3.1.1 100 160 2 5 103\nlocal 3 hub1.example 2\n!!NLREC\n:0!1,2\n!!NLEND 1\n" + in);
  // The dump without its header's times, and the report without its age.
  auto run = [&](const std::string& how) {
    std::string cmd = "cd '" + dir + "' && rm -f wendrel.dump && " + how + " > out 2> err";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << how;
    EXPECT_EQ(readfile(dir + "/err"), "") << how;
    // Of the header, the site and article counts: the times are the clock's.
    std::istringstream d(readfile(dir + "/wendrel.dump"));
    std::string w[7];
    for (auto& x : w) d >> x;
    std::string body((std::istreambuf_iterator<char>(d)), std::istreambuf_iterator<char>());
    std::string out = readfile(dir + "/out");
    size_t age = out.find('\n');
    return w[4] + " " + w[5] + body + (age == std::string::npos ? out : out.substr(age));
  };
  const std::string bin = WENDREL_BIN;
  const std::string args = " -host local -readdump - ";
  std::string one = run("taskset -c 0 '" + bin + "'" + args + "< in");
  ASSERT_GT(one.size(), 1000u);
  // Printing the whole dump on a difference would drown the report.
  EXPECT_TRUE(run("'" + bin + "'" + args + "< in") == one);
  EXPECT_TRUE(run("cat in | '" + bin + "'" + args) == one);
  EXPECT_TRUE(run("cat in | taskset -c 0 '" + bin + "'" + args) == one);
}

// Out of address space (ulimit -v, prlimit --as), a run on many CPUs keeps
// what a run on one keeps from a file, to the byte, at every limit: the
// workers' memory goes back to the system whole before the input is
// counted again on one thread. Before, the workers' malloc arenas, cached
// stacks and the heap they grew took up to a third of the room. From a
// pipe, which cannot be read again, the warning says that counting
// stopped early.
TEST(ParallelRun, OutOfAddressSpaceKeepsWhatOneCpuKeeps) {
  if (ksanitizer_reserves_memory) GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
  if (std::system("prlimit --as=300000000 true 2>/dev/null") != 0) GTEST_SKIP() << "no prlimit here";
  // The CPUs to run on: one, two, and all of them.
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; i++)
    if (CPU_ISSET(i, &all)) cpus.push_back(i);
  if (cpus.size() < 2) GTEST_SKIP() << "one CPU: nothing to compare";
  const std::string one = "taskset -c " + std::to_string(cpus[0]) + " ";
  const std::string two = "taskset -c " + std::to_string(cpus[0]) + "," + std::to_string(cpus[1]) + " ";
  scratchdir scratch;
  const std::string& dir = scratch.path;
  std::string in;
  for (int i = 0; i < 300000; i++) {
    std::string n = std::to_string(i);
    in += "a" + n + ".example!b" + n + ".example!c" + n + ".example!u\n";
  }
  writefile(dir + "/in", in);
  struct result {
    std::string counts;  // the dump's counts and the report, without times
    std::string err;
    int64_t articles;
  };
  auto run = [&](const std::string& how) {
    // Out of memory is a failed run: its status is not what is compared.
    std::string cmd = "cd '" + dir + "' && rm -f wendrel.dump && " + how + " > out 2> err; true";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::istringstream d(readfile(dir + "/wendrel.dump"));
    std::string w[7];
    for (auto& x : w) d >> x;
    std::string body((std::istreambuf_iterator<char>(d)), std::istreambuf_iterator<char>());
    std::string out = readfile(dir + "/out");
    size_t age = out.find('\n');
    return result{w[4] + " " + w[5] + body + (age == std::string::npos ? out : out.substr(age)),
                  readfile(dir + "/err"), w[5].empty() ? 0 : std::stoll(w[5])};
  };
  // Limits where one CPU keeps from half to most of the input.
  for (long limit : {78000000L, 93456789L, 108000000L, 122000000L}) {
    const std::string limited = "prlimit --as=" + std::to_string(limit) + " '" + std::string(WENDREL_BIN) + "' -host x";
    result alone = run(one + limited + " < in");
    ASSERT_EQ(alone.err, "warning: out of memory\n") << limit;
    ASSERT_GT(alone.articles, 10000) << limit;
    ASSERT_LT(alone.articles, 300000) << limit;
    for (const std::string& cpu : {two, std::string()}) {
      result many = run(cpu + limited + " < in");
      EXPECT_EQ(many.err, alone.err) << limit << " " << cpu;
      EXPECT_EQ(many.articles, alone.articles) << limit << " " << cpu;
      // Printing the whole dump on a difference would drown the report.
      EXPECT_TRUE(many.counts == alone.counts) << limit << " " << cpu;
    }
    if (limit == 93456789L) {
      result piped = run("cat in | " + limited);
      EXPECT_EQ(piped.err, "warning: out of memory; counting stopped early\n");
      EXPECT_GT(piped.articles, 0);
    }
  }
  // The same after yesterday's dump is read first, which on many CPUs is
  // parsed ahead on a thread of its own.
  std::string names;
  for (int i = 0; i < 150000; i++) {
    std::string n = std::to_string(i);
    names += "d" + n + ".example!e" + n + ".example!f" + n + ".example!u\n";
  }
  writefile(dir + "/names", names);
  ASSERT_EQ(std::system(("cd '" + dir + "' && '" + WENDREL_BIN + "' -host x < names > /dev/null && mv wendrel.dump old.dump").c_str()), 0);
  const std::string limited = "prlimit --as=140000000 '" + std::string(WENDREL_BIN) + "' -host x -readdump old.dump";
  result alone = run(one + limited + " < in");
  ASSERT_EQ(alone.err, "warning: out of memory\n");
  ASSERT_GT(alone.articles, 150000);
  ASSERT_LT(alone.articles, 450000);
  for (const std::string& cpu : {two, std::string()}) {
    result many = run(cpu + limited + " < in");
    EXPECT_EQ(many.err, alone.err) << cpu;
    EXPECT_EQ(many.articles, alone.articles) << cpu;
    EXPECT_TRUE(many.counts == alone.counts) << cpu;
  }
}

}  // namespace
}  // namespace wendrel
