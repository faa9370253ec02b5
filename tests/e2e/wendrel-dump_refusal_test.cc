// What no run may replace, truncate or wait on: device nodes, FIFOs,
// sockets and directories where a dump is expected, a dump that another
// user owns in a sticky directory, and standard descriptors the caller
// closed. End to end on both binaries, in scratch directories.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "dumptool.h"
#include "testutil.h"

namespace wendrel {
namespace {

using namespace std::string_literals;

const std::string dumpa = "!!KORB 3.1.1 100 160 3 2 103\none 2 three 1 two 2 \n!!NLREC\n:0!2,2:2!1\n!!NLEND 2\n";

// A run that waits on something must not hang the test suite: killed
// after a minute, it shows up as a failure (status 137).
const std::string bounded = "exec timeout -s KILL 60";

runresult tool(const std::vector<std::string>& args, const std::string& dir, const std::string& prefix = bounded) {
  return runbin(WENDREL_DUMP_BIN, args, "", dir, "", prefix);
}

// What stands at a name: the file type bits, or 0 when nothing does.
mode_t typeat(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// Something that is not a regular file, made at `path`; false (with the
// reason in *why) when this machine or user cannot make it.
struct oddfile {
  const char* what;
  const char* kind;  // as the messages name it
  mode_t type;
  bool (*make)(const std::string& path, std::string* why);
};

bool makefifo(const std::string& path, std::string*) { return ::mkfifo(path.c_str(), 0666) == 0; }

bool makenull(const std::string& path, std::string* why) {
  // The same device as /dev/null: harmless whatever writes to it.
  if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) return true;
  *why = std::string("mknod: ") + std::strerror(errno);
  return false;
}

bool makesocket(const std::string& path, std::string* why) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    *why = "socket path too long";
    return false;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) *why = std::string("bind: ") + std::strerror(errno);
  return ok;
}

bool makedir(const std::string& path, std::string*) { return ::mkdir(path.c_str(), 0755) == 0; }

const oddfile oddfiles[] = {
    {"FIFO", "a FIFO", S_IFIFO, makefifo},
    {"character device", "a character device", S_IFCHR, makenull},
    {"socket", "a socket", S_IFSOCK, makesocket},
    {"directory", "a directory", S_IFDIR, makedir},
};

// Makes `odd` at `path`; false, after saying so in the test's output, when
// this machine or user cannot make it.
bool madeodd(const oddfile& odd, const std::string& path) {
  std::string why;
  if (odd.make(path, &why)) return true;
  std::cout << "skipped the " << odd.what << ": " << why << "\n";
  return false;
}

TEST(Refusal, MergeNeverReplacesWhatIsNotARegularFile) {
  for (const auto& odd : oddfiles) {
    scratchdir scratch;
    const std::string& dir = scratch.path;
    writefile(dir + "/a.dump", dumpa);
    if (!madeodd(odd, dir + "/out")) continue;
    ASSERT_EQ(::symlink("out", (dir + "/link").c_str()), 0);
    // Named directly, and through a symbolic link to it.
    for (const std::string name : {"out", "link"}) {
      runresult r = tool({"merge", "-o", name, "a.dump"}, dir);
      EXPECT_EQ(r.status, kexitfailed) << odd.what << " " << name;
      EXPECT_EQ(r.err, name + ": not a regular file (" + odd.kind + "); out is left as it is\n") << odd.what;
      EXPECT_EQ(typeat(dir + "/out"), odd.type) << odd.what;
      EXPECT_EQ(typeat(dir + "/link"), S_IFLNK) << odd.what;
    }
    EXPECT_EQ(listdir(dir), (std::vector<std::string>{"a.dump", "link", "out"})) << odd.what;
  }
}

TEST(Refusal, MergeNeverReadsWhatIsNotARegularFile) {
  // A FIFO nobody writes to would block the open or the read for ever.
  for (const auto& odd : oddfiles) {
    scratchdir scratch;
    const std::string& dir = scratch.path;
    writefile(dir + "/a.dump", dumpa);
    if (!madeodd(odd, dir + "/odd")) continue;
    runresult r = tool({"merge", "-o", "out", "a.dump", "odd"}, dir);
    EXPECT_EQ(r.status, kexitfailed) << odd.what;
    EXPECT_EQ(r.err, "odd: readdumpfile: fopen: not a regular file ("s + odd.kind + ")\n") << odd.what;
    EXPECT_EQ(listdir(dir), (std::vector<std::string>{"a.dump", "odd"})) << odd.what;
  }
}

