// The dump's history survives whatever happens around a run: other runs
// in the same directory, damaged dumps that cannot be kept, links,
// permissions, signals. End to end on the binary, in scratch directories.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace wendrel {
namespace {

const std::string damaged = "!!KORB 3.1.1 100 160 3 7 100\nfoo 5 bar x\nbaz 9\n!!NLREC\n!!NLEND 0\n";

// The count of site `name` in a dump file's entries, or -1.
long long entry(const std::string& file, const std::string& name) {
  std::string body = dumpbody(file);
  std::istringstream in(body.substr(0, body.find("\n!!NLREC\n")));
  for (std::string n, c; in >> n >> c;)
    if (n == name) return std::stoll(c);
  return -1;
}

mode_t modeof(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Starts the binary with `args` in `dir`: standard input from the
// descriptor `in`, standard output thrown away, standard error to `errfile`
// (left as it is when empty). `prefix` is put before the binary in a
// command run by /bin/sh, as runbin() does. Returns its pid. The run
// starts with every signal's default action and none blocked, as from
// cron, whatever the suite was started with: a shell's background job
// ignores SIGINT.
pid_t startbin(const std::string& dir, const std::vector<std::string>& args, int in, const std::string& errfile,
               const std::string& prefix = "") {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int sig = 1; sig < NSIG; sig++) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int o = ::open("/dev/null", O_WRONLY);
    int e = errfile.empty() ? 2 : ::open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (e < 0 || o < 0 || ::chdir(dir.c_str()) != 0) _exit(127);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::string cmd = prefix + " \"$0\" \"$@\"";
    std::vector<char*> argv;
    if (!prefix.empty()) {
      argv.push_back(const_cast<char*>("/bin/sh"));
      argv.push_back(const_cast<char*>("-c"));
      argv.push_back(cmd.data());
    }
    argv.push_back(const_cast<char*>(WENDREL_BIN));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(prefix.empty() ? WENDREL_BIN : "/bin/sh", argv.data());
    _exit(127);
  }
  return pid;
}

// The same with standard input from the file `input`.
pid_t startbin(const std::string& dir, const std::vector<std::string>& args, const std::string& input,
               const std::string& errfile, const std::string& prefix = "") {
  int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  pid_t pid = startbin(dir, args, fd, errfile, prefix);
  ::close(fd);
  return pid;
}

// A run started with standard input on a pipe the test holds, so that it
// stays in the middle of its run until the test closes the pipe.
struct heldrun {
  pid_t pid = -1;
  int in = -1;
  std::string errfile;

  heldrun(const std::string& dir, const std::vector<std::string>& args, const std::string& tag) {
    int p[2];
    // The test's end must not leak into later children: a writer left
    // open anywhere would keep the run from ever seeing its input end.
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    errfile = dir + "/.err-" + tag;
    pid = startbin(dir, args, p[0], errfile);
    ::close(p[0]);
    in = p[1];
  }

