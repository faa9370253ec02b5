#include "replacefile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace wendrel {

namespace {

// The temporary file being written, for a signal handler to remove: a run
// killed from cron must not leave it behind. A fixed array, because the
// handler may not allocate.
char pendingname[4096];
volatile sig_atomic_t pending = 0;
constexpr int kfatal[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
struct sigaction previous[sizeof kfatal / sizeof *kfatal];

void onfatal(int sig) {
  if (pending != 0) ::unlink(pendingname);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void guard(const std::string& temp) {
  std::memcpy(pendingname, temp.c_str(), temp.size() + 1);
  pending = 1;
  struct sigaction sa {};
  sa.sa_handler = onfatal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < sizeof kfatal / sizeof *kfatal; i++) {
    ::sigaction(kfatal[i], nullptr, &previous[i]);
    if (previous[i].sa_handler != SIG_IGN) ::sigaction(kfatal[i], &sa, nullptr);
  }
}

void unguard() {
  pending = 0;
  for (size_t i = 0; i < sizeof kfatal / sizeof *kfatal; i++) ::sigaction(kfatal[i], &previous[i], nullptr);
}

}  // namespace

bool beginreplace(replacement* r, const std::string& path) {
  r->path = path;
  r->temp = path + ".XXXXXX";
  r->fd = -1;
  if (r->temp.size() >= sizeof pendingname) {
    errno = ENAMETOOLONG;
    return false;
  }
  guard(r->temp);
  int fd = ::mkstemp(pendingname);
  if (fd < 0) {
    int e = errno;
    unguard();
    errno = e;
    return false;
  }
  r->temp = pendingname;
  r->fd = fd;
  // mkstemp makes the file private. Rewriting a file in place would keep
  // its mode, and creating it would give 0666 less the umask; the new
  // file gets the same, so whoever read the old one can read this one.
  struct stat old;
  mode_t mode;
  if (::stat(path.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd, mode);
  return true;
}

const char* commitreplace(replacement* r) {
  const char* failed = nullptr;
  int err = 0;
  if (::fsync(r->fd) != 0) {
    failed = "fsync";
    err = errno;
  }
  if (::close(r->fd) != 0 && failed == nullptr) {
    failed = "close";
    err = errno;
  }
  r->fd = -1;
  if (failed == nullptr && ::rename(r->temp.c_str(), r->path.c_str()) != 0) {
    failed = "rename";
    err = errno;
  }
  if (failed != nullptr) ::unlink(r->temp.c_str());
  unguard();
  errno = err;
  return failed;
}

void abandonreplace(replacement* r) {
  int e = errno;
  if (r->fd >= 0) ::close(r->fd);
  r->fd = -1;
  ::unlink(r->temp.c_str());
  unguard();
  errno = e;
}

bool keepcopy(const std::string& path, std::string* kept) {
  *kept = path + ".bad";
  ::unlink(kept->c_str());
  return ::link(path.c_str(), kept->c_str()) == 0;
}

}  // namespace wendrel