TEST(Refusal, NightBesideWhatIsNotARegularFile) {
  for (const auto& odd : oddfiles) {
    scratchdir scratch;
    const std::string& dir = scratch.path;
    if (!madeodd(odd, dir + "/wendrel.dump") || !madeodd(odd, dir + "/odd")) continue;
    ::mkdir((dir + "/run").c_str(), 0755);
    ASSERT_EQ(::symlink("../odd", (dir + "/run/wendrel.dump").c_str()), 0);
    const std::string refused = "writedumpfile: not a regular file ("s + odd.kind + "); ";
    const std::string unread = "readdumpfile: fopen: not a regular file ("s + odd.kind + ")\n";
    const std::string beside = "warning: this run's dump is in wendrel.dump.new\n";
    struct {
      const char* what;
      std::string rundir;
      std::vector<std::string> args;
      std::string err;
    } cases[] = {
        {"plain run", dir, {"-host", "x"}, refused + "wendrel.dump is left as it is\n" + beside},
        {"merging run", dir, {"-host", "x", "-readdump", "wendrel.dump"},
         unread + refused + "wendrel.dump is left as it is\n" + beside},
        {"through a link", dir + "/run", {"-host", "x", "-readdump", "wendrel.dump"},
         unread + refused + "../odd is left as it is\n" + beside},
    };
    for (const auto& c : cases) {
      runresult r = runwendrelbin(c.args, "x!y!z\n", c.rundir, "", bounded);
      // The night is not where the next one looks for it.
      EXPECT_EQ(r.status, kexitfailed) << odd.what << ", " << c.what;
      EXPECT_EQ(r.err, c.err) << odd.what << ", " << c.what;
      EXPECT_EQ(dumpbody(c.rundir + "/wendrel.dump.new"), "x 1 y 1 \n!!NLREC\n:0!1\n!!NLEND 1\n")
          << odd.what << ", " << c.what;
      ::unlink((c.rundir + "/wendrel.dump.new").c_str());
      // The report still goes out.
      EXPECT_EQ(r.out.substr(0, 16), "ZCZC begin tarni") << odd.what << ", " << c.what;
    }
    EXPECT_EQ(typeat(dir + "/wendrel.dump"), odd.type) << odd.what;
    EXPECT_EQ(typeat(dir + "/odd"), odd.type) << odd.what;
    EXPECT_EQ(typeat(dir + "/run/wendrel.dump"), S_IFLNK) << odd.what;
    EXPECT_EQ(listdir(dir), (std::vector<std::string>{"odd", "run", "wendrel.dump"})) << odd.what;
    EXPECT_EQ(listdir(dir + "/run"), std::vector<std::string>{"wendrel.dump"}) << odd.what;
  }
}

// The dump put beside what stands in its way takes nothing of that: a
// sticky world-writable directory or /dev/null has a mode no history may
// have. It is made as a first dump would be, 0666 less the umask.
TEST(Refusal, NightBesideARefusedFileHasTheModeOfANewFile) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  ASSERT_EQ(::mkdir((dir + "/shared").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((dir + "/shared").c_str(), 01777), 0);
  const struct {
    const char* what;
    std::string make;  // shell commands that put it there
    const char* umask;
    unsigned mode;     // of wendrel.dump.new
  } cases[] = {
      {"a link to a sticky world-writable directory", "ln -s ../shared wendrel.dump", "022", 0644},
      {"a link to /dev/null", "ln -s /dev/null wendrel.dump", "022", 0644},
      {"a directory", "mkdir -m 0755 wendrel.dump", "027", 0640},
      {"a world-writable directory", "mkdir -m 0777 wendrel.dump", "077", 0600},
  };
  for (const auto& c : cases) {
    const std::string run = dir + "/run";
    ASSERT_EQ(std::system(("rm -rf '" + run + "' && mkdir '" + run + "' && cd '" + run + "' && " + c.make).c_str()), 0);
    runresult r = runwendrelbin({"-host", "x"}, "x!y!z\n", run, "", "umask "s + c.umask + "; " + bounded);
    EXPECT_EQ(r.status, kexitfailed) << c.what;
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "warning: this run's dump is in wendrel.dump.new\n") << c.what;
    struct stat st;
    ASSERT_EQ(::lstat((run + "/wendrel.dump.new").c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.what;
    EXPECT_EQ(dumpbody(run + "/wendrel.dump.new"), "x 1 y 1 \n!!NLREC\n:0!1\n!!NLEND 1\n") << c.what;
  }
  // The directory linked to is as it was.
  EXPECT_EQ(listdir(dir + "/shared"), std::vector<std::string>{});
}

TEST(Refusal, MergeToStandardOutput) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  writefile(dir + "/a.dump", dumpa);
  ASSERT_EQ(tool({"merge", "-o", "file", "a.dump"}, dir).status, kexitok);
  runresult r = tool({"merge", "-o", "-", "a.dump"}, dir);
  EXPECT_EQ(r.status, kexitok);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), dumpbody(dir + "/file"));
  EXPECT_EQ(listdir(dir), (std::vector<std::string>{"a.dump", "file"}));
  r = tool({"merge", "-o", "-", "a.dump"}, dir, "exec >/dev/full");
  EXPECT_EQ(r.status, kexitfailed);
  EXPECT_EQ(r.err, "wendrel-dump: write: No space left on device\n");
}

