/*
 * Implements the tests' shared tools in layers. At the bottom are plain file, directory and /proc
 * helpers; runbin() builds on them to run a program with its three standard streams in files,
 * while runbash() and runchromium() go through std::system(). The page helpers stack on
 * runchromium(): pagelayout() and keepscreenshot() write or name a page, run the browser, then
 * examine what it left. The graph helpers work inside the test process instead, on the clock, run
 * context and message sink of that process, so whoever replaces one of these must put the old one
 * back.
 */
#include "testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "arena.h"
#include "clock.h"
#include "dumpwrite.h"
#include "instream.h"
#include "outbuf.h"
#include "countpool.h"
#include "sitegraph.h"

namespace wendrel {

// The sink gets the address of said_ as its context, so the object must stay where it was built as
// long as the sink is installed; that is why it cannot be copied.
messagecapture::messagecapture() {
  old_ = setmessagesink({[](void* ctx, const char* text, size_t len) { static_cast<std::string*>(ctx)->append(text, len); },
                         &said_});
}

// Puts back the sink that was there at construction, so nested captures have to go in the reverse
// order of their making.
messagecapture::~messagecapture() { setmessagesink(old_); }

std::string messagecapture::take() {
  std::string s;
  // Swapping empties said_ but leaves the object at its address, which the installed sink still
  // points to.
  s.swap(said_);
  return s;
}

uint32_t clockvalue = 0;
uint32_t fixedclock() { return clockvalue; }

// The clock stands at start_ before the context that reads it is installed, and the old context is
// saved before the graph is made. If the assertion fails, googletest skips the test body but still
// calls TearDown(), which then has a valid old_ to restore.
void graphtest::SetUp() {
  clockvalue = start_;
  runcontext ctx;
  ctx.clock = fixedclock;
  old_ = setruncontext(ctx);
  owned_ = makegraph(start_);
  ASSERT_NE(owned_, nullptr);
  g = owned_.get();
}

// The graph goes first, while the context it was made under is still installed.
void graphtest::TearDown() {
  owned_.reset();
  g = nullptr;
  setruncontext(old_);
}

std::string dumptext(graph* g) {
  std::string s;
  outbuf o;
  // With -1 in place of a descriptor the output is collected in s, which is read after
  // closeoutbuf() has finished with it.
  openoutbuf(&o, -1, &s);
  writedump(&o, g);
  closeoutbuf(&o);
  return s;
}

// A final newline adds no empty line: "a\n" and "a" both give one line, "a\n\nb" gives three, and
// empty text gives none.
std::vector<std::string> splitlines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// Duplicates stay, and the last line gets a newline even if it had none: "b\na" becomes "a\nb\n".
std::string sortedlines(const std::string& text) {
  std::vector<std::string> v = splitlines(text);
  std::sort(v.begin(), v.end());
  std::string s;
  for (const auto& l : v) s += l + "\n";
  return s;
}

scratchdir::scratchdir() {
  const char* base = std::getenv("TMPDIR");
  path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/wendrel-test-XXXXXX";
  // mkdtemp() overwrites the X's in place, so path holds the real name afterwards. A constructor
  // has no result to report a failure with, and no test could go on without its directory.
  if (mkdtemp(path.data()) == nullptr) std::abort();
}

scratchdir::~scratchdir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path, ec);
}

// mkdtemp() makes the directory with mode 0700, which would shut the other user out; chmod(),
// unlike a creation mode, is not cut down by the umask.
shareddir::shareddir() { ::chmod(path.c_str(), 0777); }

bool unprivileged(std::string* prefix) {
  if (::geteuid() != 0) {
    prefix->clear();
    return true;
  }
  *prefix = "exec setpriv --reuid=65534 --regid=65534 --clear-groups";
  // A trial run of `true` with the same options shows whether setpriv exists and may switch users.
  // *prefix is set even when this returns false.
  return std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null") == 0;
}

long addressspace() {
  // A stack buffer and bare system calls, since a stream or string could allocate and so change
  // the very figure being read.
  char buf[8192];
  int fd = ::open("/proc/self/status", O_RDONLY);
  if (fd < 0) return -1;
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* at = std::strstr(buf, "VmSize:");
  // The 7 skips "VmSize:"; strtol() passes over the blanks that follow and stops at the unit, so
  // "VmSize:   12345 kB" gives 12345.
  return at != nullptr ? std::strtol(at + 7, nullptr, 10) : -1;
}

