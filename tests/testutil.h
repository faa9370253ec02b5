// Helpers shared by the tests: running the real binary in a scratch
// directory, files, and a readable picture of the site graph.
#ifndef WENDREL_TESTUTIL_H
#define WENDREL_TESTUTIL_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "message.h"
#include "runcontext.h"
#include "sitegraph.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WENDREL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WENDREL_SANITIZED 1
#endif
#endif

namespace wendrel {

// Address and thread sanitizers reserve far more address space than a
// test's ulimit -v allows.
#ifdef WENDREL_SANITIZED
constexpr bool ksanitizer_reserves_memory = true;
#else
constexpr bool ksanitizer_reserves_memory = false;
#endif

struct runresult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// A fresh empty directory under the system's temporary directory,
// removed with everything in it when the object goes.
struct scratchdir {
  scratchdir();
  ~scratchdir();
  scratchdir(const scratchdir&) = delete;
  scratchdir& operator=(const scratchdir&) = delete;
  std::string path;
};

// A scratch directory that the unprivileged user of unprivileged() may
// write in.
struct shareddir : scratchdir {
  shareddir();
};

// The prefix (for runbin) that runs a command as an unprivileged user:
// through setpriv as nobody when the tests run as root (who may read and
// write anything, so no refusal could be seen), empty otherwise. False
// when root cannot drop its privileges here.
bool unprivileged(std::string* prefix);

std::string readfile(const std::string& path);
void writefile(const std::string& path, const std::string& data);
bool fileexists(const std::string& path);
// The names in a directory, sorted.
std::vector<std::string> listdir(const std::string& dir);

// Whether every page of the `bytes` at `p` (page aligned) is in memory,
// as the kernel has it mapped.
bool resident(const void* p, size_t bytes);

// Whether some process holds an flock() lock on the file or directory
// `path`, as the kernel lists it in /proc/locks. Read, never taken: a probe
// that took the lock itself could make the holder, or a run about to take
// it, wait for the probe. False when the kernel does not list its locks.
bool flockheld(const std::string& path);

// Calls `cond` until it returns true; false if it has not after two
// minutes. The bound only keeps a broken run from hanging the suite: the
// wait is for an event, however long a loaded machine takes to get there.
template <typename Cond>
bool waitfor(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(1000);
  }
  return true;
}

// Runs the wendrel binary with `args` in `dir`, `input` on standard input
// (or the file `stdinpath` when given), and collects its output. `prefix`
// is put before the binary and its arguments in a command run by /bin/sh
// ("ulimit -f 2; exec", say).
runresult runwendrelbin(const std::vector<std::string>& args, const std::string& input, const std::string& dir,
                        const std::string& stdinpath = "", const std::string& prefix = "");

// The same for the program `bin`.
runresult runbin(const char* bin, const std::vector<std::string>& args, const std::string& input, const std::string& dir,
                 const std::string& stdinpath = "", const std::string& prefix = "");

// Runs `script` with bash in `dir`, $W naming the wendrel binary and $D
// wendrel-dump; returns its exit status, and its standard error in *err.
int runbash(const std::string& script, const std::string& dir, std::string* err);

// Path lines of 20,000 sites, whose report and tables are far larger
// than a pipe holds.
std::string bigreportinput();

// Feeds `text` to the path reader as if it were standard input; returns
// what readinput() returns, and its failure in *err when given.
bool readtext(graph* g, const std::string& text, std::string* err = nullptr);

// The site of `g` with this name, created if absent.
site* sitecalled(graph* g, const std::string& name);

// The whole site graph in table order: "name count" for each site, then
// "from>to count" for each link, one a line.
std::string graphtext(const graph& g);

// Collects every message said while it lives, in place of standard error.
class messagecapture {
 public:
  messagecapture();
  ~messagecapture();
  messagecapture(const messagecapture&) = delete;
  messagecapture& operator=(const messagecapture&) = delete;
  // What was said since the last take(), which starts afresh.
  std::string take();

 private:
  std::string said_;
  messagesink old_;
};

// A clock tests can set: fixedclock() returns clockvalue.
extern uint32_t clockvalue;
uint32_t fixedclock();

