/*
 * Ranks sites and links by sorting compact keys instead of the records. A key holds the count, the
 * first eight bytes of each name as an integer, and pointers back, so full names are read only
 * when those tie. topsites and toplinks collect keys in a walk of the graph, keeptop sorts and
 * cuts them, and the pointers are copied out. The results point into the graph and must not
 * outlive it.
 */
#include "rank.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace wendrel {

namespace {

std::string_view nameof(const site* s) { return std::string_view(s->name, s->len); }

// The first eight bytes of a name, so that most comparisons of names are
// one integer comparison and touch no record: names lie all over memory.
uint64_t prefix(const site* s) {
  // Short names are padded with zeros and the first byte ends up highest, so integer order agrees
  // with byte order: "ab" becomes 0x6162000000000000, below "b" at 0x6200000000000000.
  unsigned char b[8] = {0};
  std::memcpy(b, s->name, s->len < 8 ? s->len : 8);
  uint64_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  return v;
}

struct sitekey {
  int64_t count;
  uint64_t name;
  const site* s;
};

bool busier(const sitekey& a, const sitekey& b) {
  if (a.count != b.count) return a.count > b.count;
  if (a.name != b.name) return a.name < b.name;
  return nameof(a.s) < nameof(b.s);
}

struct linkkey {
  int64_t count;
  uint64_t from, to;
  linkref r;
};

bool busierlink(const linkkey& a, const linkkey& b) {
  if (a.count != b.count) return a.count > b.count;
  if (a.from != b.from) return a.from < b.from;
  // Links of one site share the pointer, which saves comparing a name with itself.
  if (a.r.from != b.r.from) {
    int c = nameof(a.r.from).compare(nameof(b.r.from));
    if (c != 0) return c < 0;
  }
  if (a.to != b.to) return a.to < b.to;
  return nameof(a.r.l->site) < nameof(b.r.l->site);
}

template <typename T, typename Less>
void keeptop(std::vector<T>* v, size_t n, Less less) {
  // Zero means no limit.
  if (n == 0 || n >= v->size()) {
    std::sort(v->begin(), v->end(), less);
  } else {
    std::partial_sort(v->begin(), v->begin() + static_cast<std::ptrdiff_t>(n), v->end(), less);
    v->resize(n);
  }
}

linkkey keyof(const linkref& r) { return linkkey{r.l->count, prefix(r.from), prefix(r.l->site), r}; }

}  // namespace

std::vector<const site*> topsites(const graph& g, size_t n) {
  std::vector<sitekey> v;
  v.reserve(static_cast<size_t>(g.nsites));
  walksites(g, [&](const site* s) {
    if (s->len != 0) v.push_back(sitekey{s->count, prefix(s), s});
  });
  keeptop(&v, n, busier);
  std::vector<const site*> out;
  out.reserve(v.size());
  for (const sitekey& k : v) out.push_back(k.s);
  return out;
}

std::vector<linkref> toplinks(const graph& g, size_t n) {
  std::vector<linkkey> v;
  v.reserve(static_cast<size_t>(g.nlinks));
  walksites(g, [&](const site* s) {
    if (s->len == 0) return;
    for (const link* l = s->links; l != nullptr; l = l->next)
      if (l->site->len != 0) v.push_back(keyof(linkref{s, l}));
  });
  keeptop(&v, n, busierlink);
  std::vector<linkref> out;
  out.reserve(v.size());
  for (const linkkey& k : v) out.push_back(k.r);
  return out;
}

void sortlinks(std::vector<linkref>* links) {
  std::vector<linkkey> v;
  v.reserve(links->size());
  for (const linkref& r : *links) v.push_back(keyof(r));
  // The limit of 0 keeps every key, so the loop below refills all of `links`.
  keeptop(&v, 0, busierlink);
  for (size_t i = 0; i < v.size(); i++) (*links)[i] = v[i].r;
}

}  // namespace wendrel