  void finish(const std::string& input) {
    if (::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
    ::close(in);
    int st;
    ::waitpid(pid, &st, 0);
  }

  std::string err() const { return readfile(errfile); }
};

// Standard error of a run once it holds a whole line: a probe that read
// the file while the run was writing to it could see part of one.
bool saidline(const std::string& errfile) {
  std::string said = readfile(errfile);
  return !said.empty() && said.back() == '\n';
}

TEST(History, OverlappingRunsAreSerialised) {
  for (int pair = 0; pair < 20; pair++) {
    scratchdir scratch;
    const std::string& dir = scratch.path;
    writefile(dir + "/wendrel.dump", "!!KORB 3.1.1 100 160 2 5 103\nold 5 x 5\n!!NLREC\n:0!1,5\n!!NLEND 1\n");
    // The first run merges the dump, then stays on its input.
    heldrun first(dir, {"-host", "x", "-readdump", "wendrel.dump"}, "first");
    ASSERT_TRUE(waitfor([&] { return flockheld(dir); }));
    // The second starts while the first is in the middle of its run.
    std::string in2;
    for (int i = 0; i <= pair; i++) in2 += "b" + std::to_string(pair) + "!x!u\n";
    writefile(dir + "/in2", in2);
    pid_t second = startbin(dir, {"-host", "x", "-readdump", "wendrel.dump"}, dir + "/in2", dir + "/.err-second");
    ASSERT_TRUE(waitfor([&] { return saidline(dir + "/.err-second"); }));
    EXPECT_EQ(readfile(dir + "/.err-second"), "warning: wendrel.dump is in use by another run; waiting\n");
    first.finish("a" + std::to_string(pair) + "!old!u\n");
    int st;
    ::waitpid(second, &st, 0);
    EXPECT_EQ(first.err(), "");
    // Both runs' counts are in the last dump: the second merged the first's.
    const std::string file = dir + "/wendrel.dump";
    EXPECT_EQ(entry(file, "old"), 6);
    EXPECT_EQ(entry(file, "a" + std::to_string(pair)), 1);
    EXPECT_EQ(entry(file, "b" + std::to_string(pair)), pair + 1);
    EXPECT_EQ(entry(file, "x"), 5 + pair + 1);
    // Articles: 5 merged, 1 of the first run, pair + 1 of the second.
    std::istringstream head(readfile(file));
    std::string word[6];
    for (auto& w : word) head >> w;
    EXPECT_EQ(word[5], std::to_string(7 + pair));
  }
}

TEST(History, RunThatMergesNothingWaitsOnlyToWrite) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  writefile(dir + "/wendrel.dump", "!!KORB 3.1.1 100 160 2 5 103\nold 5 x 5\n!!NLREC\n:0!1,5\n!!NLEND 1\n");
  heldrun merging(dir, {"-host", "x", "-readdump", "wendrel.dump"}, "merging");
  ASSERT_TRUE(waitfor([&] { return flockheld(dir); }));
  // Counted at once, but written only once the merging run is done.
  heldrun plain(dir, {"-host", "x"}, "plain");
  ASSERT_EQ(::write(plain.in, "p!x!u\n", 6), 6);
  ::close(plain.in);
  ASSERT_TRUE(waitfor([&] { return saidline(plain.errfile); }));
  EXPECT_EQ(plain.err(), "warning: wendrel.dump is in use by another run; waiting\n");
  merging.finish("m!old!u\n");
  int st;
  ::waitpid(plain.pid, &st, 0);
  // The last writer's dump stands: the plain run's own counts only.
  EXPECT_EQ(dumpbody(dir + "/wendrel.dump"), "p 1 x 1 \n!!NLREC\n:0!1\n!!NLEND 1\n");
  EXPECT_EQ(merging.err(), "");
}

TEST(History, DumpThatCannotBeKeptIsNotReplaced) {
  // A directory in the dump's place can be neither read, kept nor replaced.
  scratchdir scratch;
  const std::string& dir = scratch.path;
  ::mkdir((dir + "/wendrel.dump").c_str(), 0755);
  writefile(dir + "/wendrel.dump/inside", "x");
  runresult r = runwendrelbin({"-host", "x", "-readdump", "wendrel.dump"}, "x!y!z\n", dir);
  EXPECT_EQ(r.err,
            "readdumpfile: fopen: not a regular file (a directory)\n"
            "writedumpfile: not a regular file (a directory); wendrel.dump is left as it is\n"
            "warning: this run's dump is in wendrel.dump.new\n");
  EXPECT_EQ(listdir(dir + "/wendrel.dump"), std::vector<std::string>{"inside"});
  EXPECT_EQ(dumpbody(dir + "/wendrel.dump.new"), "x 1 y 1 \n!!NLREC\n:0!1\n!!NLEND 1\n");
}

