// The nights kept beside the dump (wendrel -keep N): rotated as logrotate
// rotates, at the moment the new dump replaces the old one, and with the
// same guarantees: a run stopped at any step of the rotation, by any
// signal, loses nothing and leaves only whole dumps, and the next run
// finishes the rotation; a failed night rotates nothing. In the library
// with the step seam, and end to end on the binary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dumpread.h"
#include "dumpplace.h"
#include "keptstates.h"
#include "replacefile.h"
#include "sitegraph.h"
#include "testutil.h"

namespace wendrel {
namespace {

// Every file of `dir` with what it holds.
std::map<std::string, std::string> files(const std::string& dir) {
  std::map<std::string, std::string> m;
  for (const auto& n : listdir(dir)) m[n] = readfile(dir + "/" + n);
  return m;
}

class KeptStates : public graphtest {
 protected:
  KeptStates() : graphtest(1000) {}
  scratchdir scratch;
  std::string dump = scratch.path + "/wendrel.dump";

  // Four dumps of one history, oldest first: d[0] .. d[3].
  std::vector<std::string> d;
  void SetUp() override {
    graphtest::SetUp();
    for (int i = 0; i < 5; i++) {
      clockvalue += 86400;
      readtext(g, "x!a!b" + std::to_string(i) + "!u\n");
      d.push_back(dumptext(g));
    }
  }
  // The directory as a night with `keep` 3 finds it: the dump d[3], and
  // d[2], d[1], d[0] kept.
  void lay() {
    writefile(dump, d[3]);
    for (int i = 1; i <= 3; i++) writefile(keptname(dump, i), d[static_cast<size_t>(3 - i)]);
  }
  // The night: g holds d[4]'s counts.
  bool night(int keep) { return writedumpfile(g, dump.c_str(), dumpplace::replace, keep); }
  std::map<std::string, std::string> after() const {
    return {{"wendrel.dump", d[4]}, {"wendrel.dump.1", d[3]}, {"wendrel.dump.2", d[2]}, {"wendrel.dump.3", d[1]}};
  }
};

TEST_F(KeptStates, FirstNightsFillThePlacesAndThenTheOldestGoes) {
  writefile(dump, d[0]);
  // Each night, as wendrel writes them, its state as the dump.
  std::map<std::string, std::string> want = {{"wendrel.dump", d[0]}};
  for (int n = 1; n < 5; n++) {
    // The graph stands at d[4]; a night's dump is whatever it holds, so
    // write d[n] itself by reading it into a graph of its own.
    graphptr s = makegraph(clockvalue);
    instream in;
    openmemstream(&in, d[static_cast<size_t>(n)].data(), d[static_cast<size_t>(n)].size());
    std::string err;
    ASSERT_TRUE(readdump(&in, s.get(), &err)) << err;
    closeinstream(&in);
    const std::string written = dumptext(s.get());
    ASSERT_TRUE(writedumpfile(s.get(), dump.c_str(), dumpplace::replace, 2));
    std::map<std::string, std::string> next = {{"wendrel.dump", written}};
    if (want.count("wendrel.dump")) next["wendrel.dump.1"] = want["wendrel.dump"];
    if (want.count("wendrel.dump.1")) next["wendrel.dump.2"] = want["wendrel.dump.1"];
    want = next;
    EXPECT_EQ(files(scratch.path), want) << "night " << n;
  }
}

TEST_F(KeptStates, NoDumpYetKeepsNothing) {
  ASSERT_TRUE(night(3));
  EXPECT_EQ(listdir(scratch.path), std::vector<std::string>{"wendrel.dump"});
}

// Whether every file in `dir` is a whole one of `dumps`, and every one of
// `kept` is there under some name.
void wholeandnothinglost(const std::string& dir, const std::vector<std::string>& dumps,
                         const std::vector<std::string>& kept, const std::string& what) {
  std::map<std::string, int> seen;
  for (const auto& [name, text] : files(dir)) {
    bool known = false;
    for (const auto& dd : dumps) known = known || text == dd;
    EXPECT_TRUE(known) << what << ": " << name << " is no whole dump";
    seen[text]++;
  }
  for (const auto& k : kept) EXPECT_GT(seen[k], 0) << what << ": a state was lost";
}

int stopat = -1;
int stopwith = 0;
void stopper(int step) {
  if (step == stopat) ::raise(stopwith);
}

TEST_F(KeptStates, ARunStoppedAtAnyStepBySignalLosesNothingAndTheNextFinishes) {
  // With three states kept and three more places' worth: three renames,
  // the link, the end of the rotation, the rename into place, the drop.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGALRM, SIGKILL}) {
    for (int at = 0; at <= 5; at++) {
      const std::string what = std::string(strsignal(sig)) + " at step " + std::to_string(at);
      lay();
      pid_t pid = ::fork();
      if (pid == 0) {
        ::signal(sig, SIG_DFL);
        stopat = at;
        stopwith = sig;
        setkeepstep(stopper);
        night(3);
        _exit(0);
      }
      int st;
      ASSERT_EQ(::waitpid(pid, &st, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(st)) << what;
      // The dump as it was until the rename into place, which comes after
      // the end of the rotation (step 4) and before the drop (step 5).
      EXPECT_EQ(readfile(dump), at <= 4 ? d[3] : d[4]) << what;
      // A temporary dump stays only after SIGKILL, for the next run.
      std::vector<std::string> known = {d[0], d[1], d[2], d[3], d[4]};
      std::map<std::string, std::string> left = files(scratch.path);
      for (auto it = left.begin(); it != left.end();) {
        if (it->first.find(".wendrel-tmp-") != std::string::npos) {
          EXPECT_EQ(sig, SIGKILL) << what;
          it = left.erase(it);
        } else {
          ++it;
        }
      }
      wholeandnothinglost(scratch.path, known, {d[0], d[1], d[2], d[3]}, what);
      // The night again, or after the rename the next night: whatever the
      // step, the places hold what one whole rotation gives.
      setkeepstep(nullptr);
      removedebris(dump);  // as the next run does, with the lock held
      ASSERT_TRUE(night(3)) << what;
      if (at <= 4) {
        EXPECT_EQ(files(scratch.path), after()) << what;
      } else {
        std::map<std::string, std::string> want = {
            {"wendrel.dump", d[4]}, {"wendrel.dump.1", d[4]}, {"wendrel.dump.2", d[3]}, {"wendrel.dump.3", d[2]}};
        EXPECT_EQ(files(scratch.path), want) << what;
      }
      for (const auto& n : listdir(scratch.path)) ::unlink((scratch.path + "/" + n).c_str());
    }
  }
}

std::string blocker;
void blockfirst(int step) {
  // Just before the link: a file where the link goes.
  if (step == 3) writefile(blocker, "in the way");
}

TEST_F(KeptStates, ARotationThatFailsIsPutBackAndTheDumpStillGoesInPlace) {
  lay();
  blocker = keptname(dump, 1);
  setkeepstep(blockfirst);
  messagecapture said;
  EXPECT_FALSE(night(3));
  setkeepstep(nullptr);
  EXPECT_EQ(said.take(), "writedumpfile: keep: link: File exists; no state of " + dump + " is kept this night\n");
  // Everything moved went back, the state of .1 over the file in the way,
  // and the history has its night.
  std::map<std::string, std::string> want = {
      {"wendrel.dump", d[4]}, {"wendrel.dump.1", d[2]}, {"wendrel.dump.2", d[1]}, {"wendrel.dump.3", d[0]}};
  EXPECT_EQ(files(scratch.path), want);
  // A place that cannot be taken at the top: a directory that is not empty.
  lay();
  ::mkdir(keptname(dump, 4).c_str(), 0755);
  writefile(keptname(dump, 4) + "/mine", "x");
  EXPECT_FALSE(night(3));
  EXPECT_EQ(said.take(), "writedumpfile: keep: rename: Is a directory; no state of " + dump + " is kept this night\n");
  ::unlink((keptname(dump, 4) + "/mine").c_str());
  ::rmdir(keptname(dump, 4).c_str());
  EXPECT_EQ(files(scratch.path), want);
  // And with nothing in the way, the rotation.
  lay();
  EXPECT_TRUE(night(3));
  EXPECT_EQ(files(scratch.path), after());
}

// End to end: nights of the binary.
runresult nightof(const std::string& dir, const std::string& input, const std::string& prefix = "") {
  return runwendrelbin({"-host", "x", "-readdump", "wendrel.dump", "-keep", "3"}, input, dir, "", prefix);
}

std::string nightinput(int n) {
  std::string s;
  for (int i = 0; i <= n; i++) s += "x!a" + std::to_string(n % 3) + "!b" + std::to_string(i) + "!u\n";
  return s;
}

TEST(Keep, TenNightsKeepTheLastThreeAndDiffIsEachNight) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  std::vector<std::string> states;
  for (int n = 0; n < 10; n++) {
    runresult r = nightof(dir, nightinput(n));
    EXPECT_EQ(r.status, 0) << r.err;
    states.push_back(readfile(dir + "/wendrel.dump"));
    std::vector<std::string> names = {"wendrel.dump"};
    for (int k = 1; k <= 3 && k <= n; k++) {
      names.push_back("wendrel.dump." + std::to_string(k));
      EXPECT_EQ(readfile(dir + "/" + names.back()), states[static_cast<size_t>(n - k)]) << "night " << n;
    }
    EXPECT_EQ(listdir(dir), names) << "night " << n;
    if (n == 0) continue;
    // Last night, as a dump: the night counted alone.
    scratchdir alone;
    runwendrelbin({"-host", "x"}, nightinput(n), alone.path);
    runresult d = runbin(WENDREL_DUMP_BIN, {"diff", "wendrel.dump.1", "wendrel.dump"}, "", dir);
    EXPECT_EQ(d.status, 0) << d.err;
    writefile(alone.path + "/night.dump", d.out);
    runresult a = runbin(WENDREL_DUMP_BIN, {"links", "wendrel.dump"}, "", alone.path);
    runresult b = runbin(WENDREL_DUMP_BIN, {"links", "night.dump"}, "", alone.path);
    EXPECT_EQ(sortedlines(b.out), sortedlines(a.out)) << "night " << n;
    a = runbin(WENDREL_DUMP_BIN, {"sites", "wendrel.dump"}, "", alone.path);
    b = runbin(WENDREL_DUMP_BIN, {"sites", "night.dump"}, "", alone.path);
    EXPECT_EQ(sortedlines(b.out), sortedlines(a.out)) << "night " << n;
  }
}

// Three nights kept, and the files as they stand.
struct keptdir {
  scratchdir scratch;
  std::string dir = scratch.path;
  std::map<std::string, std::string> before;
  void make() {
    for (int n = 0; n < 5; n++) nightof(dir, nightinput(n));
    before = files(dir);
  }
};

TEST(Keep, AFailedNightRotatesNothing) {
  keptdir k;
  k.make();
  // A night whose input cannot be read to its end.
  runresult r = runwendrelbin({"-host", "x", "-readdump", "wendrel.dump", "-keep", "3"}, "", k.dir, k.dir);
  EXPECT_EQ(r.status, 1);
  std::map<std::string, std::string> now = files(k.dir);
  for (int i = 1; i <= 3; i++) {
    const std::string n = "wendrel.dump." + std::to_string(i);
    EXPECT_EQ(now[n], k.before[n]) << n;
  }
  // A night over the file size limit: its dump is never written.
  keptdir l;
  l.make();
  r = nightof(l.dir, nightinput(2000), "trap '' XFSZ; ulimit -f 1; exec");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "writedumpfile: write: File too large\n");
  EXPECT_EQ(files(l.dir), l.before);
}

