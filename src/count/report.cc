#include "report.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

#include "clock.h"
#include "message.h"
#include "sitegraph.h"
#include "slicesplit.h"
#include "version.h"

namespace wendrel {

namespace {

// The most busy sites the first section's walk notes for the second.
constexpr size_t kbusy = 2048;

void header(outbuf* o, const graph& g, const char* section, const char* host, int level, const char* meanage) {
  putstr(o, "ZCZC begin ");
  putstr(o, section);
  putch(o, ' ');
  putstr(o, kversion);
  putch(o, ' ');
  putstr(o, host);
  putch(o, ' ');
  putint(o, level);
  putch(o, ' ');
  putint(o, g.narticles);
  putch(o, ' ');
  putstr(o, meanage);
  putch(o, '\n');
}

void footer(outbuf* o, const char* section, const char* host) {
  putstr(o, "ZCZC end ");
  putstr(o, section);
  putch(o, ' ');
  putstr(o, host);
  putch(o, '\n');
}

// The second section's lines of one site. The tally only approximates the
// line length (the counts' digits are not in it), and it goes back to the
// prefix length at every wrap; readers of the report expect these breaks.
// Links to the local site `host` (nullptr when the graph has none) and to
// the empty name are not listed, though they open the line.
void sitelinks(outbuf* o, const graph& g, const site* s, const site* host, int level) {
  const int64_t prefixlen = s->len + 3;
  int64_t tally = prefixlen;
  bool begun = false;
  for (const link* l = s->links; l != nullptr; l = l->next) {
    if (!(exceeds(g, l->count, 100) || (level > 1 && exceeds(g, l->count, 5000)))) continue;
    if (!begun) {
      put(o, s->name, s->len);
      putstr(o, " H ");
      begun = true;
    }
    const site* t = l->site;
    if (t->len == 0 || t == host) continue;
    if (tally > 70) {
      putch(o, '\n');
      put(o, s->name, s->len);
      putstr(o, " H ");
      tally = prefixlen;
    }
    putint(o, l->count);
    putstr(o, " Z ");
    put(o, t->name, t->len);
    putstr(o, " U ");
    tally += t->len + 9;
  }
  if (begun) putch(o, '\n');
}

// The first section's walk of some buckets: each listed site's line, and
// below level 2 the busy sites noted in walk order, until there are too
// many to note.
struct listing {
  const graph* g = nullptr;
  const site* host = nullptr;
  int level = 0;
  const site* busy[kbusy] = {};
  size_t nbusy = 0;
  bool rewalk = false;

  // Notes a busy site, or that there are too many to note.
  void note(const site* s) {
    if (nbusy < kbusy) {
      busy[nbusy++] = s;
    } else {
      rewalk = true;
    }
  }

  void walk(outbuf* o, int lo, int hi) {
    walkbuckets(*g, lo, hi, [&](const site* s) {
      if (s->len == 0 || s == host || s->links == nullptr) return;
      if (!rewalk && exceeds(*g, s->count, 100)) note(s);
      if (level > 0 || exceeds(*g, s->count, 100)) {
        if (s->len > klongname) {
          putint(o, s->count);
          putch(o, '\t');
          put(o, s->name, s->len);
          putch(o, '\n');
          return;
        }
        // Built in place, with one test for room.
        char* p = digits(room(o, klongestnumber + 1 + klongname + 8), s->count);
        *p++ = '\t';
        p = copyname(p, *s);
        *p++ = '\n';
        keepupto(o, p);
      }
    });
  }