TEST(History, AnotherUsersDamagedDumpIsKeptOrLeftAlone) {
  std::string as;
  if (std::string why = whynotasanotheruser(&as); !why.empty()) GTEST_SKIP() << why;
  shareddir scratch;
  const std::string& dir = scratch.path;
  // Readable, but not writable by the run: the kernel refuses the hard
  // link, and a copy keeps the bytes.
  writefile(dir + "/wendrel.dump", damaged);
  ::chmod((dir + "/wendrel.dump").c_str(), 0644);
  runresult r = runwendrelbin({"-host", "x", "-readdump", "wendrel.dump"}, "x!y!z\n", dir, "", as);
  EXPECT_EQ(r.err,
            "read 1 dump file format error #1\n"
            "warning: wendrel.dump could not be merged; kept as wendrel.dump.bad\n");
  EXPECT_EQ(readfile(dir + "/wendrel.dump.bad"), damaged);
  EXPECT_EQ(dumpbody(dir + "/wendrel.dump"), "x 1 y 1 foo 5 \n!!NLREC\n:0!1\n!!NLEND 1\n");
  // Not even readable: neither a link nor a copy can be had, so the dump
  // stays and the night's counts go beside it.
  ::unlink((dir + "/wendrel.dump").c_str());
  writefile(dir + "/wendrel.dump", damaged);
  ::chmod((dir + "/wendrel.dump").c_str(), 0600);
  ::unlink((dir + "/wendrel.dump.bad").c_str());
  r = runwendrelbin({"-host", "x", "-readdump", "wendrel.dump"}, "x!y!z\n", dir, "", as);
  EXPECT_EQ(r.err,
            "readdumpfile: fopen: Permission denied\n"
            "error: wendrel.dump could not be merged and no copy of wendrel.dump could be kept (link: Operation not "
            "permitted; copy: Permission denied); wendrel.dump is left as it is, with the counts it holds, and this "
            "run's dump goes beside it\n"
            "warning: this run's dump is in wendrel.dump.new\n");
  EXPECT_EQ(readfile(dir + "/wendrel.dump"), damaged);
  EXPECT_EQ(dumpbody(dir + "/wendrel.dump.new"), "x 1 y 1 \n!!NLREC\n:0!1\n!!NLEND 1\n");
}

// A dump its own user cannot read (mode 000) is no first night: it is
// there, and did not merge. Its bytes are kept, and cron sees a failed
// night.
TEST(History, DumpItsOwnUserCannotReadIsAFailedNight) {
  std::string as;
  if (!unprivileged(&as)) GTEST_SKIP() << "cannot run as another user here (setpriv)";
  shareddir scratch;
  const std::string& dir = scratch.path;
  const std::string old = "!!KORB 3.1.1 100 160 2 1 103\nx 1 y 1\n!!NLREC\n:0!1\n!!NLEND 1\n";
  writefile(dir + "/wendrel.dump", old);
  ::chmod((dir + "/wendrel.dump").c_str(), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir + "/wendrel.dump").c_str(), 65534, 65534), 0);
  }
  runresult r = runwendrelbin({"-host", "x", "-readdump", "wendrel.dump"}, "x!y!z\n", dir, "", as);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "readdumpfile: fopen: Permission denied\n"
            "warning: wendrel.dump could not be merged; kept as wendrel.dump.bad\n");
  ::chmod((dir + "/wendrel.dump.bad").c_str(), 0600);
  EXPECT_EQ(readfile(dir + "/wendrel.dump.bad"), old);
  EXPECT_EQ(dumpbody(dir + "/wendrel.dump"), "x 1 y 1 \n!!NLREC\n:0!1\n!!NLEND 1\n");
}

TEST(History, EveryFailingNightKeepsItsOwnCopy) {
  std::string as;
  if (!unprivileged(&as)) GTEST_SKIP() << "cannot run as another user here (setpriv)";
  shareddir scratch;
  const std::string& dir = scratch.path;
  const std::string kept[] = {"wendrel.dump.bad", "wendrel.dump.bad.1", "wendrel.dump.bad.2"};
  for (int night = 0; night < 3; night++) {
    std::string broken = damaged + "night " + std::to_string(night) + "\n";
    writefile(dir + "/wendrel.dump", broken);
    runresult r = runwendrelbin({"-host", "x", "-readdump", "wendrel.dump"}, "x!y!z\n", dir, "", as);
    EXPECT_EQ(r.err, "read 1 dump file format error #1\nwarning: wendrel.dump could not be merged; kept as " +
                         kept[night] + "\n");
    EXPECT_EQ(readfile(dir + "/" + kept[night]), broken);
  }
  EXPECT_EQ(readfile(dir + "/wendrel.dump.bad"), damaged + "night 0\n");
  EXPECT_EQ(listdir(dir), (std::vector<std::string>{"wendrel.dump", "wendrel.dump.bad", "wendrel.dump.bad.1",
                                                    "wendrel.dump.bad.2"}));
}

