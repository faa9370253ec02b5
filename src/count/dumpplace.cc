#include "dumpplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dumpread.h"
#include "dumpwrite.h"
#include "keptstates.h"
#include "message.h"
#include "outbuf.h"
#include "replacefile.h"

namespace wendrel {

bool writedumpfile(graph* g, const char* name, dumpplace place, int keep) {
  if (g->narticles == 0) return true;
  return savedump(g, name, place, place == dumpplace::replace, "writedumpfile", false, keep) &&
         place == dumpplace::replace;
}

bool savedump(graph* g, const std::string& path, dumpplace place, bool nightly, const char* context,
              bool evenempty, int keep) {
  if (place != dumpplace::replace) keep = 0;
  // An empty run must not replace months of counts with nothing.
  if (g->narticles == 0 && !evenempty) return false;
  // Every failure is said with the caller's context in front.
  auto fail = [&](const std::string& err) {
    say("%s: %s\n", context, err.c_str());
    return false;
  };
  // A dump kept on another disk through a link is updated there; replacing
  // the link would cut it off for good.
  std::string target = finaltarget(path);
  // A device, a FIFO or a directory under the dump's name is never
  // replaced: renaming over /dev/null would take it from the whole system.
  // The night's counts then go beside the name the caller gave, not into
  // a directory such as /dev.
  bool refused = false;
  if (const char* kind = notregular(target)) {
    say("%s: not a regular file (%s); %s is left as it is\n", context, kind, target.c_str());
    if (!nightly) return false;
    target = path;
    place = dumpplace::beside;
    refused = true;
  }
  replacement r;
  std::string err;
  if (!beginreplace(&r, target, nightly && !refused, &err)) return fail(err);
  outbuf o;
  syncahead ahead;
  int werr = 0;
  // In place, the whole dump is made first, so that not one old byte is
  // overwritten before the new ones are sure to fit.
  std::string whole;
  if (!openoutbuf(&o, r.inplace ? -1 : r.fd, r.inplace ? &whole : nullptr)) {
    werr = ENOMEM;
  } else {
    if (!r.inplace) {
      beginsyncahead(&ahead, r.fd);
      o.ahead = r.ahead = &ahead;
    }
    writedump(&o, g, evenempty);
    if (closeoutbuf(&o) != 0) werr = o.err;
  }
  if (werr != 0) {
    abandonreplace(&r);
    return fail(std::string("write: ") + std::strerror(werr));
  }
  if (r.inplace) {
    if (!commitinplace(&r, whole.data(), whole.size(), &err)) return fail(err);
    if (keep == 0) return true;
    say("%s: keep: no state of %s is kept, as no file can be created in %s\n", context, target.c_str(),
        dirof(target).c_str());
    return false;
  }
  std::string beside;
  if (place == dumpplace::replace) {
    keptstates kept;
    bool unkept = false;
    if (keep > 0) {
      // The kept states move only once the new one is whole on disk
      // beside them, so that no failure of its write can follow.
      int e = endsyncahead(&ahead);
      if (e == 0 && ::fsync(r.fd) != 0) e = errno;
      if (e != 0) {
        abandonreplace(&r);
        return fail(std::string("fsync: ") + std::strerror(e));
      }
      // The history comes first: a rotation that fails is put back, and
      // the night's dump still goes into place.
      if (!beginkeep(&kept, target, keep, &err)) {
        say("%s: keep: %s; no state of %s is kept this night\n", context, err.c_str(), target.c_str());
        unkept = true;
        keep = 0;
      }
    }
    if (commitreplace(&r, &err, nightly ? &beside : nullptr)) {
      if (keep > 0) finishkeep(&kept);
      return !unkept;
    }
    if (keep > 0) undokeep(&kept);
    if (beside.empty()) return fail(err);
    fail(err + "; " + target + " is left as it is");
    refused = true;
  } else if (!commitbeside(&r, &beside, &err)) {
    return fail(err);
  }
  say("warning: this run's dump is in %s\n", beside.c_str());
  return !refused;
}

bool keepunmerged(const char* merged, const char* dumpname, std::string* err) {
  const std::string target = finaltarget(dumpname);
  struct stat dump;
  // What is not a regular file holds no counts, and is never replaced.
  if (::stat(target.c_str(), &dump) != 0 || !S_ISREG(dump.st_mode)) return true;
  struct stat m;
  bool isthedump = std::strcmp(merged, "-") != 0 && ::stat(merged, &m) == 0 && m.st_dev == dump.st_dev &&
                   m.st_ino == dump.st_ino;
  std::string what = isthedump ? "" : std::strcmp(merged, "-") == 0 ? "the dump on standard input" : merged;
  std::string kept, why;
  if (keepcopy(target, &kept, &why)) {
    if (isthedump)
      say("warning: %s could not be merged; kept as %s\n", dumpname, kept.c_str());
    else
      say("warning: %s could not be merged; %s kept as %s\n", what.c_str(), dumpname, kept.c_str());
    return true;
  }
  *err = "error: " + (isthedump ? std::string(dumpname) : what) + " could not be merged and no copy of " + dumpname +
         " could be kept (" + why + "); " + dumpname +
         " is left as it is, with the counts it holds, and this run's dump goes beside it";
  return false;
}

bool readdumpfile(const char* name, instream* stdinstream, graph* g, std::string* err, bool* missing) {
  if (missing != nullptr) *missing = false;
  if (std::strcmp(name, "-") == 0) return readdump(stdinstream, g, err, true, "the dump on standard input");
  // Standard input under another name: a second buffer on it would take
  // bytes from under the path reader.
  struct stat a, b;
  if (stdinstream != nullptr && ::stat(name, &a) == 0 && ::fstat(stdinstream->fd, &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino)
    return readdump(stdinstream, g, err, true, name);
  // Looked at before it is opened (a socket cannot be), and again after,
  // opened without blocking: a FIFO under the dump's name must not hold
  // the run, and the directory's lock with it, until someone writes to it.
  struct stat st;
  const char* kind = ::stat(name, &st) == 0 ? filetypename(st.st_mode) : nullptr;
  int fd = kind != nullptr ? -1 : ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 && kind == nullptr) {
    const int e = errno;
    if (missing != nullptr) *missing = e == ENOENT;
    *err = std::string("readdumpfile: fopen: ") + std::strerror(e);
    return false;
  }
  if (fd >= 0 && ::fstat(fd, &st) == 0) kind = filetypename(st.st_mode);
  if (kind != nullptr) {
    *err = std::string("readdumpfile: fopen: not a regular file (") + kind + ")";
    if (fd >= 0) ::close(fd);
    return false;
  }
  instream in;
  bool ok = false;
  if (openinstream(&in, fd)) {
    ok = readdump(&in, g, err, false, name);
    closeinstream(&in);
  } else {
    *err = kmemoryerror;
  }
  ::close(fd);
  return ok;
}

}  // namespace wendrel