  // Notes the busy sites another listing found after this one's.
  void add(const listing& later) {
    for (size_t i = 0; i < later.nbusy && !rewalk; i++) note(later.busy[i]);
    rewalk = rewalk || later.rewalk;
  }
};

// The first section on two threads (slicesplit.h): its lines stand alone,
// so a slice's text is copied out as it is.
struct splitlisting {
  outbuf* o = nullptr;
  listing* all = nullptr;
  struct buffer {
    outbuf o;  // collects into text
    std::string text;
    listing found;
  } side[2];
};

bool listslice(void* arg, int k, int b) {
  auto* d = static_cast<splitlisting*>(arg);
  const int lo = k * kslicebuckets;
  if (b < 0) {
    d->all->walk(d->o, lo, lo + kslicebuckets);
    return true;
  }
  splitlisting::buffer& r = d->side[b];
  r.text.clear();
  r.found.nbusy = 0;
  r.found.rewalk = false;
  r.found.walk(&r.o, lo, lo + kslicebuckets);
  return flushout(&r.o) == 0;
}

void copylisting(void* arg, int b) {
  auto* d = static_cast<splitlisting*>(arg);
  splitlisting::buffer& r = d->side[b];
  putslow(d->o, r.text.data(), r.text.size());
  d->all->add(r.found);
}

// The first section's lines, through `all`.
void listsites(outbuf* o, listing* all) {
  const graph& g = *all->g;
  if (splitpays(g)) {
    // Its buffers are large (the busy sites they note): on the heap.
    auto* d = new (std::nothrow) splitlisting;
    bool opened = d != nullptr;
    if (opened) {
      d->o = o;
      d->all = all;
    }
    for (int b = 0; opened && b < 2; b++) {
      listing& found = d->side[b].found;
      found.g = all->g;
      found.host = all->host;
      found.level = all->level;
      opened = openoutbuf(&d->side[b].o, -1, &d->side[b].text);
    }
    const bool done = opened && splitslices(slicework{listslice, copylisting, d});
    if (d != nullptr)
      for (auto& r : d->side) closeoutbuf(&r.o);
    delete d;
    if (done) return;
  }
  all->walk(o, 0, kbuckets);
}

}  // namespace

double meanagedays(const graph& g, uint32_t now) {
  return (static_cast<double>(now) - (g.totalage / static_cast<double>(g.narticles) + g.starttime)) / 86400.0;
}

void report(outbuf* o, const graph& g, const char* host, int level) {
  uint32_t t = now();
  if (g.narticles == 0) {
    say("report: no traffic\n");
    return;
  }
  // The local site is left out of every listing, as are links to it.
  const site* h = findsite(g, host, std::strlen(host));
  double meanage = meanagedays(g, t);
  char age[512];  // %f of the largest double has over 300 digits
  std::snprintf(age, sizeof age, "%3.1f", meanage);

  // Below level 2 the second section lists only the busy sites, which
  // are few: the first walk notes them, so that the second section need
  // not walk the whole table again (unless there are too many to note).
  listing all;
  all.g = &g;
  all.host = h;
  all.level = level;
  all.rewalk = level > 1;
  header(o, g, "tarnivo", host, level, age);
  listsites(o, &all);
  footer(o, "tarnivo", host);

  header(o, g, "wendrel", host, level, age);
  if (all.rewalk) {
    walksites(g, [&](const site* s) {
      if ((level > 1 || exceeds(g, s->count, 100)) && s->len != 0 && s != h && s->links != nullptr)
        sitelinks(o, g, s, h, level);
    });
  } else {
    for (size_t i = 0; i < all.nbusy; i++) sitelinks(o, g, all.busy[i], h, level);
  }
  footer(o, "wendrel", host);
}

bool report(const graph& g, const char* host, int level, std::string* err) {
  outbuf o;
  if (!openoutbuf(&o, STDOUT_FILENO)) {
    *err = kmemoryerror;
    return false;
  }
  report(&o, g, host, level);
  // A report that is mailed every night must not go missing unnoticed,
  // not even to a mailer that died (EPIPE).
  if (closeoutbuf(&o) != 0) {
    *err = std::string("report: write: ") + std::strerror(o.err);
    return false;
  }
  return true;
}

}  // namespace wendrel