// A file that cannot be opened reads as an empty string, the same as an empty file; use
// fileexists() where the difference matters.
std::string readfile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void writefile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string dumpbody(const std::string& path) {
  std::string d = readfile(path);
  // Without a newline find() gives npos, and npos + 1 wraps to 0, so the whole text comes back.
  return d.substr(d.find('\n') + 1);
}

bool fileexists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> listdir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  // readdir() promises no order, so sorting makes the result comparable. A directory that cannot
  // be opened gives an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

bool resident(const void* p, size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // One byte per page, rounded up: with pages of 4096 bytes, 4097 bytes need (4097 + 4095) / 4096
  // = 2 entries.
  std::vector<unsigned char> in((bytes + page - 1) / page);
  // mincore() refuses an address that is not page aligned, which would read here as not resident.
  if (::mincore(const_cast<void*>(p), bytes, in.data()) != 0) return false;
  for (unsigned char c : in)
    if ((c & 1) == 0) return false;
  return true;
}

bool flockheld(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // "1: FLOCK  ADVISORY  WRITE 4711 fe:00:10952980 0 EOF": device in hex,
  // inode in decimal. A process waiting for the lock is listed too, behind
  // "->", and holds nothing.
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream in(line);
    std::string id, kind, mode, access, pid, where;
    in >> id >> kind;
    // For a waiting process the second word is "->", so this one test drops the waiters along with
    // the other kinds of lock.
    if (kind != "FLOCK") continue;
    in >> mode >> access >> pid >> where;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    // An inode number is unique within one device, so all three must match; "fe:00:10952980" reads
    // as major 254, minor 0, inode 10952980.
    if (maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino) return true;
  }
  return false;
}

runresult runwendrelbin(const std::vector<std::string>& args, const std::string& input, const std::string& dir,
                        const std::string& stdinpath, const std::string& prefix) {
  return runbin(WENDREL_BIN, args, input, dir, stdinpath, prefix);
}

// Output goes to files rather than pipes, so a program that prints a lot cannot block while the
// parent sits in waitpid(). The file names are fixed, so runs that overlap in time need
// directories of their own.
runresult runbin(const char* bin, const std::vector<std::string>& args, const std::string& input, const std::string& dir,
                 const std::string& stdinpath, const std::string& prefix) {
  std::string in = stdinpath.empty() ? dir + "/.stdin" : stdinpath;
  if (stdinpath.empty()) writefile(in, input);
  std::string outpath = dir + "/.stdout";
  std::string errpath = dir + "/.stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The files are opened before chdir(), so a relative stdinpath counts from the caller's
    // directory, and before any prefix drops privileges, so the program inherits descriptors it
    // might not be able to open itself.
    int i = ::open(in.c_str(), O_RDONLY);
    int o = ::open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit() leaves the child without running the test process's exit handlers or flushing its
    // copied stdio buffers a second time.
    if (i < 0 || o < 0 || e < 0 || ::chdir(dir.c_str()) != 0) _exit(127);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (prefix.empty()) {
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(bin));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(bin, argv.data());
    } else {
      // The shell takes the word after the command as $0 and the rest as "$@", so the program and
      // its arguments arrive unsplit whatever blanks or quotes they hold. "ulimit -f 2; exec"
      // becomes `ulimit -f 2; exec "$0" "$@"`.
      std::string cmd = prefix + " \"$0\" \"$@\"";
      std::vector<char*> argv{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), cmd.data(),
                              const_cast<char*>(bin)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv("/bin/sh", argv.data());
    }
    // Reached when execv() fails, since it does not return otherwise; 127 is also what a shell
    // gives for a command it cannot find.
    _exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  runresult r;
  // A program killed by SIGKILL (9) gives 137, the same figure a shell would report for it.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = readfile(outpath);
  r.err = readfile(errpath);
  ::unlink(outpath.c_str());
  ::unlink(errpath.c_str());
  // A stdinpath given by the caller is the caller's file and stays.
  if (stdinpath.empty()) ::unlink(in.c_str());
  return r;
}

bool readtext(graph* g, const std::string& text, std::string* err) {
  instream in;
  openmemstream(&in, text.data(), text.size());
  std::string why;
  bool ok = readinput(&in, g, err != nullptr ? err : &why);
  closeinstream(&in);
  return ok;
}

site* sitecalled(graph* g, const std::string& name) {
  return lookupsite(g, name.data(), name.size(), namekey(name.data(), name.size()));
}

std::string graphtext(const graph& g) {
  std::string s;
  walksites(g, [&](const site* p) { s += std::string(p->name) + " " + std::to_string(p->count) + "\n"; });
  // A second walk, so that all site lines come before the first link line: "a 2", "b 1", then "a>b
  // 1".
  walksites(g, [&](const site* p) {
    for (const link* l = p->links; l != nullptr; l = l->next)
      s += std::string(p->name) + ">" + l->site->name + " " + std::to_string(l->count) + "\n";
  });
  return s;
}

