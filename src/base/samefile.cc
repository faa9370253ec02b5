#include "samefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace wendrel {

namespace {

bool statname(const std::string& name, struct stat* st) {
  return name == "-" ? ::fstat(STDIN_FILENO, st) == 0 : ::stat(name.c_str(), st) == 0;
}

// Reads up to `len` bytes, fewer only at the end of the file. -1 on error.
ssize_t readfull(int fd, char* p, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t r = ::read(fd, p + got, len - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool samecontents(const std::string& a, const std::string& b) {
  // Non-blocking, so that a file swapped for a FIFO since stat() cannot
  // hold the run.
  int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  bool same = fa >= 0 && fb >= 0;
  constexpr size_t kchunk = 256 * 1024;
  std::vector<char> ba(same ? kchunk : 0), bb(same ? kchunk : 0);
  while (same) {
    ssize_t na = readfull(fa, ba.data(), kchunk);
    ssize_t nb = readfull(fb, bb.data(), kchunk);
    same = na >= 0 && na == nb && std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) == 0;
    if (na <= 0) break;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

}  // namespace

sameness comparefiles(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (!statname(a, &sa) || !statname(b, &sb)) return sameness::different;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return sameness::samefile;
  // Standard input is read once, as it comes: its bytes are not compared.
  if (a == "-" || b == "-" || !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size ||
      sa.st_size == 0)
    return sameness::different;
  return samecontents(a, b) ? sameness::samebytes : sameness::different;
}

}  // namespace wendrel
