#include "historydiff.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "clock.h"
#include "dumpplace.h"
#include "message.h"
#include "samefile.h"

namespace wendrel {

bool readdumphead(const char* name, dumphead* h, std::string* err) {
  int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *err = std::string("readdumpfile: fopen: ") + std::strerror(errno);
    return false;
  }
  // A header line is short: seven fields of at most twenty digits.
  char line[256];
  ssize_t n;
  while ((n = ::pread(fd, line, sizeof line - 1, 0)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n < 0) {
    *err = std::string("readdumpfile: read: ") + std::strerror(errno);
    return false;
  }
  line[n] = '\0';
  unsigned long long start, written, mean;
  long long sites, articles;
  // The reader takes the low 32 bits of the times, and so does this.
  if (std::sscanf(line, "!!KORB %15s %llu %llu %lld %lld %llu", h->version, &start, &written, &sites, &articles,
                  &mean) < 6) {
    *err = "dump file format error #0";
    return false;
  }
  h->start = static_cast<uint32_t>(start);
  h->written = static_cast<uint32_t>(written);
  h->sites = sites;
  h->articles = articles;
  h->mean = static_cast<uint32_t>(mean);
  return true;
}

namespace {

std::string num(int64_t v) { return std::to_string(v); }

// The counts of the links of one site of `older`, by target, for the
// links of its counterpart in `newer` to be looked up in.
using linkcounts = std::unordered_map<const site*, int64_t>;

void countlinks(const site* s, linkcounts* m) {
  m->clear();
  if (s == nullptr) return;
  for (const link* l = s->links; l != nullptr; l = l->next) (*m)[l->site] = l->count;
}

// Times are compared as the dumps' readers take them, as unsigned 32-bit
// seconds.
bool later(uint32_t a, uint32_t b) { return a > b; }

}  // namespace

void emptynight(const dumphead& oldhead, graph* night, nighttimes* t) {
  initgraph(night, oldhead.written);
  *t = nighttimes{};
  t->start = t->end = t->mean = oldhead.written;
}

bool diffhistory(const graph& older, const dumphead& oldhead, const graph& newer, const dumphead& newhead,
                 graph* night, nighttimes* t, std::string* err) {
  *t = nighttimes{};
  if (later(newer.starttime, older.starttime)) {
    *err = "it starts at " + std::to_string(newer.starttime) + ", later than " + std::to_string(older.starttime);
    return false;
  }
  if (newer.narticles < older.narticles) {
    *err = "it holds " + num(newer.narticles) + " articles, fewer than " + num(older.narticles);
    return false;
  }
  const bool quiet = night->quiet;
  night->quiet = true;
  auto outofmemory = [&] {
    night->quiet = quiet;
    *err = kmemorywarning;
    return false;
  };
  auto notlater = [&](const std::string& why) {
    night->quiet = quiet;
    *err = why;
    return false;
  };

  // Each site of `newer` with its counterpart in `older`, for the links.
  std::unordered_map<const site*, const site*> before;
  before.reserve(static_cast<size_t>(newer.nsites));
  int64_t found = 0;
  std::string why;
  walksites(newer, [&](const site* s) {
    if (!why.empty()) return;
    before[s] = nullptr;
    if (s->len == 0) return;  // no dump holds it
    const site* o = findsite(older, s->name, s->len);
    before[s] = o;
    const int64_t was = o != nullptr ? o->count : 0;
    if (o != nullptr) found++;
    if (s->count < was) why = "site " + std::string(s->name) + " fell from " + num(was) + " to " + num(s->count);
  });
  if (!why.empty()) return notlater(why);
  if (found != older.nsites - older.nunnamed) {
    walksites(older, [&](const site* o) {
      if (why.empty() && o->len != 0 && findsite(newer, o->name, o->len) == nullptr) why = "site " + std::string(o->name) + " is missing";
    });
    if (!why.empty()) return notlater(why);
  }

  // The gains. A site is made in the night only when its count grew or a
  // link of its grew, so that the night holds what changed and no more.
  bool ok = true;
  std::unordered_map<const site*, site*> made;
  auto nightsite = [&](const site* s) -> site* {
    auto [at, fresh] = made.try_emplace(s, nullptr);
    if (fresh) at->second = lookupsite(night, s->name, s->len, namekey(s->name, s->len));
    if (at->second == nullptr) ok = false;
    return at->second;
  };
  walksites(newer, [&](const site* s) {
    const site* o = before[s];
    const int64_t gain = s->count - (o != nullptr ? o->count : 0);
    if (ok && gain != 0 && s->len != 0)
      if (site* n = nightsite(s)) n->count = gain;
  });
  if (!ok) return outofmemory();

  linkcounts was;
  int64_t oldlinks = 0;
  walksites(newer, [&](const site* s) {
    if (!ok || !why.empty() || s->links == nullptr) return;
    const site* o = before[s];
    countlinks(o, &was);
    for (const link* l = s->links; l != nullptr; l = l->next) {
      int64_t prior = 0;
      if (const site* ot = before[l->site]; o != nullptr && ot != nullptr) {
        if (auto it = was.find(ot); it != was.end()) {
          prior = it->second;
          oldlinks++;
        }
      }
      if (l->count < prior) {
        why = "link " + std::string(s->name) + "!" + l->site->name + " fell from " + num(prior) + " to " + num(l->count);
        return;
      }
      if (l->count == prior || s->len == 0 || l->site->len == 0) continue;
      site* from = nightsite(s);
      site* to = nightsite(l->site);
      link* n = from != nullptr && to != nullptr ? findlinkuncached(night, from, to) : nullptr;
      if (n == nullptr) {
        ok = false;
        return;
      }
      n->count = l->count - prior;
    }
  });
  if (!why.empty()) return notlater(why);
  if (!ok) return outofmemory();
  if (oldlinks != older.nlinks) {
    // Some link of `older` was not met from `newer`: find the first.
    std::unordered_map<const site*, const site*> after;
    walksites(older, [&](const site* o) { after[o] = findsite(newer, o->name, o->len); });
    walksites(older, [&](const site* o) {
      if (!why.empty() || o->links == nullptr) return;
      countlinks(after[o], &was);
      for (const link* l = o->links; l != nullptr && why.empty(); l = l->next)
        if (was.find(after[l->site]) == was.end())
          why = "link " + std::string(o->name) + "!" + l->site->name + " is missing";
    });
    if (!why.empty()) return notlater(why);
  }

  // The times. Every article of `older` stands in `newer`'s mean at
  // `older`'s mean time, so the interval's articles sum to newer's sum
  // less older's articles at its mean; newer's mean is that sum divided
  // and cut to whole seconds, so the sum lies in [an * mn, an * (mn + 1)).
  // The middle of that range is taken, and never a time before the
  // interval began or after the later state was written: no article of
  // it was counted outside them.
  const int64_t an = newer.narticles;
  const int64_t ao = older.narticles;
  const int64_t ax = an - ao;
  t->articles = ax;
  t->start = oldhead.written;
  t->end = newhead.written;
  t->mean = t->start;
  if (ax > 0) {
    const __int128 low = static_cast<__int128>(an) * newhead.mean - static_cast<__int128>(ao) * oldhead.mean;
    const __int128 mid = (2 * low + an) / (2 * static_cast<__int128>(ax));
    // Nor after it ended, when that is known.
    __int128 m = mid;
    if (t->end >= t->start && m > t->end) m = t->end;
    if (m > t->start) t->mean = static_cast<uint32_t>(m);
    const __int128 bound = (static_cast<__int128>(an) + 2 * ax - 1) / (2 * static_cast<__int128>(ax)) + 1;
    t->meanbound = bound > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bound);
  }
  night->narticles = ax;
  night->starttime = t->start;
  night->totalage = static_cast<double>(ax) * static_cast<double>(t->mean - t->start);
  night->quiet = quiet;
  return true;
}