int runbash(const std::string& script, const std::string& dir, std::string* err) {
  // The script stands between single quotes, so it must hold none itself; in return the outer
  // shell leaves $W and $D alone for bash to expand from its environment.
  std::string cmd = "cd '" + dir + "' && W='" + WENDREL_BIN + "' D='" + WENDREL_DUMP_BIN + "' bash -c '" + script +
                    "' 2> .err";
  int st = std::system(cmd.c_str());
  *err = readfile(dir + "/.err");
  std::remove((dir + "/.err").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

std::string bigreportinput() {
  std::string in;
  for (int i = 0; i < 20000; i++) in += "x!a" + std::to_string(i) + "!b" + std::to_string(i) + "!u\n";
  return in;
}

std::string sourcepath(const std::string& rel) { return std::string(WENDREL_SOURCE_DIR) + "/" + rel; }

std::string realpathsfile() {
  std::string p = sourcepath("../shared/data/real-paths-1993.txt");
  return fileexists(p) ? p : "";
}

std::string chromium() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
    std::string cmd = std::string("command -v ") + name + " > /dev/null 2>&1";
    // `command -v` searches PATH without starting the browser; the first name found wins.
    if (std::system(cmd.c_str()) == 0) return name;
  }
  return "";
}

std::string chromiumflags(const std::string& profile) {
  // The leading blank lets callers append the flags straight to the browser's name.
  std::string flags = " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
                      " --disable-component-update --disable-sync --hide-scrollbars --user-data-dir='" +
                      profile + "'";
  if (::geteuid() == 0) flags += " --no-sandbox";
  return flags;
}

std::string runchromium(const std::string& browser, const std::string& dir, const std::string& args,
                        const std::string& out, const std::string& made) {
  // A profile of its own for every run: a Chromium that finds its profile
  // held by another, such as the one before still shutting down on a busy
  // machine, hands its command line over to that one and exits with 0,
  // having done nothing.
  static std::atomic<int> runs{0};
  const std::string profile = dir + "/profile-" + std::to_string(runs++);
  const std::string outfile = out.empty() ? "/dev/null" : out;
  // The bound is for a browser that hangs, far beyond what a loaded
  // machine needs; the wait itself is for its exit.
  std::string cmd = "cd '" + dir + "' && exec timeout -s KILL 600 " + browser + chromiumflags(profile) + " " + args +
                    " > '" + outfile + "' 2> browser.err";
  const int st = std::system(cmd.c_str());
  std::string why;
  // Takes names relative to dir, like pagelayout()'s dump, as well as absolute ones, like
  // keepscreenshot()'s picture. A missing file counts as empty; f itself must not be empty, which
  // both callers check first.
  auto empty = [&](const std::string& f) {
    struct stat sb;
    const std::string path = f[0] == '/' ? f : dir + "/" + f;
    return ::stat(path.c_str(), &sb) != 0 || sb.st_size == 0;
  };
  // The order matters: -1 is no wait status, and WEXITSTATUS() means something only once a signal
  // is ruled out.
  if (st == -1) {
    why = std::string("could not be started: ") + std::strerror(errno);
  } else if (WIFSIGNALED(st)) {
    why = "the shell was killed by signal " + std::to_string(WTERMSIG(st));
  } else if (WEXITSTATUS(st) == 137) {
    why = "still running after ten minutes, and killed";
  } else if (WEXITSTATUS(st) != 0) {
    why = "exit status " + std::to_string(WEXITSTATUS(st));
  } else if (!out.empty() && empty(out)) {
    why = "exit status 0, but nothing on its standard output";
  } else if (!made.empty() && empty(made)) {
    why = "exit status 0, but no " + made;
  }
  if (why.empty()) return "";
  return browser + " " + args + ": " + why + "; its standard error:\n" + readfile(dir + "/browser.err");
}

std::string withprobe(const std::string& page, const std::string& js) {
  std::string probe = page;
  // Goes before the last "</body>", so the same text earlier in the page does no harm. The page
  // must have one: insert() throws at npos.
  probe.insert(probe.rfind("</body>"), "<script>(function () {" + js + "})();</script>");
  return probe;
}