TEST(History, DamagedDumpOnStandardInputKeepsTheDumpFile) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  writefile(dir + "/wendrel.dump", damaged);
  runresult r = runwendrelbin({"-host", "x", "-readdump", "-"}, "", dir, dir + "/wendrel.dump");
  EXPECT_EQ(r.err,
            "read 1 dump file format error #1\n"
            "warning: the dump on standard input could not be merged; wendrel.dump kept as wendrel.dump.bad\n");
  EXPECT_EQ(readfile(dir + "/wendrel.dump.bad"), damaged);
  // What is left of the damaged dump was read as Path lines.
  EXPECT_EQ(r.out.substr(0, 35), "ZCZC begin tarnivo 3.1.1 x 1 4 0.0\n");
}

TEST(History, DumpNobodyCouldReadBecomesReadableByItsOwner) {
  std::string as;
  if (!unprivileged(&as)) GTEST_SKIP() << "cannot run as another user here (setpriv)";
  shareddir scratch;
  const std::string& dir = scratch.path;
  writefile(dir + "/wendrel.dump", "old");
  ::chmod((dir + "/wendrel.dump").c_str(), 0220);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir + "/wendrel.dump").c_str(), 65534, 65534), 0);
  }
  runresult r = runwendrelbin({"-host", "x"}, "x!y!z\n", dir, "", as);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(modeof(dir + "/wendrel.dump"), 0620u);
  // And the next night can merge it.
  r = runwendrelbin({"-host", "x", "-readdump", "wendrel.dump"}, "x!y!z\n", dir, "", as);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dumpbody(dir + "/wendrel.dump"), "x 2 y 2 \n!!NLREC\n:0!1,2\n!!NLEND 1\n");
}