// A test with an empty site graph `g` that started at `start`, with the
// clock standing there until the test moves clockvalue.
class graphtest : public ::testing::Test {
 protected:
  explicit graphtest(uint32_t start) : start_(start) {}
  void SetUp() override;
  void TearDown() override;
  // Empties the graph and starts it at `start` again.
  void restart(uint32_t start) { initgraph(g, start); }

  graph* g = nullptr;

 private:
  uint32_t start_;
  graphptr owned_;
  runcontext old_;
};

// g's dump, as writedump() writes it.
std::string dumptext(graph* g);

// The lines of `text`, without their newlines; and the same sorted and
// joined again with a newline behind each.
std::vector<std::string> splitlines(const std::string& text);

// What the dump file `path` holds below its header line.
std::string dumpbody(const std::string& path);
std::string sortedlines(const std::string& text);

// This process's address space in kB (VmSize in /proc/self/status), or
// -1; read without taking any memory, so that two readings around what a
// test watches see only what that did.
long addressspace();

// Path of a file shipped in the repository, and of the shared real data
// (empty when that is not there).
std::string sourcepath(const std::string& rel);
std::string realpathsfile();

// The Chromium on PATH, or "" when there is none; and the options that
// run it headless, offline and quiet with its profile in the directory
// `profile` (without its sandbox only for root, where it will not start
// with one).
std::string chromium();
std::string chromiumflags(const std::string& profile);

// Runs the Chromium `browser` headless in `dir` with `args`, such as
// "--window-size=400,900 --dump-dom 'file:///...'", and a profile of its
// own: its standard output into the file `out` in `dir` (nowhere when
// empty), its standard error into browser.err there. Waits for it to exit,
// however long a loaded machine takes, up to ten minutes (then it is
// killed). Returns "" when it exited with status 0 and left what it was
// asked for: `out`, and the file `made` (a screenshot) when given, not
// empty. Otherwise what went wrong, for a test's failure: how it ended
// (its exit status, a signal, the bound), what is missing, and all it said
// on standard error.
std::string runchromium(const std::string& browser, const std::string& dir, const std::string& args,
                        const std::string& out, const std::string& made = "");

// `page` with a script at the end of its body that runs `js` in a function
// of its own: a probe that notes what it saw on the body for a DOM dump.
std::string withprobe(const std::string& page, const std::string& js);

// Lays `page` out in the Chromium `browser`, in a window `width` pixels
// wide, with tests/layoutprobe.js run at its end, and returns what the
// probe found wrong: "ok" when nothing. The probed page's DOM is put in
// *dom. When Chromium fails, its exit status and standard error instead.
std::string pagelayout(const std::string& browser, const std::string& dir, const std::string& page, int width,
                       std::string* dom);

// Takes a picture of the page at `url` in a window `width` pixels wide and
// keeps it as `name` (keepartifact()); what went wrong, or empty.
std::string keepscreenshot(const std::string& browser, const std::string& dir, const std::string& url, int width,
                           const std::string& name);

// Keeps a copy of `file` for a person to look at, as `name` in the build's
// artifacts. Moved into place whole: copies of the suite that run at once
// share the kept files. False when it could not be put there.
bool keepartifact(const std::string& file, const std::string& name);

// How often `what` occurs in `s`; the rows of the table with this id in a
// DOM dump (-1 when there is no such table).
int occurrences(const std::string& s, const std::string& what);
int tablerows(const std::string& dom, const std::string& id);

// Site names that anyone on the network can put into a Path header to
// attack a published page: markup, attributes, an entity, the end of a
// CDATA section and of the map's SVG, bytes that are not UTF-8, and a name
// of 127 bytes.
extern const std::vector<std::string> khostilenames;

// Checks the DOM dump of a page that shows every one of khostilenames
// (and has a script of its own) as the browser built it: no hostile name
// made an element or an attribute, and each is there as text.
void expecthostiletext(const std::string& dom);

// Why a test that runs wendrel as an unprivileged user on files that root
// made cannot run here (root's files need root, and another user needs
// setpriv); empty when it can, with the prefix for runbin in *prefix.
std::string whynotasanotheruser(std::string* prefix);

}  // namespace wendrel

#endif