std::string pagelayout(const std::string& browser, const std::string& dir, const std::string& page, int width,
                       std::string* dom) {
  // The width in the name keeps the page and dump of one width from overwriting those of another
  // in the same directory.
  const std::string name = "layout-" + std::to_string(width);
  writefile(dir + "/" + name + ".html", withprobe(page, readfile(sourcepath("tests/layoutprobe.js"))));
  const std::string failed = runchromium(
      browser, dir, "--window-size=" + std::to_string(width) + ",900 --dump-dom 'file://" + dir + "/" + name + ".html'",
      name + ".dom");
  if (!failed.empty()) return failed;
  *dom = readfile(dir + "/" + name + ".dom");
  size_t at = dom->rfind("<pre id=\"layout\">");
  if (at == std::string::npos) return "the probe wrote nothing: " + dom->substr(0, 300);
  // 17 is the length of the opening tag just found, so the result starts right behind it.
  at += 17;
  return dom->substr(at, dom->find("</pre>", at) - at);
}

std::string keepscreenshot(const std::string& browser, const std::string& dir, const std::string& url, int width,
                           const std::string& name) {
  std::string shot = dir + "/" + name;
  const std::string failed = runchromium(
      browser, dir, "--window-size=" + std::to_string(width) + ",2000 --screenshot='" + shot + "' '" + url + "'", "", shot);
  if (!failed.empty()) return failed;
  struct stat st;
  // A picture under 10000 bytes is treated as a failure too, beyond runchromium()'s check that the
  // file is not empty.
  if (::stat(shot.c_str(), &st) != 0 || st.st_size < 10000) return "no picture of " + url + " at " + std::to_string(width);
  if (!keepartifact(shot, name)) return "could not keep " + name;
  return "";
}

bool keepartifact(const std::string& file, const std::string& name) {
  std::string kept = std::string(WENDREL_ARTIFACTS) + "/" + name;
  // The process id keeps simultaneous runs off each other's half-written copy; being in the same
  // directory, rename() can replace the kept file in one step.
  std::string keeping = kept + "." + std::to_string(::getpid());
  writefile(keeping, readfile(file));
  return ::rename(keeping.c_str(), kept.c_str()) == 0;
}

int occurrences(const std::string& s, const std::string& what) {
  int n = 0;
  // Matches do not overlap, so "aa" occurs once in "aaa". `what` must not be empty, or the
  // position would not advance.
  for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size()) n++;
  return n;
}

int tablerows(const std::string& dom, const std::string& id) {
  size_t at = dom.find("id=\"" + id + "\"");
  if (at == std::string::npos) return -1;
  // A browser puts a tbody into the DOM even where the page's source left it out. Rows in a thead
  // are not counted, nor is a row whose tag carries attributes.
  size_t body = dom.find("<tbody>", at);
  size_t end = dom.find("</tbody>", body);
  return occurrences(dom.substr(body, end - body), "<tr>");
}

const std::vector<std::string> khostilenames = {
    "<script>alert(1)</script>", "\"onmouseover=alert(2)", "&amp;", "]]>", "</svg>", "<img/src=x/onerror=alert(3)>",
    "\xE9t\xE9\x80\xFF", std::string(127, 'L')};

void expecthostiletext(const std::string& dom) {
  // The one script allowed is the page's own; a second would mean that a name had become an
  // element.
  EXPECT_EQ(occurrences(dom, "<script"), 1);
  EXPECT_EQ(occurrences(dom, "<img"), 0);
  for (const char* attr : {"onmouseover", "onerror"})
    for (size_t at = 0; (at = dom.find(attr, at)) != std::string::npos; at++) {
      // The nearest bracket before the word decides: in `<p>onerror` the '>' comes after the '<',
      // so the word is text; in `<p onerror` no '>' follows the '<', so it is an attribute.
      size_t open = dom.rfind('<', at);
      size_t close = dom.rfind('>', at);
      EXPECT_TRUE(open == std::string::npos || (close != std::string::npos && close > open)) << "inside a tag: " << attr;
    }
  EXPECT_NE(dom.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // The doubled backslashes look for visible escapes: the page is to show the bytes that are not
  // UTF-8 as the characters \xE9 and so on, not raw.
  EXPECT_NE(dom.find("\\xE9t\\xE9\\x80\\xFF"), std::string::npos);
  EXPECT_NE(dom.find(std::string(127, 'L')), std::string::npos);
}

std::string whynotasanotheruser(std::string* prefix) {
  // Asked first, because unprivileged() also succeeds for an ordinary user, with an empty prefix
  // that would change no user at all.
  if (::geteuid() != 0) return "needs root to make a dump that belongs to another user";
  if (!unprivileged(prefix)) return "cannot run as another user here (setpriv)";
  return "";
}

}  // namespace wendrel
