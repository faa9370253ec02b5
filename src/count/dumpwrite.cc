#include "dumpwrite.h"

#include <cerrno>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "clock.h"
#include "message.h"
#include "sitegraph.h"
#include "slicesplit.h"
#include "version.h"

namespace wendrel {

namespace {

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

// Whether a dump can hold `s`: every site but the one with the empty name.
bool dumpable(const site* s) { return s->len != 0; }

// Numbers `s` as the next entry of a dump, from *counter, and returns
// true; or, for a site with the empty name, which a dump cannot hold,
// sets its index to -1 and returns false.
bool numbersite(site* s, int64_t* counter) {
  if (!dumpable(s)) {
    s->index = -1;
    return false;
  }
  s->index = (*counter)++;
  return true;
}

// Formats the records as the walks reach them. Each entry and each link
// is built in place, with one test for room.
struct dumpwriter {
  outbuf* o;
  size_t tally = 0;  // characters since the last line break, separators not counted
  int64_t written = 0;
  // When set, no line is broken: each entry is followed by a space, and
  // the length of each entry (or run) goes here, for the lines to be
  // broken where the text is copied out (copyslice()).
  std::vector<size_t>* lengths = nullptr;

  // What follows an entry: a line break once its line is past 120.
  char separator() {
    if (lengths != nullptr) {
      lengths->push_back(tally);
      tally = 0;
      return ' ';
    }
    if (tally <= 120) return ' ';
    tally = 0;
    return '\n';
  }

  void entry(const char* name, size_t len, int64_t count) {
    if (len > klongname) {
      tally += put(o, name, len);
      tally += putch(o, ' ');
      tally += putint(o, count);
      putch(o, separator());
    } else {
      char* at = room(o, klongname + 8 + 1 + klongestnumber + 1);
      char* p = copyname(at, name, len);
      *p++ = ' ';
      p = digits(p, count);
      tally += static_cast<size_t>(p - at);
      *p++ = separator();
      keepupto(o, p);
    }
  }

  void target(int64_t index, int64_t count) {
    char* at = room(o, 2 * (1 + klongestnumber));
    char* p = at;
    *p++ = '!';
    p = digits(p, index);
    // Only a count of 1 may go without its number: a reader takes a bare
    // link as 1, so 0 and negative counts must be spelled out.
    if (count != 1) {
      *p++ = ',';
      p = digits(p, count);
    }
    tally += static_cast<size_t>(p - at);
    keepupto(o, p);
    written++;
  }

  void source(int64_t index) {
    char* at = room(o, 1 + klongestnumber);
    char* p = at;
    *p++ = ':';
    p = digits(p, index);
    tally += static_cast<size_t>(p - at);
    keepupto(o, p);
  }

  // A run is never broken; the line is, behind it, once past 120.
  void endrun() {
    if (lengths != nullptr) {
      lengths->push_back(tally);
      tally = 0;
    } else if (tally > 120) {
      putch(o, '\n');
      tally = 0;
    }
  }

  // The run of `s`, straight from its records. The entries, all
  // numbered before the first run, gave each site that cannot be written
  // the index -1: a target is judged by the index it is written with, one
  // load of its record rather than two.
  void run(const site* s) {
    if (!dumpable(s)) return;
    bool begun = false;
    for (const link* l = s->links; l != nullptr; l = l->next) {
      const int64_t to = l->site->index;
      if (to < 0) continue;
      if (!begun) source(s->index);
      begun = true;
      target(to, l->count);
    }
    if (begun) endrun();
  }

  // The entries of the sites in buckets [lo, hi), numbered from `next`;
  // returns the number after the last.
  int64_t entries(graph* g, int lo, int hi, int64_t next) {
    walkbuckets(*g, lo, hi, [&](site* s) {
      if (numbersite(s, &next)) entry(s->name, s->len, s->count);
    });
    return next;
  }

