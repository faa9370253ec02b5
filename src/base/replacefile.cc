#include "replacefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "message.h"

namespace wendrel {

namespace {

// What beginreplace() puts between a file's name and mkstemp's six
// characters: no file of a user's is named like this, so leftovers can be
// told from everything else.
constexpr char kmarker[] = ".wendrel-tmp-";

// The temporary file being written, for a signal handler to remove: a run
// killed from cron must not leave it behind. A fixed array, because the
// handler may not allocate.
char pendingname[4096];
volatile sig_atomic_t pending = 0;

// Every signal whose default action ends the process and that a handler
// can catch. SIGKILL cannot be; removedebris() clears up after it.
std::vector<int> fatalsignals() {
  std::vector<int> v = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,
                        SIGUSR1, SIGSEGV, SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ,
                        SIGVTALRM, SIGPROF, SIGIO,   SIGSYS};
#ifdef SIGSTKFLT
  v.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
  v.push_back(SIGPWR);
#endif
#ifdef SIGRTMIN
  for (int s = SIGRTMIN; s <= SIGRTMAX; s++) v.push_back(s);
#endif
  return v;
}

struct guarded {
  int sig;
  struct sigaction previous;
};
std::vector<guarded> saved;

void onfatal(int sig) {
  if (pending != 0) ::unlink(pendingname);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void unlinkonfatal() {
  pending = 1;
  struct sigaction sa {};
  sa.sa_handler = onfatal;
  sigemptyset(&sa.sa_mask);
  saved.clear();
  for (int sig : fatalsignals()) {
    guarded g{sig, {}};
    if (::sigaction(sig, nullptr, &g.previous) != 0) continue;
    // A signal the caller chose to ignore stays ignored, and one it
    // handles itself stays with its handler.
    if (g.previous.sa_handler != SIG_DFL) continue;
    if (::sigaction(sig, &sa, nullptr) == 0) saved.push_back(g);
  }
}

void restorefatal() {
  pending = 0;
  for (const guarded& g : saved) ::sigaction(g.sig, &g.previous, nullptr);
  saved.clear();
}

std::string baseof(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int syncdir(const std::string& path) {
  int fd = ::open(dirof(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int r = ::fsync(fd);
  int e = errno;
  ::close(fd);
  errno = e;
  return r;
}

mode_t newmode(const std::string& path) {
  struct stat old;
  mode_t mode;
  // Only a dump's own mode is kept: what stands in the way of one (a
  // directory, a device such as /dev/null) was never a dump, and its mode
  // (often world-writable, or sticky) would let anyone change the history.
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    mode = old.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  // A file its owner cannot read would lock every later run out of it.
  return mode | 0600;
}

// The first of "<path><suffix>", "<path><suffix>.1", ... for which `make`
// does not fail with EEXIST; false (errno set) when it fails otherwise.
template <typename Make>
bool firstfree(const std::string& path, const char* suffix, std::string* name, Make make) {
  for (int i = 0; i < 100000; i++) {
    *name = path;
    *name += suffix;
    if (i > 0) {
      *name += '.';
      *name += std::to_string(i);
    }
    if (make(*name)) return true;
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

// A second name for `from`: the first free of "<path><suffix>[.N]".
bool linkfree(const std::string& from, const std::string& path, const char* suffix, std::string* name) {
  return firstfree(path, suffix, name, [&](const std::string& n) { return ::link(from.c_str(), n.c_str()) == 0; });
}

// Writes all `len` bytes at `data` to `fd` at `offset`; false with errno
// set when a write fails.
bool writeall(int fd, const char* data, size_t len, off_t offset) {
  for (size_t done = 0; done < len;) {
    ssize_t w = ::pwrite(fd, data + done, len - done, offset + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// Copies what `from` holds from its start to `to`; false with errno set.
bool copybytes(int from, int to) {
  char buf[1 << 16];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(from, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!writeall(to, buf, static_cast<size_t>(n), at)) return false;
    at += n;
  }
}

// Holds back, while it lives, every signal that could end the process
// from outside; they are delivered when it goes. Faults the process itself
// raises (SIGSEGV and the like) are never held.
struct holdsignals {
  sigset_t old;
  holdsignals() {
    sigset_t all;
    sigfillset(&all);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, sig);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
  }
  ~holdsignals() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

}  // namespace

const char* filetypename(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return nullptr;
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a FIFO";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    default:
      return "a special file";
  }
}

const char* notregular(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? filetypename(st.st_mode) : nullptr;
}

std::string dirof(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string finaltarget(const std::string& path) {
  std::string p = path;
  // As many hops as the kernel itself would follow.
  for (int hop = 0; hop < 40; hop++) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) return p;
    std::string to(buf.data(), static_cast<size_t>(n));
    p = to[0] == '/' || p.find('/') == std::string::npos ? to : dirof(p) + "/" + to;
  }
  return p;
}

bool lockdir(dirlock* l, const std::string& dir, const std::string& what) {
  l->fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int r = l->fd < 0 ? -1 : ::flock(l->fd, LOCK_EX | LOCK_NB);
  if (r != 0 && l->fd >= 0 && errno == EWOULDBLOCK) {
    say("warning: %s is in use by another run; waiting\n", what.c_str());
    while ((r = ::flock(l->fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
  }
  if (r == 0) return true;
  say("warning: cannot lock %s: %s; runs are not kept apart\n", dir.c_str(), std::strerror(errno));
  if (l->fd >= 0) ::close(l->fd);
  l->fd = -1;
  return false;
}

void unlockdir(dirlock* l) {
  if (l->fd >= 0) ::close(l->fd);
  l->fd = -1;
}

void removedebris(const std::string& path) {
  const std::string prefix = baseof(path) + kmarker;
  const std::string dir = dirof(path);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> dead;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() != prefix.size() + 6 || n.compare(0, prefix.size(), prefix) != 0) continue;
    bool made = true;  // mkstemp's six characters are letters and digits
    for (size_t i = prefix.size(); i < n.size(); i++) {
      unsigned char c = static_cast<unsigned char>(n[i]);
      made = made && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    }
    if (made) dead.push_back(dir + "/" + n);
  }
  ::closedir(d);
  for (const auto& n : dead) ::unlink(n.c_str());
}

bool writelock(dirlock* l, const std::string& path, const std::string& what) {
  const std::string target = finaltarget(path);
  if (!lockdir(l, dirof(target), what)) return false;
  removedebris(target);
  return true;
}

namespace {

bool failwith(std::string* err, const char* step, int e) {
  *err = std::string(step) + ": " + std::strerror(e);
  return false;
}

}  // namespace

bool beginreplace(replacement* r, const std::string& path, bool inplace, std::string* err) {
  *r = replacement{};
  r->path = path;
  std::string temp = path + kmarker + "XXXXXX";
  if (temp.size() >= sizeof pendingname) return failwith(err, "fopen", ENAMETOOLONG);
  const mode_t mode = newmode(path);
  // The name is in place for the handler before the file exists.
  // Copied by hand: a fortified memcpy of a size the compiler cannot bound
  // is a call into a part of the C library that nothing else a run does
  // maps in.
  for (size_t i = 0; i <= temp.size(); i++) pendingname[i] = temp[i];
  unlinkonfatal();
  int fd = ::mkstemp(pendingname);
  if (fd >= 0) {
    r->temp = pendingname;
    r->fd = fd;
    ::fchmod(fd, mode);
    return true;
  }
  int e = errno;
  restorefatal();
  // A directory that refuses new files can still hold a file that may be
  // rewritten: losing every night's counts would be worse than a write
  // that is not atomic.
  struct stat st;
  if (inplace && e == EACCES && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::access(path.c_str(), W_OK) == 0) {
    // Not truncated: the old bytes stay until the new ones are sure to fit
    // (commitinplace()).
    struct stat now;
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 && (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode))) {
      ::close(fd);
      fd = -1;
    }
    if (fd >= 0) {
      say("warning: cannot create a file in %s (%s); %s is rewritten in place, not atomically\n",
          dirof(path).c_str(), std::strerror(e), path.c_str());
      ::fchmod(fd, mode);
      r->fd = fd;
      r->inplace = true;
      return true;
    }
  }
  return failwith(err, "fopen", e);
}

namespace {

// Syncs and closes r->fd; the step that failed, or nullptr.
const char* finish(replacement* r, int* err) {
  const char* failed = nullptr;
  // A write-back that failed in a flush ahead is told to that flush only:
  // the fsync below would succeed without the lost bytes.
  if (r->ahead != nullptr) {
    if (int e = endsyncahead(r->ahead); e != 0) {
      failed = "fsync";
      *err = e;
    }
  }
  if (::fsync(r->fd) != 0 && failed == nullptr) {
    failed = "fsync";
    *err = errno;
  }
  if (::close(r->fd) != 0 && failed == nullptr) {
    failed = "close";
    *err = errno;
  }
  r->fd = -1;
  return failed;
}

}  // namespace

bool commitreplace(replacement* r, std::string* error, std::string* beside) {
  if (beside != nullptr) beside->clear();
  int err = 0;
  const char* failed = finish(r, &err);
  if (r->inplace) return failed == nullptr || failwith(error, failed, err);
  if (failed == nullptr && ::rename(r->temp.c_str(), r->path.c_str()) != 0) {
    failed = "rename";
    err = errno;
    // The new file is whole and synced: where it may not replace the old
    // one, it can still be kept.
    if (beside != nullptr && (err == EPERM || err == EACCES) && linkfree(r->temp, r->path, ".new", beside))
      syncdir(r->path);
    else if (beside != nullptr)
      beside->clear();
  }
  if (failed != nullptr) ::unlink(r->temp.c_str());
  restorefatal();
  if (failed == nullptr && syncdir(r->path) != 0) {
    failed = "fsync";
    err = errno;
  }
  return failed == nullptr || failwith(error, failed, err);
}

namespace {

// Syncs and closes the temporary file and gives it the first free name of
// "<path><suffix>[.N]".
bool commitunder(replacement* r, const char* suffix, std::string* name, std::string* error) {
  int err = 0;
  const char* failed = finish(r, &err);
  if (failed == nullptr && !linkfree(r->temp, r->path, suffix, name)) {
    failed = "link";
    err = errno;
  }
  ::unlink(r->temp.c_str());
  restorefatal();
  if (failed == nullptr) syncdir(r->path);
  return failed == nullptr || failwith(error, failed, err);
}

}  // namespace

bool commitbeside(replacement* r, std::string* name, std::string* error) {
  return commitunder(r, ".new", name, error);
}

bool commitinplace(replacement* r, const char* data, size_t len, std::string* error) {
  const char* failed = nullptr;
  int err = 0;
  {
    // A signal from outside waits: stopping half-way would leave neither
    // the old dump nor the new one.
    holdsignals hold;
    struct stat st;
    if (::fstat(r->fd, &st) != 0) {
      failed = "write";
      err = errno;
    }
    const size_t old = failed == nullptr ? static_cast<size_t>(st.st_size) : 0;
    // Growing first: a full disk or a file size limit then refuses bytes
    // behind the old end, and cutting those off again leaves the old bytes
    // as they were. Only then is anything of them overwritten.
    if (failed == nullptr && len > old && !writeall(r->fd, data + old, len - old, static_cast<off_t>(old))) {
      failed = "write";
      err = errno;
      // The old bytes are whole either way: a tail that stays behind them
      // is never read, since the reader stops at the old dump's trailer.
      int cutback = ::ftruncate(r->fd, static_cast<off_t>(old));
      (void)cutback;
    }
    if (failed == nullptr && !writeall(r->fd, data, len < old ? len : old, 0)) {
      failed = "write";
      err = errno;
    }
    if (failed == nullptr && len < old && ::ftruncate(r->fd, static_cast<off_t>(len)) != 0) {
      failed = "write";
      err = errno;
    }
    int e2 = 0;
    const char* f2 = finish(r, &e2);
    if (failed == nullptr && f2 != nullptr) {
      failed = f2;
      err = e2;
    }
  }
  return failed == nullptr || failwith(error, failed, err);
}

void abandonreplace(replacement* r) {
  int e = errno;
  if (r->ahead != nullptr) endsyncahead(r->ahead);
  if (r->fd >= 0) ::close(r->fd);
  r->fd = -1;
  if (!r->inplace) {
    ::unlink(r->temp.c_str());
    restorefatal();
  }
  errno = e;
}

bool keepcopy(const std::string& path, std::string* kept, std::string* err) {
  if (linkfree(path, path, ".bad", kept)) {
    syncdir(path);
    return true;
  }
  std::string linkerr = std::strerror(errno);
  // The kernel refuses hard links to another user's file (and to a
  // directory); a copy keeps the bytes all the same. It is made under a
  // temporary name and takes its kept name only when whole, so that a run
  // killed while copying leaves no truncated copy for a later one to skip.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  bool ok = fd >= 0 && ::fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    ok = false;
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  replacement r;
  std::string copyerr;
  ok = ok && beginreplace(&r, path, false, &copyerr);
  if (ok && !copybytes(fd, r.fd)) {
    abandonreplace(&r);
    ok = false;
  }
  int e = errno;
  if (ok && !commitunder(&r, ".bad", kept, &copyerr)) ok = false;
  if (fd >= 0) ::close(fd);
  if (ok) return true;
  *err = "link: " + linkerr + "; copy: " + (copyerr.empty() ? std::strerror(e) : copyerr);
  kept->clear();
  return false;
}

}  // namespace wendrel
