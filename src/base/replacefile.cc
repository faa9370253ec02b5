#include "replacefile.h"

#include <dirent.h>
#include <fcntl.h>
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

void guard() {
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

void unguard() {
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
  if (::stat(path.c_str(), &old) == 0) {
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

bool copyfile(const std::string& to, int fromfd, mode_t mode) {
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) return false;
  char buf[1 << 16];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fromfd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) ok = false;
      else done += w;
    }
    if (!ok) break;
  }
  if (ok && ::fsync(out) != 0) ok = false;
  int e = errno;
  if (::close(out) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlink(to.c_str());
    // A name that exists already is the next name's business, not a
    // reason to give up on the copy.
    errno = e == EEXIST ? EIO : e;
  }
  return ok;
}

}  // namespace

const char* kindof(unsigned mode) {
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
  return ::lstat(path.c_str(), &st) == 0 ? kindof(st.st_mode) : nullptr;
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
  std::memcpy(pendingname, temp.c_str(), temp.size() + 1);
  guard();
  int fd = ::mkstemp(pendingname);
  if (fd >= 0) {
    r->temp = pendingname;
    r->fd = fd;
    ::fchmod(fd, mode);
    return true;
  }
  int e = errno;
  unguard();
  // A directory that refuses new files can still hold a file that may be
  // rewritten: losing every night's counts would be worse than a write
  // that is not atomic.
  struct stat st;
  if (inplace && e == EACCES && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::access(path.c_str(), W_OK) == 0) {
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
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
  if (::fsync(r->fd) != 0) {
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
  unguard();
  if (failed == nullptr && syncdir(r->path) != 0) {
    failed = "fsync";
    err = errno;
  }
  return failed == nullptr || failwith(error, failed, err);
}

bool commitbeside(replacement* r, std::string* name, std::string* error) {
  int err = 0;
  const char* failed = finish(r, &err);
  if (failed == nullptr && !linkfree(r->temp, r->path, ".new", name)) {
    failed = "link";
    err = errno;
  }
  ::unlink(r->temp.c_str());
  unguard();
  if (failed == nullptr) syncdir(r->path);
  return failed == nullptr || failwith(error, failed, err);
}

void abandonreplace(replacement* r) {
  int e = errno;
  if (r->fd >= 0) ::close(r->fd);
  r->fd = -1;
  if (!r->inplace) {
    ::unlink(r->temp.c_str());
    unguard();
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
  // directory); a copy keeps the bytes all the same.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  bool ok = fd >= 0 && ::fstat(fd, &st) == 0;
  if (ok) {
    ok = firstfree(path, ".bad", kept, [&](const std::string& n) {
      if (::lseek(fd, 0, SEEK_SET) != 0) return false;
      return copyfile(n, fd, (st.st_mode & 07777) | 0600);
    });
  }
  int e = errno;
  if (fd >= 0) ::close(fd);
  if (ok) {
    syncdir(path);
    return true;
  }
  *err = "link: " + linkerr + "; copy: " + std::strerror(e);
  kept->clear();
  return false;
}

}  // namespace wendrel
