#include "surveyinit.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "surveydb.h"

namespace wendrel {

namespace {

bool failed(const std::string& what, int e, std::string* err) {
  *err = what + ": " + std::strerror(e);
  return false;
}

// Makes the directories of `dir` that are missing, from the top; the last
// with `mode` and the group. Returns 0 or the errno of the step that failed,
// with that directory in *where.
int makedirs(const std::string& dir, bool grouped, gid_t gid, std::string* where) {
  std::vector<std::string> missing;
  struct stat st;
  for (std::string d = dir; !d.empty() && ::stat(d.c_str(), &st) != 0; ) {
    if (errno != ENOENT) {
      *where = d;
      return errno;
    }
    missing.push_back(d);
    size_t slash = d.find_last_of('/');
    if (slash == std::string::npos) break;
    d.resize(slash);
    while (!d.empty() && d.back() == '/') d.pop_back();
  }
  for (size_t i = missing.size(); i-- > 0;) {
    const std::string& d = missing[i];
    bool last = i == 0;
    *where = d;
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    if (!last || !grouped) continue;
    // Not made with the mode at once: the umask would take bits of it.
    if (::chown(d.c_str(), static_cast<uid_t>(-1), gid) != 0) return errno;
    if (::chmod(d.c_str(), 02770) != 0) return errno;
  }
  return 0;
}

// Gives `file` the group and its mode.
int setgroupmode(const std::string& file, bool grouped, gid_t gid) {
  if (grouped && ::chown(file.c_str(), static_cast<uid_t>(-1), gid) != 0) return errno;
  if (::chmod(file.c_str(), grouped ? 0660 : 0644) != 0) return errno;
  return 0;
}

}  // namespace

bool findgroup(const std::string& name, gid_t* gid) {
  if (name.empty()) return false;
  if (struct group* g = ::getgrnam(name.c_str())) {
    *gid = g->gr_gid;
    return true;
  }
  if (name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) return false;
  *gid = static_cast<gid_t>(std::strtoul(name.c_str(), nullptr, 10));
  return true;
}

bool initsurvey(const std::string& path, bool grouped, gid_t gid, std::string* err) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    *err = path + ": exists already";
    return false;
  }
  if (errno != ENOENT) return failed(path, errno, err);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string where;
    int e = makedirs(path.substr(0, slash), grouped, gid, &where);
    if (e != 0) return failed(where, e, err);
  }
  // The database made first, by hand: SQLite makes its log and index with
  // the database's owner, group and mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed(path, errno, err);
  ::close(fd);
  int e = setgroupmode(path, grouped, gid);
  if (e != 0) return failed(path, e, err);
  survey s;
  bool made = opensurvey(&s, path, true, err);
  // The log and its index are there while the connection is open in WAL
  // mode, and stay when it closes.
  for (const char* suffix : {"-wal", "-shm"}) {
    if (!made) break;
    if ((e = setgroupmode(path + suffix, grouped, gid)) != 0) made = failed(path + suffix, e, err);
  }
  closesurvey(&s);
  return made;
}

}  // namespace wendrel
