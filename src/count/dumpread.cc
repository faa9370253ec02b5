#include "dumpread.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "clock.h"
#include "dumpscan.h"
#include "jobthread.h"
#include "message.h"
#include "prefault.h"
#include "scan.h"
#include "sitegraph.h"
#include "worksplit.h"

namespace wendrel {

namespace {

constexpr size_t kentryname = 127;  // the longest name a site entry holds

// Every malformed dump is reported by number; `lead` says more about the
// damage on the same line.
int formaterror(std::string* err, int n, const std::string& lead = "") {
  *err = lead + "dump file format error #" + std::to_string(n);
  return -1;
}

// A record of the graph, or room in the index of entries, that cannot be
// had; `text` is the message for it.
int nomemory(std::string* err, const char* text) {
  *err = text;
  return -1;
}

// A link index picks an entry of the index array: one outside it is a
// malformed dump, never used.
bool inrange(int i, const std::vector<site*>& sites) { return i >= 0 && static_cast<size_t>(i) < sites.size(); }

// Adds `count` to the link from `from` to `to`, creating it if new. False
// when it cannot be had for lack of memory.
bool addcountof(graph* g, site* from, site* to, int64_t count) {
  link* l = findlinkuncached(g, from, to);
  if (l == nullptr) return false;
  addcount(&l->count, count);
  return true;
}

// The same for the link from sites[src] to sites[dst], both in range.
bool addlinkcount(graph* g, const std::vector<site*>& sites, int src, int dst, int64_t count) {
  return addcountof(g, sites[static_cast<size_t>(src)], sites[static_cast<size_t>(dst)], count);
}

// Records are parsed a batch at a time by the fast path, and every lookup
// of a batch is started before the first is made: one cache miss after
// another is what bounds a large dump's merge otherwise.
constexpr size_t kbatch = 128;

// Keeps at least this many bytes buffered ahead of a batch, so that the
// fast path seldom stops at the end of the buffer.
constexpr size_t kahead = 16 * 1024;

// From this many bytes on, a dump is parsed on a job thread beside the
// lookups; a smaller one is over before the thread would have started.
constexpr long long kthreadbytes = 16 * 1024;

void refill(instream* in) {
  if (in->end - in->pos < kahead && !in->eof) fill(in, in->cap);
}

// A batch of records the fast path parsed, from a view of the stream's
// buffer that starts where the batch does: a batch is parsed on the job
// thread while the one before it is being looked up. The stream's bytes
// stay where they are meanwhile; only its position moves, and the view
// has its own.
struct entrybatch {
  instream view;
  size_t max = 0;
  size_t n = 0;
  entryitem items[kbatch];
  nameref names[kbatch];
};

void scanentrybatch(void* arg) {
  auto* b = static_cast<entrybatch*>(arg);
  b->n = scanentries(&b->view, b->items, b->max);
  for (size_t k = 0; k < b->n; k++)
    b->names[k] = nameref{b->items[k].name, b->items[k].len, namekey<true>(b->items[k].name, b->items[k].len)};
}

// Besides the records, a batch of links gets the sites each link is
// between, from the index array, which stays as it is while links are
// read: a load from all over the array for every link, made where the
// batch is parsed.
struct linkbatch {
  instream view;
  bool inrun = false;  // on entry, at the start of the batch; then behind it
  const std::vector<site*>* sites = nullptr;
  int src = -1;        // the source at the start of the batch
  size_t n = 0;
  linkitem items[kbatch];
  site* from[kbatch];  // of a link, its source and target; nullptr for an
  site* to[kbatch];    // index outside the array, and for a source
};

void scanlinkbatch(void* arg) {
  auto* b = static_cast<linkbatch*>(arg);
  b->n = scanlinks(&b->view, &b->inrun, b->items, kbatch);
  const std::vector<site*>& sites = *b->sites;
  site* from = inrange(b->src, sites) ? sites[static_cast<size_t>(b->src)] : nullptr;
  for (size_t i = 0; i < b->n; i++) {
    const linkitem& it = b->items[i];
    site* s = inrange(it.index, sites) ? sites[static_cast<size_t>(it.index)] : nullptr;
    if (it.source) {
      from = s;
      b->from[i] = b->to[i] = nullptr;
    } else {
      b->from[i] = from;
      b->to[i] = s;
    }
  }
}

// The job thread, and the memory it faults in while it has no batch to
// parse: the arena's next chunk, got ahead, so that the kernel clears its
// pages there rather than at the reader's first write to each.
struct parseahead {
  prefaultqueue faults;
  jobthread t;
  bool started = false;
  ~parseahead() { stopjobthread(&t); }
};

jobthread* jobsof(parseahead* h) { return h != nullptr && h->started ? &h->t : nullptr; }

// Has the next arena chunk got and queued for faulting in, unless it is.
void faultahead(parseahead* h, graph* g) {
  if (g->records.spare != nullptr) return;
  size_t bytes = 0;
  if (void* p = arenaspare(&g->records, &bytes)) addprefault(&h->faults, p, bytes);
}

// Whether the batch parsed at `end` onwards may go to the job thread: only
// when the bytes it needs are buffered already, since the buffer must not
// be refilled (and so moved) under it.
bool aheadfrom(const instream* in, size_t end) { return in->eof || in->end - end >= kahead; }

// The link records, 3.1 form: " :%d" opens a source's run, then
// "!%d,%ld" repeats while it yields the target, the count being 1 when
// only the target was read. Returns the records merged, or -1 with the
// failure in *err. The fast path takes the records it can; after
// each of its batches that stops short one record goes through the
// pattern engine, which takes whatever the fast path stopped at. A whole
// batch is followed by the next one, parsed on `ahead` (when there is a
// job thread) while it was looked up.
int64_t readlinks31(instream* in, graph* g, const std::vector<site*>& sites, parseahead* h, std::string* err) {
  jobthread* ahead = jobsof(h);
  int64_t merged = 0;
  int src = -1;
  bool inrun = false;
  linkbatch batch[2];
  int cur = 0;
  bool parsed = false;
  for (linkbatch& b : batch) b.sites = &sites;
  for (;;) {
    linkbatch& b = batch[cur];
    if (!parsed) {
      refill(in);
      b.view = *in;
      b.inrun = inrun;
      b.src = src;
      scanlinkbatch(&b);
    }
    parsed = false;
    const size_t n = b.n;
    const linkitem* items = b.items;
    inrun = b.inrun;
    bool posted = false;
    if (ahead != nullptr && n == kbatch && aheadfrom(in, items[n - 1].end)) {
      linkbatch& next = batch[cur ^ 1];
      next.view = *in;
      next.view.pos = items[n - 1].end;
      next.inrun = inrun;
      next.src = src;
      for (size_t i = 0; i < n; i++)
        if (items[i].source) next.src = items[i].index;
      postjob(ahead, scanlinkbatch, &next);
      posted = true;
      faultahead(h, g);
    }
    // Stops for a failure; the job thread must be done with the buffer
    // before the stream goes back to the caller.
    auto fail = [&](int r) {
      if (posted) waitjob(ahead);
      return r;
    };
    // The link index slots, then the links: each load has had the
    // others' time to arrive.
    for (int pass = 0; pass < 2; pass++)
      for (size_t i = 0; i < n; i++)
        if (b.from[i] != nullptr && b.to[i] != nullptr) prefetchlink(*g, b.from[i], b.to[i], pass == 1);
    for (size_t i = 0; i < n; i++) {
      const linkitem& it = items[i];
      in->pos = it.end;
      if (it.source) {
        if (!inrange(it.index, sites)) return fail(formaterror(err, 4));
        src = it.index;
        continue;
      }
      if (!inrange(it.index, sites)) return fail(formaterror(err, 4));
      if (!addcountof(g, b.from[i], b.to[i], it.count)) return fail(nomemory(err, kmemorywarning));
      merged++;
    }
    if (posted) {
      waitjob(ahead);
      cur ^= 1;
      parsed = true;
      continue;
    }
    if (!inrun) {
      if (scanpattern(in, " :%d", &src) != 1) break;
      if (!inrange(src, sites)) return formaterror(err, 4);
      inrun = true;
      continue;
    }
    int dst;
    int64_t count;
    int got = scanpattern(in, "!%d,%ld", &dst, &count);
    if (got < 1) {
      if (in->overflow) return formaterror(err, 4);
      inrun = false;
      continue;
    }
    if (in->overflow || !inrange(dst, sites)) return formaterror(err, 4);
    // Cut off at the end of the input, the link may be another or have a
    // larger count: merged, it would be a number the dump never held.
    if (in->cut) continue;
    if (got == 1) count = 1;
    if (!addlinkcount(g, sites, src, dst, count)) return nomemory(err, kmemorywarning);
    merged++;
  }
  if (in->overflow) return formaterror(err, 4);
  return merged;
}

// The site entries, "%127s %ld " `nentries` times: each name looked up
// (created if new) into sites[], its count added. Returns 0, or -1 with the
// failure in *err. Batches as readlinks31().
int readentries(instream* in, graph* g, int64_t nentries, std::vector<site*>* sites, parseahead* h, std::string* err) {
  jobthread* ahead = jobsof(h);
  entrybatch batch[2];
  int cur = 0;
  bool parsed = false;
  char name[kentryname + 1];
  auto add = [&](const char* p, size_t len, uint64_t key, int64_t count) {
    site* s = lookupsite(g, p, len, key);
    if (s == nullptr) return nomemory(err, kmemorywarning) == 0;
    try {
      sites->push_back(s);
    } catch (const std::bad_alloc&) {
      return nomemory(err, kmemoryerror) == 0;
    }
    addcount(&s->count, count);
    return true;
  };
  auto most = [&](int64_t i) { return static_cast<size_t>(std::min<int64_t>(nentries - i, kbatch)); };
  for (int64_t i = 0; i < nentries;) {
    entrybatch& b = batch[cur];
    if (!parsed) {
      refill(in);
      b.view = *in;
      b.max = most(i);
      scanentrybatch(&b);
    }
    parsed = false;
    const size_t n = b.n;
    bool posted = false;
    if (ahead != nullptr && n == b.max && i + static_cast<int64_t>(n) < nentries && aheadfrom(in, b.items[n - 1].end)) {
      entrybatch& next = batch[cur ^ 1];
      next.view = *in;
      next.view.pos = b.items[n - 1].end;
      next.max = most(i + static_cast<int64_t>(n));
      postjob(ahead, scanentrybatch, &next);
      posted = true;
      faultahead(h, g);
    }
    prefetchsites(*g, b.names, n);
    for (size_t k = 0; k < n; k++) {
      // The stream stands behind the entry being merged, as it would
      // after the pattern had read it, should its lookup fail.
      in->pos = b.items[k].end;
      if (!add(b.names[k].p, b.names[k].len, b.names[k].key, b.items[k].count)) {
        if (posted) waitjob(ahead);
        return -1;
      }
    }
    i += static_cast<int64_t>(n);
    if (posted) {
      waitjob(ahead);
      cur ^= 1;
      parsed = true;
      continue;
    }
    if (i == nentries) break;
    int64_t count;
    if (scanpattern(in, "%127s %ld ", name, &count) < 2)
      return formaterror(err, 1, "read " + std::to_string(i) + " ");
    i++;
    // A count cut off at the end of the input is not the entry's; the
    // next read fails there all the same.
    if (in->cut) continue;
    size_t nlen = std::strlen(name);
    if (!add(name, nlen, namekey(name, nlen), count)) return -1;
  }
  return 0;
}

// The link records, 3.0 form: "%d!%d!%ld " while all three are read.
int64_t readlinks30(instream* in, graph* g, const std::vector<site*>& sites, std::string* err) {
  int64_t merged = 0;
  int src, dst;
  int64_t count;
  while (scanpattern(in, "%d!%d!%ld ", &src, &dst, &count) == 3) {
    if (!inrange(src, sites) || !inrange(dst, sites)) return formaterror(err, 4);
    if (in->cut) continue;
    if (!addlinkcount(g, sites, src, dst, count)) return nomemory(err, kmemorywarning);
    merged++;
  }
  if (in->overflow) return formaterror(err, 4);
  return merged;
}

// The indexes are sized ahead from the dump's own counts, so that a large
// dump is not rehashed at every doubling on the way: the header's count of
// entries, and the trailer's of links when the input's end can be looked
// at. Each is only a claim, so it is believed only as far as the bytes
// still to come could bear it out, and never beyond what the graph would
// hold after a merge that adds nothing new, so that a truthful dump sizes
// no index larger than reading it would have grown it.
void sizeentries(const instream* in, graph* g, int64_t nentries, std::vector<site*>* sites) {
  const long long left = bytesleft(in);
  if (left <= 0) return;
  // An entry takes at least four bytes ("a 1 ").
  const int64_t most = std::min<int64_t>(nentries, left / 4);
  reservesites(g, std::max(g->nsites, most));
  try {
    sites->reserve(static_cast<size_t>(most));
  } catch (const std::bad_alloc&) {
    // It grows as the entries come, as without the hint.
  }
}

// The trailer's count of links, when the input ends in one; -1 otherwise.
int64_t trailerclaim(const instream* in) {
  char tail[64];
  const size_t n = inputtail(in, tail, sizeof tail);
  constexpr char mark[] = "!!NLEND ";
  const std::string_view t(tail, n);
  const size_t at = t.rfind(mark);
  if (at == std::string_view::npos) return -1;
  size_t i = at + sizeof mark - 1;
  int64_t v = 0;
  size_t digits = 0;
  for (; i < n && t[i] >= '0' && t[i] <= '9' && digits < 18; i++, digits++) v = v * 10 + (t[i] - '0');
  if (digits == 0) return -1;
  for (; i < n; i++)
    if (!isspacebyte(static_cast<unsigned char>(t[i]))) return -1;
  return v;
}

void sizelinks(const instream* in, graph* g) {
  const long long left = bytesleft(in);
  const int64_t claim = trailerclaim(in);
  if (left <= 0 || claim <= 0) return;
  // A link takes at least two bytes ("!5").
  reservelinks(g, std::max(g->nlinks, std::min<int64_t>(claim, left / 2)));
}

// A dump written (or started) later than now comes from a clock that was
// set ahead, or from this one set back since: its counts are good, but its
// articles' mean time may lie ahead of now, and the mean age it gives
// then is too small, or below zero. Said, and merged all the same.
void warnahead(const char* what, uint32_t start, uint32_t written) {
  const uint32_t t = now();
  const bool late = written > t;
  if (!late && start <= t) return;
  say("warning: %s was %s later than now (by %lu s); its counts are merged, but the mean age may come out too "
      "small, or below 0\n",
      what, late ? "written" : "started", static_cast<unsigned long>((late ? written : start) - t));
}

// The whole dump; 0, or -1 with the failure in *err. With `followed`,
// the bytes to the input's end are not the dump's alone: its counts are
// then believed for nothing, as for a pipe. `what` names it in a warning.
int readsections(instream* in, graph* g, std::string* err, bool followed, const char* what) {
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
    return formaterror(err, 0);
  warnahead(what, static_cast<uint32_t>(start), static_cast<uint32_t>(written));

  // The header's count is only a claim: the array grows with the entries
  // actually present, so a damaged count cannot reserve gigabytes.
  std::vector<site*> sites;
  if (!followed) sizeentries(in, g, nentries, &sites);
  // A dump of some size is parsed a batch ahead on a thread of its own
  // while the batch before is looked up, when the process may use more
  // than one CPU (two threads taking turns on one would wait for each
  // other at every batch); without a thread, all of it here.
  parseahead ahead;
  const long long left = followed ? -1 : bytesleft(in);
  if ((left < 0 || left >= kthreadbytes) && currentsplit().workers > 1)
    ahead.started = startjobthread(&ahead.t, prefaultstep, &ahead.faults);
  if (readentries(in, g, nentries, &sites, &ahead, err) < 0) return -1;

  char name[kentryname + 1];
  if (scanpattern(in, "%127s\n", name) < 1 || std::strcmp(name, "!!NLREC") != 0) return formaterror(err, 2);

  if (!followed) sizelinks(in, g);
  int64_t merged;
  if (std::strncmp(version, "3.0", 3) == 0) {
    merged = readlinks30(in, g, sites, err);
  } else if (std::strncmp(version, "3.1", 3) == 0) {
    merged = readlinks31(in, g, sites, &ahead, err);
  } else {
    return formaterror(err, 9, "version " + std::string(version) + " ");
  }
  if (merged < 0) return -1;

  int64_t trailer;
  if (scanpattern(in, "!!NLEND %ld\n", &trailer) < 1 || trailer != merged) return formaterror(err, 3);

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

}  // namespace

bool readdump(instream* in, graph* g, std::string* err, bool followed, const char* what) {
  // The graph's own out-of-memory warning becomes this reader's failure,
  // so that the caller can say which dump it was.
  const bool quiet = g->quiet;
  g->quiet = true;
  int r = readsections(in, g, err, followed, what);
  g->quiet = quiet;
  return r == 0;
}

}  // namespace wendrel