TEST(History, LinkedDumpIsUpdatedAtItsTarget) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  ::mkdir((dir + "/disk").c_str(), 0755);
  ::mkdir((dir + "/run").c_str(), 0755);
  ASSERT_EQ(::symlink("../disk/counts.dump", (dir + "/run/wendrel.dump").c_str()), 0);
  for (int night = 1; night <= 2; night++) {
    runresult r = runwendrelbin({"-host", "x", "-readdump", "wendrel.dump"}, "x!y!z\n", dir + "/run");
    EXPECT_EQ(r.err, night == 1 ? "readdumpfile: fopen: No such file or directory\n" : "");
  }
  struct stat st;
  ASSERT_EQ(::lstat((dir + "/run/wendrel.dump").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(dumpbody(dir + "/disk/counts.dump"), "x 2 y 2 \n!!NLREC\n:0!1,2\n!!NLEND 1\n");
  EXPECT_EQ(listdir(dir + "/disk"), std::vector<std::string>{"counts.dump"});
  EXPECT_EQ(listdir(dir + "/run"), std::vector<std::string>{"wendrel.dump"});
}

// Relative links are followed from the directory each stands in, hop
// after hop, to the dump they finally name, which is updated there.
TEST(History, ChainOfRelativeLinksIsFollowedToItsEnd) {
  scratchdir scratch;
  const std::string run = scratch.path + "/run";
  ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((run + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((run + "/a/b").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("a/x.dump", (run + "/wendrel.dump").c_str()), 0);
  ASSERT_EQ(::symlink("b/y.dump", (run + "/a/x.dump").c_str()), 0);
  writefile(run + "/a/b/y.dump", "!!KORB 3.1.1 100 160 2 1 103\nx 1 y 1\n!!NLREC\n:0!1\n!!NLEND 1\n");
  runresult r = runwendrelbin({"-host", "x", "-readdump", "wendrel.dump"}, "x!y!z\n", run);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dumpbody(run + "/a/b/y.dump"), "x 2 y 2 \n!!NLREC\n:0!1,2\n!!NLEND 1\n");
  struct stat st;
  ASSERT_EQ(::lstat((run + "/wendrel.dump").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat((run + "/a/x.dump").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(listdir(run), (std::vector<std::string>{"a", "wendrel.dump"}));
  EXPECT_EQ(listdir(run + "/a"), (std::vector<std::string>{"b", "x.dump"}));
  EXPECT_EQ(listdir(run + "/a/b"), std::vector<std::string>{"y.dump"});
}

TEST(History, DirectoryWithoutWriteAccessGetsTheDumpRewrittenInPlace) {
  std::string as;
  if (!unprivileged(&as)) GTEST_SKIP() << "cannot run as another user here (setpriv)";
  shareddir scratch;
  const std::string dir = scratch.path + "/ro";
  ::mkdir(dir.c_str(), 0755);
  writefile(dir + "/wendrel.dump", "!!KORB 3.1.1 100 160 2 1 103\nx 1 y 1\n!!NLREC\n:0!1\n!!NLEND 1\n");
  ::chmod((dir + "/wendrel.dump").c_str(), 0666);
  ::chmod(dir.c_str(), 0555);
  writefile(scratch.path + "/in", "x!y!z\n");
  runresult r = runwendrelbin({"-host", "x", "-readdump", "wendrel.dump"}, "x!y!z\n", dir, scratch.path + "/in", as);
  EXPECT_EQ(r.err, "warning: cannot create a file in . (Permission denied); wendrel.dump is rewritten in place, not "
                   "atomically\n");
  EXPECT_EQ(dumpbody(dir + "/wendrel.dump"), "x 2 y 2 \n!!NLREC\n:0!1,2\n!!NLEND 1\n");
  // A new history, shorter than the one before: the file holds the new
  // dump and nothing of the old one behind it.
  std::string many;
  for (int i = 0; i < 200; i++) many += "x!site" + std::to_string(i) + "!z\n";
  writefile(scratch.path + "/many", many);
  r = runwendrelbin({"-host", "x"}, "", dir, scratch.path + "/many", as);
  EXPECT_EQ(r.status, 0);
  ASSERT_GT(readfile(dir + "/wendrel.dump").size(), 2000u);
  r = runwendrelbin({"-host", "x"}, "", dir, scratch.path + "/in", as);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dumpbody(dir + "/wendrel.dump"), "x 1 y 1 \n!!NLREC\n:0!1\n!!NLEND 1\n");
  ::chmod(dir.c_str(), 0755);
}

TEST(History, DevStdinIsTheSharedStream) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  const std::string input = "!!KORB 3.1.1 100 160 2 5 103\na 3 b 2\n!!NLREC\n:0!1,2\n!!NLEND 1\n\nx!a!b!u\n";
  writefile(dir + "/in", input);
  runresult plain = runwendrelbin({"-host", "x", "-readdump", "-"}, "", dir, dir + "/in");
  std::string want = dumpbody(dir + "/wendrel.dump");
  EXPECT_EQ(want, "a 4 b 3 x 1 \n!!NLREC\n:0!1,3:2!0\n!!NLEND 2\n");
  // From a file and from a pipe.
  runresult file = runwendrelbin({"-host", "x", "-readdump", "/dev/stdin"}, "", dir, dir + "/in");
  EXPECT_EQ(file.err, "");
  EXPECT_EQ(dumpbody(dir + "/wendrel.dump"), want);
  EXPECT_EQ(file.out, plain.out);
  std::string cmd = "cd '" + dir + "' && cat in | '" + WENDREL_BIN + "' -host x -readdump /dev/stdin > out 2> err";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(readfile(dir + "/err"), "");
  EXPECT_EQ(dumpbody(dir + "/wendrel.dump"), want);
  EXPECT_EQ(readfile(dir + "/out"), plain.out);
}

std::string bigrun() {
  std::string in;
  for (int i = 0; i < 400000; i++) in += "x!s" + std::to_string(i) + ".news.example.net!u\n";
  return in;
}

bool istemp(const std::string& name) {
  const std::string temp = "wendrel.dump.wendrel-tmp-";
  return name.rfind(temp, 0) == 0 && name.size() == temp.size() + 6;
}

bool temppresent(const std::string& dir) {
  for (const auto& n : listdir(dir))
    if (istemp(n)) return true;
  return false;
}

// Waits until the kernel reports a temporary dump created in the
// directory that `watch` watches, or the process behind `pidfd` ended.
// True for the first.
bool awaittemp(int watch, int pidfd) {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    pollfd fds[2] = {{watch, POLLIN, 0}, {pidfd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[0].revents & POLLIN) {
      ssize_t n = ::read(watch, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && istemp(e->name)) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    } else if (fds[1].revents != 0) {
      return false;
    }
  }
}

// Starts a run on `dir`/in and holds it still in the middle of writing
// its dump: the run is stopped as soon as its temporary dump is created,
// and kept if that is still there once it stands. A run that got past
// the moment first is let finish and another started. Returns the pid of
// the stopped run, or -1 when none could be caught.
//
// SIGSTOP is a signal no program can catch or notice, so the run does
// what it would have done on a machine that paused it for a while; the
// signal the test then sends is delivered when it goes on, at a moment
// that is known and not a race with the end of the write.
//
// Each attempt first lays `dump` down as the directory's dump: a run that
// got past has replaced it with its own, and the caught run must find
// the one the caller expects to see kept.
pid_t startandcatch(const std::string& dir, const std::string& dump) {
  for (int attempt = 0; attempt < 100; attempt++) {
    writefile(dir + "/wendrel.dump", dump);
    int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CREATE) < 0) return -1;
    pid_t pid = startbin(dir, {"-host", "x"}, dir + "/in", "");
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool created = pidfd >= 0 && awaittemp(watch, pidfd);
    if (pidfd >= 0) ::close(pidfd);
    ::close(watch);
    int st;
    if (created) {
      ::kill(pid, SIGSTOP);
      if (::waitpid(pid, &st, WUNTRACED) == pid && WIFSTOPPED(st)) {
        if (temppresent(dir)) return pid;
        ::kill(pid, SIGCONT);
      } else {
        continue;  // ended before it could be stopped
      }
    }
    ::waitpid(pid, &st, 0);
  }
  return -1;
}

// Sends `sig` to the stopped run `pid`, lets it go on, and returns its
// wait status.
int signalstopped(pid_t pid, int sig) {
  ::kill(pid, sig);
  ::kill(pid, SIGCONT);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return st;
}

TEST(History, SignalsAndKillsLeaveNoDebris) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  writefile(dir + "/in", bigrun());
  const std::vector<std::string> all = {"in", "wendrel.dump"};
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU}) {
    pid_t pid = startandcatch(dir, "old dump\n");
    ASSERT_GT(pid, 0) << "no run was caught writing its dump";
    int st = signalstopped(pid, sig);
    // Killed in the middle of writing: the old dump whole, and nothing else.
    EXPECT_EQ(listdir(dir), all) << sig;
    std::string d = readfile(dir + "/wendrel.dump");
    ASSERT_TRUE(WIFSIGNALED(st)) << sig;
    EXPECT_EQ(WTERMSIG(st), sig);
    EXPECT_EQ(d, "old dump\n");
  }
  // A run that is not killed leaves its own dump, whole.
  runresult whole = runwendrelbin({"-host", "x"}, "", dir, dir + "/in");
  EXPECT_EQ(whole.err, "");
  EXPECT_EQ(listdir(dir), all);
  std::string d = readfile(dir + "/wendrel.dump");
  EXPECT_EQ(d.substr(d.size() - 15), "!!NLEND 400000\n");
  // SIGKILL cannot be caught: its debris goes with the next run, and only
  // that; files of the user's that look alike stay.
  writefile(dir + "/wendrel.dump.backup", "mine");
  writefile(dir + "/wendrel.dump.old123", "mine too");
  writefile(dir + "/wendrel.dump.wendrel-tmp-abc", "not of the form");
  pid_t pid = startandcatch(dir, d);
  ASSERT_GT(pid, 0) << "no run was caught writing its dump";
  int st = signalstopped(pid, SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(listdir(dir).size(), 6u);
  runresult r = runwendrelbin({"-host", "x"}, "x!y!z\n", dir);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listdir(dir), (std::vector<std::string>{"in", "wendrel.dump", "wendrel.dump.backup", "wendrel.dump.old123",
                                                    "wendrel.dump.wendrel-tmp-abc"}));
  EXPECT_EQ(readfile(dir + "/wendrel.dump.backup"), "mine");
}

