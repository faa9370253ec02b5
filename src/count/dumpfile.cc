#include "dumpfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "clock.h"
#include "message.h"
#include "replacefile.h"
#include "scan.h"
#include "sitegraph.h"
#include "version.h"

namespace wendrel {

namespace {

constexpr size_t kmaxpath = 1023;
constexpr size_t kentryname = 127;  // the longest name a site entry holds

// Integer part of totalage / narticles; a hostile merged dump can make it
// larger than any integer, and converting such a double is undefined.
int64_t meanoffset(const graph& g) {
  double m = std::trunc(g.totalage / static_cast<double>(g.narticles));
  if (!(m > -9.2e18)) return m != m ? 0 : INT64_MIN;
  if (m > 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(m);
}

// The mean time as the header writes it; the reader keeps its low 32 bits.
uint64_t headermean(const graph& g) { return uint64_t{g.starttime} + static_cast<uint64_t>(meanoffset(g)); }

bool named(const site* s) { return s->len != 0; }

}  // namespace

std::string expandtemplate(const char* tmpl, long t) {
  std::string out;
  for (const char* p = tmpl; *p != '\0' && out.size() < kmaxpath;) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    if (p[1] == '%') {
      out += '%';
      p += 2;
      continue;
    }
    const char* q = p + 1;
    if (*q == 'l') q++;
    if (*q == 'd' || *q == 'i' || *q == 'u') {
      out += *q == 'u' ? std::to_string(static_cast<unsigned long>(t)) : std::to_string(t);
      p = q + 1;
    } else {
      out += *p++;
    }
  }
  if (out.size() > kmaxpath) out.resize(kmaxpath);
  return out;
}

int writedump(outbuf* o, graph* g) {
  if (g->narticles == 0) return -1;
  // The records that cannot be written are counted as they arise, so the
  // header is right whatever blanked a site before the dump was written.
  const int64_t want = g->nsites - g->nunnamed;
  putstr(o, "!!KORB ");
  putstr(o, kversion);
  putch(o, ' ');
  putuint(o, g->starttime);
  putch(o, ' ');
  putuint(o, now());
  putch(o, ' ');
  putint(o, want);
  putch(o, ' ');
  putint(o, g->narticles);
  putch(o, ' ');
  putint(o, static_cast<int64_t>(headermean(*g)));
  putch(o, '\n');

  int64_t entries = 0;
  size_t tally = 0;
  walksites(*g, [&](site* s) {
    if (!named(s)) {
      s->index = -1;
      return;
    }
    s->index = entries++;
    tally += put(o, s->name, s->len);
    tally += putch(o, ' ');
    tally += putint(o, s->count);
    if (tally > 120) {
      putch(o, '\n');
      tally = 0;
    } else {
      putch(o, ' ');
    }
  });
  if (entries != want)
    say("internal error: sites=%lld, dumped=%lld\n", static_cast<long long>(want), static_cast<long long>(entries));
  putstr(o, "\n!!NLREC\n");

  int64_t written = 0;
  tally = 0;
  walksites(
      *g,
      [&](const site* s) {
        if (!named(s)) return;
        bool begun = false;
        for (const link* l = s->links; l != nullptr; l = l->next) {
          if (!named(l->site)) continue;
          if (!begun) {
            tally += putch(o, ':');
            tally += putint(o, s->index);
            begun = true;
          }
          tally += putch(o, '!');
          tally += putint(o, l->site->index);
          // Only a count of 1 may go without its number: a reader takes a
          // bare link as 1, so 0 and negative counts must be spelled out.
          if (l->count != 1) {
            tally += putch(o, ',');
            tally += putint(o, l->count);
          }
          written++;
        }
        if (begun && tally > 120) {
          putch(o, '\n');
          tally = 0;
        }
      },
      true);
  putstr(o, "\n!!NLEND ");
  putint(o, written);
  putch(o, '\n');
  return 0;
}

void asdumped(graph* g, uint32_t now) {
  if (g->narticles == 0) return;
  // What readdump() does with the header of this graph's dump, merged into
  // an empty graph: the start moves back to the dump's, and every article
  // counts as seen at the dump's mean time.
  const auto mean = static_cast<uint32_t>(headermean(*g));
  const uint32_t start = now > g->starttime ? g->starttime : now;
  g->totalage = 0.0 + static_cast<double>(g->narticles) * static_cast<uint32_t>(mean - start);
  g->starttime = start;
}

int writedumpfile(graph* g, const char* tmpl, dumpplace place) {
  if (std::strcmp(tmpl, "-") == 0) {
    outbuf o;
    if (!openoutbuf(&o, STDOUT_FILENO)) return -1;
    writedump(&o, g);
    return closeoutbuf(&o) == 0 ? 0 : -1;
  }
  return writedumpto(g, expandtemplate(tmpl, static_cast<long>(now())), place, place == dumpplace::replace,
                     "writedumpfile");
}

int writedumpto(graph* g, const std::string& path, dumpplace place, bool nightly, const char* context) {
  // An empty run must not replace months of counts with nothing.
  if (g->narticles == 0) return -1;
  auto fail = [&](const char* step, int err) {
    saysys((std::string(context) + ": " + step).c_str(), err);
    return -1;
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
    if (!nightly) return -1;
    target = path;
    place = dumpplace::beside;
    refused = true;
  }
  replacement r;
  if (!beginreplace(&r, target, nightly && !refused)) return fail("fopen", errno);
  outbuf o;
  int err = 0;
  if (!openoutbuf(&o, r.fd)) {
    err = ENOMEM;
  } else {
    writedump(&o, g);
    if (closeoutbuf(&o) != 0) err = o.err;
  }
  if (err != 0) {
    abandonreplace(&r);
    return fail("write", err);
  }
  std::string beside;
  if (place == dumpplace::replace) {
    const char* step = commitreplace(&r, nightly ? &beside : nullptr);
    if (step == nullptr) return 0;
    if (beside.empty()) return fail(step, errno);
    say("%s: %s: %s; %s is left as it is\n", context, step, std::strerror(errno), target.c_str());
    refused = true;
  } else if (const char* step = commitbeside(&r, &beside)) {
    return fail(step, errno);
  }
  say("warning: this run's dump is in %s\n", beside.c_str());
  return refused ? -1 : 0;
}

namespace {

// Every malformed dump is reported by number; `lead` says more about the
// damage on the same line.
int formaterror(int n, const char* lead = "") {
  say("%sdump file format error #%d\n", lead, n);
  return -1;
}

// A link index picks an entry of the index array: one outside it is a
// malformed dump, never used.
bool inrange(int i, const std::vector<site*>& sites) { return i >= 0 && static_cast<size_t>(i) < sites.size(); }

// The link records, 3.1 form: " :%d" opens a source's run, then
// "!%d,%ld" repeats while it yields the target, the count being 1 when
// only the target was read. Returns the records merged, or -1 after a
// failure was reported.
int64_t readlinks31(instream* in, graph* g, const std::vector<site*>& sites) {
  int64_t merged = 0;
  int src;
  while (scanpattern(in, " :%d", &src) == 1) {
    if (!inrange(src, sites)) return formaterror(4);
    int dst;
    int64_t count;
    for (int n; (n = scanpattern(in, "!%d,%ld", &dst, &count)) >= 1;) {
      if (in->overflow || !inrange(dst, sites)) return formaterror(4);
      if (n == 1) count = 1;
      link* l = findlink(g, sites[static_cast<size_t>(src)], sites[static_cast<size_t>(dst)]);
      if (l == nullptr) return -1;
      addcount(&l->count, count);
      merged++;
    }
    if (in->overflow) return formaterror(4);
  }
  if (in->overflow) return formaterror(4);
  return merged;
}

// The link records, 3.0 form: "%d!%d!%ld " while all three are read.
int64_t readlinks30(instream* in, graph* g, const std::vector<site*>& sites) {
  int64_t merged = 0;
  int src, dst;
  int64_t count;
  while (scanpattern(in, "%d!%d!%ld ", &src, &dst, &count) == 3) {
    if (!inrange(src, sites) || !inrange(dst, sites)) return formaterror(4);
    link* l = findlink(g, sites[static_cast<size_t>(src)], sites[static_cast<size_t>(dst)]);
    if (l == nullptr) return -1;
    addcount(&l->count, count);
    merged++;
  }
  if (in->overflow) return formaterror(4);
  return merged;
}

}  // namespace

int readdump(instream* in, graph* g) {
  in->ctx = "readdump";
  in->overflow = false;
  // Each pattern is applied whole before what it read is judged, as a
  // scanf call would be: the stream then stands where the C library's
  // reader would have left it.
  char version[16];
  uint64_t start, written, mean;
  int64_t nentries, articles;
  if (scanpattern(in, "!!KORB %15s %lu %lu %ld %ld %lu\n", version, &start, &written, &nentries, &articles,
                  &mean) < 6 ||
      nentries < 0)
    return formaterror(0);

  // The header's count is only a claim: the array grows with the entries
  // actually present, so a damaged count cannot reserve gigabytes.
  std::vector<site*> sites;
  char name[kentryname + 1];
  for (int64_t i = 0; i < nentries; i++) {
    int64_t count;
    if (scanpattern(in, "%127s %ld ", name, &count) < 2)
      return formaterror(1, ("read " + std::to_string(i) + " ").c_str());
    size_t nlen = std::strlen(name);
    site* s = lookupsite(g, name, nlen, namekey(name, nlen));
    if (s == nullptr) return -1;
    try {
      sites.push_back(s);
    } catch (const std::bad_alloc&) {
      erroutofmemory();
      return -1;
    }
    addcount(&s->count, count);
  }

  if (scanpattern(in, "%127s\n", name) < 1 || std::strcmp(name, "!!NLREC") != 0) return formaterror(2);

  int64_t merged;
  if (std::strncmp(version, "3.0", 3) == 0) {
    merged = readlinks30(in, g, sites);
  } else if (std::strncmp(version, "3.1", 3) == 0) {
    merged = readlinks31(in, g, sites);
  } else {
    return formaterror(9, ("version " + std::string(version) + " ").c_str());
  }
  if (merged < 0) return -1;

  int64_t trailer;
  if (scanpattern(in, "!!NLEND %ld\n", &trailer) < 1 || trailer != merged) return formaterror(3);

  // Time totals, in unsigned 32-bit seconds as the dump keeps them. The
  // articles already counted are rebased to the earlier start, and every
  // article of the dump counts as seen at the dump's mean time.
  auto dstart = static_cast<uint32_t>(start);
  auto dmean = static_cast<uint32_t>(mean);
  if (g->starttime > dstart) {
    g->totalage += static_cast<double>(g->narticles) * static_cast<uint32_t>(g->starttime - dstart);
    g->starttime = dstart;
  }
  g->totalage += static_cast<double>(articles) * static_cast<uint32_t>(dmean - g->starttime);
  addcount(&g->narticles, articles);
  return 0;
}

bool keepunmerged(const char* merged, const char* dumpname) {
  const std::string target = finaltarget(dumpname);
  struct stat dump;
  // What is not a regular file holds no counts, and is never replaced.
  if (::stat(target.c_str(), &dump) != 0 || !S_ISREG(dump.st_mode)) return true;
  struct stat m;
  bool same = std::strcmp(merged, "-") != 0 && ::stat(merged, &m) == 0 && m.st_dev == dump.st_dev &&
              m.st_ino == dump.st_ino;
  std::string what = same ? "" : std::strcmp(merged, "-") == 0 ? "the dump on standard input" : merged;
  std::string kept, why;
  if (keepcopy(target, &kept, &why)) {
    if (same)
      say("warning: %s could not be merged; kept as %s\n", dumpname, kept.c_str());
    else
      say("warning: %s could not be merged; %s kept as %s\n", what.c_str(), dumpname, kept.c_str());
    return true;
  }
  say("error: %s could not be merged and no copy of %s could be kept (%s); %s is left as it is, with the counts it "
      "holds, and this run's dump goes beside it\n",
      same ? dumpname : what.c_str(), dumpname, why.c_str(), dumpname);
  return false;
}

int readdumpfile(const char* name, instream* stdinstream, graph* g) {
  if (std::strcmp(name, "-") == 0) return readdump(stdinstream, g);
  // Standard input under another name: a second buffer on it would take
  // bytes from under the path reader.
  struct stat a, b;
  if (stdinstream != nullptr && ::stat(name, &a) == 0 && ::fstat(stdinstream->fd, &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino)
    return readdump(stdinstream, g);
  // Looked at before it is opened (a socket cannot be), and again after,
  // opened without blocking: a FIFO under the dump's name must not hold
  // the run, and the directory's lock with it, until someone writes to it.
  struct stat st;
  const char* kind = ::stat(name, &st) == 0 ? kindof(st.st_mode) : nullptr;
  int fd = kind != nullptr ? -1 : ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 && kind == nullptr) {
    saysys("readdumpfile: fopen", errno);
    return -1;
  }
  if (fd >= 0 && ::fstat(fd, &st) == 0) kind = kindof(st.st_mode);
  if (kind != nullptr) {
    say("readdumpfile: fopen: not a regular file (%s)\n", kind);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  instream in;
  int r = -1;
  if (openinstream(&in, fd)) {
    r = readdump(&in, g);
    closeinstream(&in);
  } else {
    erroutofmemory();
  }
  ::close(fd);
  return r;
}

}  // namespace wendrel