TEST(Keep, AFullDiskRotatesNothingAndTheNextNightDoes) {
  scratchdir scratch;
  const std::string dir = scratch.path + "/small";
  ::mkdir(dir.c_str(), 0755);
  if (::geteuid() != 0 || ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  struct unmount {
    std::string dir;
    ~unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } mounted{dir};
  // Run from above it: the run's own input and messages must not take
  // the small disk's room, nor be swallowed by it.
  auto small = [&](int n) { return nightof(scratch.path, nightinput(n), "cd small && exec"); };
  for (int n = 0; n < 5; n++) small(n);
  std::map<std::string, std::string> before = files(dir);
  // Every free block taken.
  int fd = ::open((scratch.path + "/small/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, "f", 1) > 0) {
  }
  ::close(fd);
  before["filler"] = readfile(dir + "/filler");
  runresult r = small(5);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "writedumpfile: write: No space left on device\n");
  EXPECT_EQ(files(dir), before);
  ::unlink((dir + "/filler").c_str());
  before.erase("filler");
  r = small(5);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readfile(dir + "/wendrel.dump.1"), before["wendrel.dump"]);
  EXPECT_EQ(readfile(dir + "/wendrel.dump.2"), before["wendrel.dump.1"]);
  EXPECT_EQ(readfile(dir + "/wendrel.dump.3"), before["wendrel.dump.2"]);
}