TEST(Refusal, EveryVerbSaysWhenStandardOutputFails) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  writefile(dir + "/a.dump", dumpa);
  const std::vector<std::vector<std::string>> verbs = {
      {"report", "-host", "x", "a.dump"}, {"map", "a.dump"}, {"sites", "a.dump"}, {"links", "a.dump"},
      {"html", "-host", "x", "a.dump"}};
  for (const auto& args : verbs) {
    runresult r = tool(args, dir, "exec >/dev/full");
    EXPECT_EQ(r.status, kexitfailed) << args[0];
    EXPECT_EQ(r.err, "wendrel-dump: write: No space left on device\n") << args[0];
  }
}

TEST(Refusal, ClosedStandardDescriptorsAreNotReused) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  writefile(dir + "/a.dump", dumpa);
  // Standard input closed reads as empty, never as the next file opened.
  runresult r = tool({"merge", "-o", "out", "-"}, dir, "exec <&-");
  EXPECT_EQ(r.status, kexitfailed);
  EXPECT_EQ(r.err, "standard input: dump file format error #0\n");
  EXPECT_EQ(listdir(dir), std::vector<std::string>{"a.dump"});
  // The feed map's pipes to dot do not land on a closed descriptor.
  if (std::system("dot -V 2>/dev/null") == 0) {
    r = tool({"html", "-host", "one", "a.dump"}, dir, "exec <&-");
    EXPECT_EQ(r.status, kexitok);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("<svg"), std::string::npos);
  } else {
    std::cout << "no Graphviz dot here: the page's map with standard input closed was not checked\n";
  }
  // Nothing said on a closed standard error ends up in the merged dump.
  r = tool({"merge", "-o", "out", "a.dump", "missing.dump"}, dir, "exec 2>&-");
  EXPECT_EQ(r.status, kexitfailed);
  r = tool({"merge", "-o", "out", "a.dump"}, dir, "exec 2>&-");
  EXPECT_EQ(r.status, kexitok);
  r = tool({"merge", "-o", "-", "out"}, dir);
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), dumpa.substr(dumpa.find('\n') + 1));
}

TEST(Refusal, StickyDirectoryKeepsTheNightBeside) {
  std::string as;
  if (std::string why = whynotasanotheruser(&as); !why.empty()) GTEST_SKIP() << why;
  shareddir scratch;
  const std::string& dir = scratch.path;
  // Like /tmp: anyone may create files, only a file's owner may rename
  // over it. The dump is root's, and writable by everyone.
  ::chmod(dir.c_str(), 01777);
  const std::string old = "!!KORB 3.1.1 100 160 2 1 103\nx 1 y 1\n!!NLREC\n:0!1\n!!NLEND 1\n";
  writefile(dir + "/wendrel.dump", old);
  ::chmod((dir + "/wendrel.dump").c_str(), 0666);
  runresult r = runwendrelbin({"-host", "x", "-readdump", "wendrel.dump"}, "x!y!z\n", dir, "", as);
  EXPECT_EQ(r.err,
            "writedumpfile: rename: Operation not permitted; wendrel.dump is left as it is\n"
            "warning: this run's dump is in wendrel.dump.new\n");
  EXPECT_EQ(readfile(dir + "/wendrel.dump"), old);
  EXPECT_EQ(dumpbody(dir + "/wendrel.dump.new"), "x 2 y 2 \n!!NLREC\n:0!1,2\n!!NLEND 1\n");
  EXPECT_EQ(listdir(dir), (std::vector<std::string>{"wendrel.dump", "wendrel.dump.new"}));
}

}  // namespace
}  // namespace wendrel