namespace {

// A dump file's header and counts, into an emptied `g`.
bool readstate(const std::string& name, graph* g, dumphead* h, std::string* err) {
  initgraph(g, now());
  if (readdumphead(name.c_str(), h, err) && readdumpfile(name.c_str(), nullptr, g, err)) return true;
  *err = name + ": " + *err;
  return false;
}

}  // namespace

nightfrom diffdumpfiles(const std::string& oldname, const std::string& newname, graph* night, nighttimes* t,
                        std::string* err) {
  graphptr older = makegraph(now());
  if (older == nullptr) {
    *err = kmemorywarning;
    return nightfrom::nomemory;
  }
  dumphead oh, nh;
  if (!readstate(oldname, older.get(), &oh, err)) return nightfrom::unreadable;
  if (comparefiles(oldname, newname) != sameness::different) {
    emptynight(oh, night, t);
    return nightfrom::onestate;
  }
  graphptr newer = makegraph(now());
  if (newer == nullptr) {
    *err = kmemorywarning;
    return nightfrom::nomemory;
  }
  if (!readstate(newname, newer.get(), &nh, err)) return nightfrom::unreadable;
  initgraph(night, oh.written);
  if (diffhistory(*older, oh, *newer, nh, night, t, err)) return nightfrom::states;
  if (*err == kmemorywarning) return nightfrom::nomemory;
  *err = newname + " is not a later state of " + oldname + ": " + *err;
  return nightfrom::notlater;
}

}  // namespace wendrel