// A directory that refuses new files, holding a dump that the run may
// rewrite, and a night whose dump is far larger than the old one.
struct readonlydir {
  shareddir scratch;
  std::string dir = scratch.path + "/ro";
  std::string as;
  const std::string old = "!!KORB 3.1.1 100 160 2 1 103\nx 1 y 1\n!!NLREC\n:0!1\n!!NLEND 1\n";
  const std::string warning =
      "warning: cannot create a file in . (Permission denied); wendrel.dump is rewritten in place, not atomically\n";

  // False when the refusal cannot be seen here.
  bool make(int lines) {
    if (!unprivileged(&as)) return false;
    if (as.empty()) as = "exec";
    ::mkdir(dir.c_str(), 0777);
    std::string in;
    for (int i = 0; i < lines; i++) in += "x!s" + std::to_string(i) + ".news.example.net!u\n";
    writefile(scratch.path + "/in", in);
    writefile(scratch.path + "/in1", "x!y!z\n");
    return true;
  }
  void lock() {
    writefile(dir + "/wendrel.dump", old);
    ::chmod((dir + "/wendrel.dump").c_str(), 0666);
    ::chmod(dir.c_str(), 0555);
  }
  runresult night(const std::string& input, const std::string& limits = "") {
    return runwendrelbin({"-host", "x", "-readdump", "wendrel.dump"}, "", dir, scratch.path + "/" + input,
                         limits + as);
  }
  // The next night, with nothing in the way, merges the old dump whole.
  void nextnightmerges() {
    runresult r = night("in1");
    EXPECT_EQ(r.err, warning);
    EXPECT_EQ(dumpbody(dir + "/wendrel.dump"), "x 2 y 2 \n!!NLREC\n:0!1,2\n!!NLEND 1\n");
  }
  ~readonlydir() { ::chmod(dir.c_str(), 0755); }
};