  // The runs of the sites in buckets [lo, hi).
  void runs(const graph& g, int lo, int hi) {
    walkbuckets(g, lo, hi, [&](const site* s) { run(s); }, true);
  }
};

// A large graph's dump is written by two threads (slicesplit.h). A
// slice's sites are numbered from the named sites before it, which the
// graph counts. Where a line breaks depends on everything written before
// it, so the job thread breaks no line, and the lines are broken as its
// text is copied out.
enum class section { entries, links };

// A buffer a slice of one section is formatted into.
struct slicebuffer {
  outbuf o;  // collects into text
  std::string text;
  std::vector<size_t> lengths;  // of each entry or run in text, in order
  int64_t count = 0;            // the entries numbered, or the links written
};

// One section being written on two threads.
struct splitdump {
  dumpwriter* w = nullptr;
  graph* g = nullptr;
  section what = section::entries;
  int64_t count = 0;  // the entries numbered, or the links written, so far
  slicebuffer side[2];
};

// The index of the first named site of slice `k`.
int64_t firstof(const graph& g, int k) {
  int64_t n = 0;
  for (int i = 0; i < k; i++) n += g.named[i];
  return n;
}

// Formats slice k of the section through `w`; returns the entries
// numbered, or the links written.
int64_t formatinto(dumpwriter* w, graph* g, section what, int k) {
  const int lo = k * kslicebuckets;
  if (what == section::entries) {
    const int64_t first = firstof(*g, k);
    return w->entries(g, lo, lo + kslicebuckets, first) - first;
  }
  const int64_t before = w->written;
  w->runs(*g, lo, lo + kslicebuckets);
  return w->written - before;
}

bool formatslice(void* arg, int k, int b) {
  auto* d = static_cast<splitdump*>(arg);
  if (b < 0) {
    d->count += formatinto(d->w, d->g, d->what, k);
    return true;
  }
  slicebuffer& r = d->side[b];
  r.text.clear();
  r.lengths.clear();
  dumpwriter w{&r.o};
  w.lengths = &r.lengths;
  try {
    r.count = formatinto(&w, d->g, d->what, k);
  } catch (const std::bad_alloc&) {
    r.o.err = ENOMEM;
  }
  return flushout(&r.o) == 0;
}

// Copies a buffer's text out, breaking the lines as the dump writer would
// have: an entry's space becomes the line break, and behind a run one is
// put.
void copyslice(void* arg, int b) {
  auto* d = static_cast<splitdump*>(arg);
  dumpwriter* w = d->w;
  slicebuffer& r = d->side[b];
  char* text = r.text.data();
  size_t from = 0;
  size_t at = 0;
  for (const size_t len : r.lengths) {
    at += len;
    w->tally += len;
    if (d->what == section::entries) {
      if (w->tally > 120) {
        text[at] = '\n';
        w->tally = 0;
      }
      at++;
    } else if (w->tally > 120) {
      putslow(w->o, text + from, at - from);
      putch(w->o, '\n');
      from = at;
      w->tally = 0;
    }
  }
  putslow(w->o, text + from, at - from);
  d->count += r.count;
}

// The two sections, the entries numbered on the way: in one walk each, or
// split when that pays and a thread and the buffers can be had. Returns
// the entries numbered, and sets *links to the links written.
int64_t writesections(dumpwriter* w, graph* g, int64_t* links) {
  splitdump d;
  d.w = w;
  d.g = g;
  bool split = splitpays(*g);
  for (slicebuffer& r : d.side) split = split && openoutbuf(&r.o, -1, &r.text);
  const slicework work{formatslice, copyslice, &d};
  int64_t entries = 0;
  if (split && splitslices(work)) {
    entries = d.count;
  } else {
    split = false;
    entries = w->entries(g, 0, kbuckets, 0);
  }
  putstr(w->o, "\n!!NLREC\n");
  w->tally = 0;
  d.what = section::links;
  d.count = 0;
  if (split && splitslices(work)) {
    *links = d.count;
  } else {
    w->runs(*g, 0, kbuckets);
    *links = w->written;
  }
  for (slicebuffer& r : d.side) closeoutbuf(&r.o);
  return entries;
}

}  // namespace

bool writedump(outbuf* o, graph* g, bool evenempty) {
  if (g->narticles == 0 && !evenempty) return false;
  // The records that cannot be written (those with the empty name) are
  // counted as they arise, so the header needs no walk of its own.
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

  dumpwriter w{o};
  int64_t written = 0;
  const int64_t entries = writesections(&w, g, &written);
  if (entries != want)
    say("internal error: sites=%lld, dumped=%lld\n", static_cast<long long>(want), static_cast<long long>(entries));
  putstr(o, "\n!!NLEND ");
  putint(o, written);
  putch(o, '\n');
  return true;
}

void roundtotals(graph* g, uint32_t now) {
  if (g->narticles == 0) return;
  // What readdump() does with the header of this graph's dump, merged into
  // an empty graph: the start moves back to the dump's, and every article
  // counts as seen at the dump's mean time.
  const auto mean = static_cast<uint32_t>(headermean(*g));
  const uint32_t start = now > g->starttime ? g->starttime : now;
  g->totalage = 0.0 + static_cast<double>(g->narticles) * static_cast<uint32_t>(mean - start);
  g->starttime = start;
}

}  // namespace wendrel
