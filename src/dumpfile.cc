#include "dumpfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "clock.h"
#include "report.h"
#include "scan.h"
#include "sitegraph.h"

namespace wendrel {

namespace {

constexpr size_t kmaxpath = 1023;
constexpr size_t kentryname = 127;  // the longest name a site entry holds

// Integer part of totalage / narticles; a hostile merged dump can make it
// larger than any integer, and converting such a double is undefined.
int64_t meanoffset() {
  double m = std::trunc(totalage / static_cast<double>(narticles));
  if (!(m > -9.2e18)) return m != m ? 0 : INT64_MIN;
  if (m > 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(m);
}

bool named(const site* s) { return s->len != 0; }

void syserror(const char* step) { std::fprintf(stderr, "writedumpfile: %s: %s\n", step, std::strerror(errno)); }

// The temporary dump being written, for a signal handler to remove: a run
// killed from cron must not leave it behind.
char pendingname[kmaxpath + 16];
volatile sig_atomic_t pending = 0;
constexpr int kfatal[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
struct sigaction previous[sizeof kfatal / sizeof *kfatal];

void onfatal(int sig) {
  if (pending != 0) ::unlink(pendingname);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void guardtemp(const std::string& tmp) {
  std::memcpy(pendingname, tmp.c_str(), tmp.size() + 1);
  pending = 1;
  struct sigaction sa {};
  sa.sa_handler = onfatal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < sizeof kfatal / sizeof *kfatal; i++) {
    ::sigaction(kfatal[i], nullptr, &previous[i]);
    // A signal the caller chose to ignore stays ignored.
    if (previous[i].sa_handler != SIG_IGN) ::sigaction(kfatal[i], &sa, nullptr);
  }
}

void releasetemp() {
  pending = 0;
  for (size_t i = 0; i < sizeof kfatal / sizeof *kfatal; i++) ::sigaction(kfatal[i], &previous[i], nullptr);
}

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

int writedump(outbuf* o) {
  if (narticles == 0) return -1;
  int64_t want = nsites - (findsite("", 0) != nullptr ? 1 : 0);
  putstr(o, "!!KORB ");
  putstr(o, kversion);
  putch(o, ' ');
  putuint(o, starttime);
  putch(o, ' ');
  putuint(o, now());
  putch(o, ' ');
  putint(o, want);
  putch(o, ' ');
  putint(o, narticles);
  putch(o, ' ');
  putint(o, static_cast<int64_t>(uint64_t{starttime} + static_cast<uint64_t>(meanoffset())));
  putch(o, '\n');

  int64_t entries = 0;
  size_t tally = 0;
  for (int b = 0; b < kbuckets; b++) {
    prefetchbucket(b + kbucketsahead);
    for (site* s = sitetable[b]; s != nullptr; s = s->next) {
      if (!named(s)) {
        s->index = -1;
        continue;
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
    }
  }
  if (entries != want)
    std::fprintf(stderr, "internal error: sites=%lld, dumped=%lld\n", static_cast<long long>(want),
                 static_cast<long long>(entries));
  putstr(o, "\n!!NLREC\n");

  int64_t written = 0;
  tally = 0;
  for (int b = 0; b < kbuckets; b++) {
    prefetchbucket(b + kbucketsahead);
    if (b + kbucketsahead / 2 < kbuckets && sitetable[b + kbucketsahead / 2] != nullptr &&
        sitetable[b + kbucketsahead / 2]->links != nullptr)
      __builtin_prefetch(sitetable[b + kbucketsahead / 2]->links);
    for (const site* s = sitetable[b]; s != nullptr; s = s->next) {
      if (!named(s)) continue;
      // The targets' indexes are read next: load them all at once.
      for (const link* l = s->links; l != nullptr; l = l->next) __builtin_prefetch(l->site);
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
    }
  }
  putstr(o, "\n!!NLEND ");
  putint(o, written);
  putch(o, '\n');
  return 0;
}

void writedumpfile(const char* tmpl) {
  if (std::strcmp(tmpl, "-") == 0) {
    outbuf o;
    if (!openoutbuf(&o, STDOUT_FILENO)) return;
    writedump(&o);
    closeoutbuf(&o);
    return;
  }
  // An empty run must not replace months of counts with nothing.
  if (narticles == 0) return;
  std::string name = expandtemplate(tmpl, static_cast<long>(now()));
  std::string tmp = name + ".XXXXXX";
  guardtemp(tmp);
  int fd = ::mkstemp(pendingname);
  if (fd < 0) {
    releasetemp();
    syserror("fopen");
    return;
  }
  tmp = pendingname;
  // mkstemp makes the file private. Rewriting a file in place would keep
  // its mode, and creating it would give 0666 less the umask; the new
  // dump gets the same, so whoever read the old one can read this one.
  struct stat old;
  mode_t mode;
  if (::stat(name.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd, mode);

  // Each step runs only if all before it succeeded; the first failure
  // and its errno are what is reported.
  const char* failed = nullptr;
  int err = 0;
  auto fail = [&](const char* step, int e) {
    if (failed == nullptr) {
      failed = step;
      err = e;
    }
  };
  outbuf o;
  if (!openoutbuf(&o, fd)) {
    fail("write", ENOMEM);
  } else {
    writedump(&o);
    if (closeoutbuf(&o) != 0) fail("write", o.err);
  }
  if (failed == nullptr && ::fsync(fd) != 0) fail("fsync", errno);
  if (::close(fd) != 0) fail("close", errno);
  if (failed == nullptr && ::rename(tmp.c_str(), name.c_str()) != 0) fail("rename", errno);
  if (failed != nullptr) ::unlink(tmp.c_str());
  releasetemp();
  if (failed != nullptr) {
    errno = err;
    syserror(failed);
  }
}

namespace {

int formaterror(int n) {
  std::fprintf(stderr, "dump file format error #%d\n", n);
  return -1;
}

// The link records, 3.1 form: " :%d" opens a source's run, then
// "!%d,%ld" repeats, the count being 1 when only the target was read.
// Returns the records merged, or -1 after a failure was reported.
int64_t readlinks31(instream* in, const std::vector<site*>& sites) {
  int64_t merged = 0;
  const auto n = static_cast<int64_t>(sites.size());
  for (;;) {
    skipspace(in);
    if (!scanchar(in, ':')) return merged;
    int64_t src;
    scanresult r = scansigned(in, &src);
    if (r == kscannone) return merged;
    if (r == kscanrange || src < 0 || src >= n) return formaterror(4);
    while (scanchar(in, '!')) {
      int64_t dst;
      int64_t count = 1;
      r = scansigned(in, &dst);
      if (r == kscannone) break;
      if (r == kscanok && scanchar(in, ',')) {
        int64_t c;
        scanresult rc = scansigned(in, &c);
        if (rc == kscanrange) return formaterror(4);
        if (rc == kscanok) count = c;
      }
      if (r == kscanrange || dst < 0 || dst >= n) return formaterror(4);
      link* l = findlink(sites[src], sites[dst]);
      if (l == nullptr) return -1;
      addcount(&l->count, count);
      merged++;
    }
  }
}

// The link records, 3.0 form: "%d!%d!%ld " while all three are read.
int64_t readlinks30(instream* in, const std::vector<site*>& sites) {
  int64_t merged = 0;
  const auto n = static_cast<int64_t>(sites.size());
  for (;;) {
    int64_t v[3];
    for (int i = 0; i < 3; i++) {
      if (i > 0 && !scanchar(in, '!')) return merged;
      scanresult r = scansigned(in, &v[i]);
      if (r == kscannone) return merged;
      if (r == kscanrange) return formaterror(4);
    }
    skipspace(in);
    if (v[0] < 0 || v[0] >= n || v[1] < 0 || v[1] >= n) return formaterror(4);
    link* l = findlink(sites[v[0]], sites[v[1]]);
    if (l == nullptr) return -1;
    addcount(&l->count, v[2]);
    merged++;
  }
}

}  // namespace

int readdump(instream* in) {
  in->ctx = "readdump";
  char version[16];
  size_t len;
  uint64_t start, written, mean;
  int64_t nentries, articles;
  if (!scanliteral(in, "!!KORB")) return formaterror(0);
  if (!scanword(in, version, 15, &len)) return formaterror(0);
  scanresult r = scanunsigned(in, &start);
  if (r == kscanok) r = scanunsigned(in, &written);
  if (r == kscanok) r = scansigned(in, &nentries);
  if (r == kscanok) r = scansigned(in, &articles);
  if (r == kscanok) r = scanunsigned(in, &mean);
  if (r != kscanok || nentries < 0) return formaterror(0);
  skipspace(in);

  // The header's count is only a claim: the array grows with the entries
  // actually present, so a damaged count cannot reserve gigabytes.
  std::vector<site*> sites;
  char name[kentryname + 1];
  for (int64_t i = 0; i < nentries; i++) {
    int64_t count;
    if (!scanword(in, name, kentryname, &len) || scansigned(in, &count) != kscanok) {
      std::fprintf(stderr, "read %lld ", static_cast<long long>(i));
      return formaterror(1);
    }
    skipspace(in);
    size_t nlen = std::strlen(name);
    site* s = lookupsite(name, nlen, namekey(name, nlen));
    if (s == nullptr) return -1;
    try {
      sites.push_back(s);
    } catch (const std::bad_alloc&) {
      std::fputs("error: out of memory\n", stderr);
      return -1;
    }
    addcount(&s->count, count);
  }

  if (!scanword(in, name, kentryname, &len) || std::strcmp(name, "!!NLREC") != 0) return formaterror(2);
  skipspace(in);

  int64_t merged;
  if (std::strncmp(version, "3.0", 3) == 0) {
    merged = readlinks30(in, sites);
  } else if (std::strncmp(version, "3.1", 3) == 0) {
    merged = readlinks31(in, sites);
  } else {
    std::fprintf(stderr, "version %s ", version);
    return formaterror(9);
  }
  if (merged < 0) return -1;

  int64_t trailer;
  if (!scanliteral(in, "!!NLEND") || scansigned(in, &trailer) != kscanok) return formaterror(3);
  skipspace(in);
  if (trailer != merged) return formaterror(3);

  // Time totals, in unsigned 32-bit seconds as the dump keeps them. The
  // articles already counted are rebased to the earlier start, and every
  // article of the dump counts as seen at the dump's mean time.
  auto dstart = static_cast<uint32_t>(start);
  auto dmean = static_cast<uint32_t>(mean);
  if (starttime > dstart) {
    totalage += static_cast<double>(narticles) * static_cast<uint32_t>(starttime - dstart);
    starttime = dstart;
  }
  totalage += static_cast<double>(articles) * static_cast<uint32_t>(dmean - starttime);
  addcount(&narticles, articles);
  return 0;
}

void keepunmerged(const char* merged, const char* dumpname) {
  if (std::strcmp(merged, "-") == 0) return;
  const std::string name = dumpname;
  struct stat a, b;
  if (::stat(merged, &a) != 0 || ::stat(dumpname, &b) != 0) return;
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return;
  // A second name for the same bytes: the dump's replacement by rename
  // then leaves them untouched under it.
  std::string bad = name + ".bad";
  ::unlink(bad.c_str());
  if (::link(name.c_str(), bad.c_str()) != 0) {
    std::fprintf(stderr, "keepunmerged: link: %s\n", std::strerror(errno));
    return;
  }
  std::fprintf(stderr, "warning: %s could not be merged; kept as %s\n", name.c_str(), bad.c_str());
}

int readdumpfile(const char* name, instream* stdinstream) {
  if (std::strcmp(name, "-") == 0) return readdump(stdinstream);
  int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "readdumpfile: fopen: %s\n", std::strerror(errno));
    return -1;
  }
  instream in;
  int r = -1;
  if (openinstream(&in, fd)) {
    r = readdump(&in);
    closeinstream(&in);
  } else {
    std::fputs("error: out of memory\n", stderr);
  }
  ::close(fd);
  return r;
}

}  // namespace wendrel