TEST(History, InPlaceRewriteOverTheFileSizeLimitKeepsTheOldDump) {
  readonlydir ro;
  if (!ro.make(3000)) GTEST_SKIP() << "cannot run as another user here (setpriv)";
  ro.lock();
  // 8 blocks of 512 bytes: room for the old dump, not for the new one.
  runresult r = ro.night("in", "trap '' XFSZ; ulimit -f 8; ");
  EXPECT_EQ(r.err, ro.warning + "writedumpfile: write: File too large\n");
  EXPECT_EQ(readfile(ro.dir + "/wendrel.dump"), ro.old);
  ro.nextnightmerges();
}

// A small tmpfs mounted on a directory for as long as it lives.
struct smalldisk {
  std::string dir;
  bool mounted = false;
  explicit smalldisk(const std::string& d) : dir(d) {
    ::mkdir(dir.c_str(), 0777);
    std::string cmd = "mount -t tmpfs -o size=64k,mode=0777 wendrel-test '" + dir + "' 2>/dev/null";
    mounted = ::geteuid() == 0 && std::system(cmd.c_str()) == 0;
  }
  ~smalldisk() {
    // Nothing to be done here when it fails; the scratch directory goes anyway.
    if (mounted && std::system(("umount '" + dir + "'").c_str()) != 0) return;
  }
  // Takes every free block.
  void fill() {
    int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    std::string byte = "f";
    while (::write(fd, byte.data(), 1) > 0) {
    }
    ::close(fd);
  }
};