TEST(Keep, ANightThatCanOnlyRewriteInPlaceSaysNoStateIsKept) {
  shareddir scratch;
  std::string as;
  if (!unprivileged(&as)) GTEST_SKIP() << "cannot run as another user here (setpriv)";
  if (as.empty()) as = "exec";
  const std::string dir = scratch.path + "/ro";
  ::mkdir(dir.c_str(), 0777);
  runwendrelbin({"-host", "x"}, "x!y!z\n", dir);
  ::chmod((dir + "/wendrel.dump").c_str(), 0666);
  ::chmod(dir.c_str(), 0555);
  runresult r = nightof(dir, "x!y!z\n", as);
  ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "warning: cannot create a file in . (Permission denied); wendrel.dump is rewritten in place, not atomically\n"
            "writedumpfile: keep: no state of wendrel.dump is kept, as no file can be created in .\n");
  EXPECT_EQ(dumpbody(dir + "/wendrel.dump"), "x 2 y 2 \n!!NLREC\n:0!1,2\n!!NLEND 1\n");
}

TEST(Keep, TheNumberIsFromNoneToAYearAndADay) {
  scratchdir scratch;
  for (const char* bad : {"-1", "367", "x", ""}) {
    runresult r = runwendrelbin({"-host", "x", "-keep", bad}, "x!y!z\n", scratch.path);
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(r.err.substr(0, 23), "wendrel: option '-keep'") << bad;
    EXPECT_FALSE(fileexists(scratch.path + "/wendrel.dump")) << bad;
  }
  // None kept is the night without the option.
  runresult r = runwendrelbin({"-host", "x", "-keep", "0"}, "x!y!z\n", scratch.path);
  EXPECT_EQ(r.status, 0);
  r = runwendrelbin({"-host", "x", "-readdump", "wendrel.dump", "-keep", "0"}, "x!y!z\n", scratch.path);
  EXPECT_EQ(listdir(scratch.path), std::vector<std::string>{"wendrel.dump"});
}

}  // namespace
}  // namespace wendrel