TEST(History, InPlaceRewriteOnAFullDiskKeepsTheOldDump) {
  readonlydir ro;
  if (!ro.make(3000)) GTEST_SKIP() << "cannot run as another user here (setpriv)";
  smalldisk disk(ro.dir);
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  writefile(ro.dir + "/wendrel.dump", ro.old);
  disk.fill();
  ro.lock();
  // Its messages go elsewhere: the full disk would swallow them.
  const std::string errfile = ro.scratch.path + "/err";
  pid_t pid = startbin(ro.dir, {"-host", "x", "-readdump", "wendrel.dump"}, ro.scratch.path + "/in", errfile, ro.as);
  int st;
  ::waitpid(pid, &st, 0);
  EXPECT_EQ(readfile(errfile), ro.warning + "writedumpfile: write: No space left on device\n");
  EXPECT_EQ(readfile(ro.dir + "/wendrel.dump"), ro.old);
  ::chmod(ro.dir.c_str(), 0777);
  ::unlink((ro.dir + "/filler").c_str());
  ::chmod(ro.dir.c_str(), 0555);
  ro.nextnightmerges();
}

TEST(History, SignalDuringTheInPlaceRewriteLeavesAWholeDump) {
  readonlydir ro;
  if (!ro.make(400000)) GTEST_SKIP() << "cannot run as another user here (setpriv)";
  for (int round = 0; round < 5; round++) {
    ::chmod(ro.dir.c_str(), 0777);
    ro.lock();
    const std::string errfile = ro.scratch.path + "/err";
    pid_t pid = startbin(ro.dir, {"-host", "x", "-readdump", "wendrel.dump"}, ro.scratch.path + "/in", errfile, ro.as);
    // The moment it says it rewrites in place, the rewrite is under way.
    ASSERT_TRUE(waitfor([&] { return readfile(errfile) == ro.warning; }));
    ::kill(pid, SIGTERM);
    int st;
    ::waitpid(pid, &st, 0);
    std::string d = readfile(ro.dir + "/wendrel.dump");
    if (d != ro.old) {
      ASSERT_GE(d.size(), 15u) << round;
      EXPECT_EQ(d.substr(d.size() - 15), "!!NLEND 400001\n") << round;
      EXPECT_EQ(d.substr(0, 13), "!!KORB 3.1.1 ") << round;
    }
  }
}

TEST(History, SignalDuringTheKeptCopyLeavesNoPartialCopy) {
  std::string as;
  if (std::string why = whynotasanotheruser(&as); !why.empty()) GTEST_SKIP() << why;
  // Damaged near its start and large: the copy takes a while.
  std::string broken = damaged;
  for (int i = 0; i < 1 << 19; i++) broken += "filler.site.example.net 1 other.site.example.net 2\n";
  for (int round = 0; round < 3; round++) {
    shareddir scratch;
    const std::string& dir = scratch.path;
    writefile(dir + "/wendrel.dump", broken);
    ::chmod((dir + "/wendrel.dump").c_str(), 0644);
    writefile(dir + "/in", "x!y!z\n");
    pid_t pid = startbin(dir, {"-host", "x", "-readdump", "wendrel.dump"}, dir + "/in", dir + "/err", as);
    ASSERT_TRUE(waitfor([&] {
      for (const auto& n : listdir(dir))
        if (n.rfind("wendrel.dump.", 0) == 0) return true;
      return false;
    }));
    ::kill(pid, SIGTERM);
    int st;
    ::waitpid(pid, &st, 0);
    // Killed, or done first: a kept copy is whole or absent, and nothing
    // else is left.
    for (const auto& n : listdir(dir)) EXPECT_TRUE(n == "wendrel.dump" || n == "wendrel.dump.bad" || n == "in" || n == "err") << n;
    if (fileexists(dir + "/wendrel.dump.bad")) {
      EXPECT_EQ(readfile(dir + "/wendrel.dump.bad").size(), broken.size()) << round;
      EXPECT_TRUE(readfile(dir + "/wendrel.dump.bad") == broken) << round;
      continue;
    }
    EXPECT_TRUE(readfile(dir + "/wendrel.dump") == broken) << round;
    // The next night keeps its copy under the first name.
    runresult r = runwendrelbin({"-host", "x", "-readdump", "wendrel.dump"}, "x!y!z\n", dir, "", as);
    EXPECT_EQ(r.err, "read 1 dump file format error #1\nwarning: wendrel.dump could not be merged; kept as "
                     "wendrel.dump.bad\n");
    EXPECT_TRUE(readfile(dir + "/wendrel.dump.bad") == broken) << round;
  }
}

}  // namespace
}  // namespace wendrel
