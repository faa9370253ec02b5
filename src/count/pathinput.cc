#include "pathinput.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "clock.h"
#include "cpuwide.h"
#include "message.h"
#include "pages.h"
#include "pathscan.h"
#include "sitegraph.h"
#include "tally.h"

namespace wendrel {

namespace {

// The records of each kind of graph counted into, and what the link an
// index slot named when it was read ahead is there (a guess at the link).
template <typename G>
struct countedrecords;
template <>
struct countedrecords<graph> {
  using siterec = site;
  using linkrec = link;
  using slotlink = link*;
};
template <>
struct countedrecords<tally> {
  using siterec = tallysite;
  using linkrec = tallylink;
  using slotlink = uint32_t;
};

// Whether a name of the path is the name of a record of either kind,
// compared as `Masks` compares bytes: samename() for lookupsites(). Built
// into the loop of each instruction set (flatten), as samebytes() is.
template <typename Masks>
struct isrecordname {
  bool operator()(const site& s, const char* name, size_t len) const {
    return Masks::samebytes(namecopy(s), name, len);
  }
  bool operator()(const tallysite& s, const char* name, size_t len) const {
    return Masks::samebytes(s.name(), name, len);
  }
};

// Counts the sites of a path and the links between differing neighbours.
// The first `shared` names are the first of the path counted before, whose
// sites and links sites[] and links[] still hold (links[i] is the link
// into sites[i], nullptr where there is none); the other `n` are looked
// up, with hints[] the records keysites() guessed for them, and sites[]
// and links[] are left holding this path's. For a graph, slotlinks[j] is the
// link read ahead into the j-th of the n; a tally reads its links ahead
// here, into slotlinks[shared..]. Returns 0, or -1 when memory ran out (what
// was counted before stays).
template <typename Masks, typename G>
int countnames(G* g, const nameref* names, const typename countedrecords<G>::siterec* const* hints, size_t n, size_t shared,
               typename countedrecords<G>::siterec** sites, typename countedrecords<G>::linkrec** links,
               typename countedrecords<G>::slotlink* slotlinks) {
  using linkrec = typename countedrecords<G>::linkrec;
  assert(shared + n <= kmaxnames);
  constexpr bool istally = std::is_same_v<G, tally>;
  const size_t found = shared + lookupsites(g, names, hints, n, sites + shared, isrecordname<Masks>{});
  for (size_t i = 0; i < shared; i++) {
    // A merged dump may already hold counts at the top of the range.
    addcount(&sites[i]->count, 1);
    if (links[i] != nullptr) addcount(&links[i]->count, 1);
  }
  if constexpr (istally) prefetchlinks(*g, sites, shared, found, slotlinks);
  const size_t first = istally ? 0 : shared;  // where slotlinks[] starts
  for (size_t i = shared; i < found; i++) {
    auto* s = sites[i];
    addcount(&s->count, 1);
    linkrec* l = nullptr;
    if (i > 0 && sites[i - 1] != s) {
      l = findlink(g, sites[i - 1], s, slotlinks[i - first]);
      if (l == nullptr) return -1;
      addcount(&l->count, 1);
    }
    links[i] = l;
  }
  return found == shared + n ? 0 : -1;
}

// Whether a piece holds whitespace where the reader looks for it: from its
}  // namespace

// Lines are scanned a batch at a time, and all their names' lookups are
// started before the first is counted: waiting for one cache miss after
// another is what bounds the speed of counting.
// Consecutive lines often begin with the same sites (the same feeds, in
// the same order): a line's first names that are the line before's, byte
// for byte, take that line's sites and links without a lookup.
struct pathbatch {
  static constexpr size_t kbatchnames = 4096;
  static constexpr size_t kbatchlines = 64;
  nameref names[kbatchnames + kmaxnames + 1];
  uint16_t pos[kbatchnames + kmaxnames + 1];       // each name's place in its path
  const site* hints[kbatchnames + kmaxnames + 1];  // the record each name's slot names
  // For a graph: the record guessed for the name before each in its path,
  // the place of the link index slot where the link from that record into
  // the name's belongs, and then the link it names, a guess. ahead[k + 1]
  // is the record guessed for the name at place k of the path batched
  // last; ahead[0] stands before the first and stays nullptr.
  const site* before[kbatchnames + kmaxnames + 1];
  size_t linkat[kbatchnames + kmaxnames + 1];
  link* slotlinks[kbatchnames + kmaxnames + 1];
  const site* ahead[kmaxnames + 1];
  const tallysite* thints[kbatchnames + kmaxnames + 1];  // the records guessed in a tally
  uint32_t first[kbatchlines + 1];  // line i's own names are first[i]..first[i+1]
  uint32_t shared[kbatchlines];     // how many names before them are line i-1's
  size_t nlines = 0;
  const char* lastpath = nullptr;   // the kept path of the line batched last
  uint32_t lastbang = 0;            // and the offset of its last separator
  separators sep;                   // of the piece scanned last
  // The sites of the path counted last and the link into each, in the
  // records of the kind of graph counted into; and the links a tally's
  // index slots named when read ahead.
  site* sites[kmaxnames];
  link* links[kmaxnames];
  tallysite* tsites[kmaxnames];
  tallylink* tlinks[kmaxnames];
  uint32_t tslotlinks[kmaxnames];
};

namespace {

bool openbatch(counter* c) {
  // From fresh pages: a worker's batch goes back to the system whole.
  void* mem = pagealloc(sizeof(pathbatch));
  if (mem == nullptr) return false;
  c->batch = new (mem) pathbatch;
  c->batch->first[0] = 0;
  c->batch->ahead[0] = nullptr;
  return true;
}

}  // namespace

bool opencounter(counter* c, graph* g) {
  *c = counter{};
  c->g = g;
  return openbatch(c);
}

bool opencounter(counter* c, tally* t) {
  *c = counter{};
  c->t = t;
  return openbatch(c);
}

void closecounter(counter* c) {
  if (c->batch != nullptr) {
    c->batch->~pathbatch();
    pagefree(c->batch, sizeof(pathbatch));
  }
  c->batch = nullptr;
}

namespace {

template <typename G>
void countarticle(counter* c, G* g) {
  addcount(&g->narticles, 1);
  c->agesum += static_cast<int32_t>(now() - c->start);
}

// The one failure of counting: a record of the graph could not be had.
bool outofmemory(std::string* err) {
  if (err != nullptr) *err = kmemorywarning;
  return false;
}

// Counts the batched lines in order, each as one article. Returns 0, or
// -1 when memory ran out in a line (that line is not counted).
template <typename Masks, typename G>
int countbatchinto(counter* c, G* g) {
  pathbatch* b = c->batch;
  // The keys of the whole batch, and the loads of their slots and
  // records, in loops that cost no branch per line.
  const size_t total = b->first[b->nlines];
  if constexpr (std::is_same_v<G, tally>) {
    keysites(*g, b->names, total, b->thints);
  } else {
    keysites(*g, b->names, total, b->hints);
    // And of the whole batch's links, from the records guessed: a path's
    // first names are those of the path before, so the record before
    // each name is the one last guessed at the place before its own.
    for (size_t j = 0; j < total; j++) {
      const size_t k = b->pos[j];
      b->ahead[k + 1] = b->hints[j];
      b->before[j] = b->ahead[k];
    }
    loadlinkslots(*g, b->before, b->hints, total, b->linkat);
    loadslotlinks(*g, b->linkat, total, b->slotlinks);
  }
  for (size_t i = 0; i < b->nlines; i++) {
    const nameref* names = b->names + b->first[i];
    const size_t n = b->first[i + 1] - b->first[i];
    int r;
    if constexpr (std::is_same_v<G, tally>) {
      r = countnames<Masks>(g, names, b->thints + b->first[i], n, b->shared[i], b->tsites, b->tlinks, b->tslotlinks);
    } else {
      r = countnames<Masks>(g, names, b->hints + b->first[i], n, b->shared[i], b->sites, b->links,
                            b->slotlinks + b->first[i]);
    }
    if (r < 0) return -1;
    countarticle(c, g);
  }
  b->nlines = 0;
  return 0;
}

}  // namespace

namespace {

// countblock() with the scanner read by `Masks`: false when memory ran out.
template <typename Masks, typename G>
bool countpieces(counter* c, G* g, const char* data, size_t len, bool* complete) {
  pathbatch* b = c->batch;
  b->nlines = 0;
  b->lastpath = nullptr;
  const char* p = data;
  const char* const end = data + len;
  while (p < end) {
    const char* piece = p;
    const char* limit = piece + (end - piece < static_cast<ptrdiff_t>(kpiece) ? end - piece : kpiece);
    const char* start = pathstart(piece, static_cast<size_t>(limit - piece));

    // The names closed by separators within the bytes this path shares
    // with the last one batched are that one's first names.
    size_t same = 0;
    if (b->lastpath != nullptr)
      same = sameprefix(start, b->lastpath, std::min(b->lastbang + size_t{1}, static_cast<size_t>(limit - start)));

    // The first whitespace is nearly always the newline that ends the
    // piece, so one scan finds the piece's end, its whitespace and its
    // names together. They go into the batch, and stay there only if the
    // line is counted.
    uint32_t n = b->first[b->nlines];
    size_t nnames;
    size_t shared;
    ptrdiff_t lastbang;
    const char* stop =
        scannames<Masks>(start, limit, same, &b->sep, b->names + n, b->pos + n, &nnames, &shared, &lastbang);
    if (stop < limit && *stop == '\n') {
      p = stop + 1;
    } else {
      const char* from = stop < limit ? stop : limit;
      const char* nl = static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(limit - from)));
      p = nl != nullptr ? nl + 1 : limit;
    }

    // A piece that is not counted has left its own separators behind, so
    // the next path shares nothing with the last one batched. Such pieces
    // begin with one without whitespace (a tail that is skipped follows
    // one, or starts the block, where nothing is batched yet).
    if (!haswhitespace(stop, limit)) {
      *complete = false;  // no whitespace: an over-long line's head, or a last line
      b->lastpath = nullptr;
      continue;
    }
    if (!*complete) {
      *complete = true;  // the tail of an over-long line goes with it
      continue;
    }

    if (lastbang > 0) {
      b->lastpath = start;
      b->lastbang = static_cast<uint32_t>(lastbang);
    } else {
      b->lastpath = nullptr;
    }
    n += static_cast<uint32_t>(nnames);
    assert(n <= pathbatch::kbatchnames + kmaxnames);
    b->shared[b->nlines] = static_cast<uint32_t>(shared);
    b->first[++b->nlines] = n;
    if ((b->nlines == pathbatch::kbatchlines || n >= pathbatch::kbatchnames) && countbatchinto<Masks>(c, g) < 0)
      return false;
  }
  return countbatchinto<Masks>(c, g) == 0;
}

// The loop for each kind of graph in a function of its own, everything it
// calls in this file built into it, as the wide build below is.
[[gnu::flatten]] bool countnarrowgraph(counter* c, const char* data, size_t len, bool* complete) {
  return countpieces<narrowmasks>(c, c->g, data, len, complete);
}

[[gnu::flatten]] bool countnarrowtally(counter* c, const char* data, size_t len, bool* complete) {
  return countpieces<narrowmasks>(c, c->t, data, len, complete);
}

bool countnarrow(counter* c, const char* data, size_t len, bool* complete) {
  return c->t != nullptr ? countnarrowtally(c, data, len, complete) : countnarrowgraph(c, data, len, complete);
}

#if defined(__x86_64__)
// The same loop built for the wider instructions, with everything it
// calls in this file built into it (flatten) for them as well, so that no
// wide code is reached but through here. A build of its own for each kind
// of graph: in one function, the two loops would share its registers.
[[gnu::target("avx2,bmi,bmi2"), gnu::flatten]] bool countwidegraph(counter* c, const char* data, size_t len,
                                                                  bool* complete) {
  return countpieces<widemasks>(c, c->g, data, len, complete);
}

[[gnu::target("avx2,bmi,bmi2"), gnu::flatten]] bool countwidetally(counter* c, const char* data, size_t len,
                                                                  bool* complete) {
  return countpieces<widemasks>(c, c->t, data, len, complete);
}

bool countwide(counter* c, const char* data, size_t len, bool* complete) {
  return c->t != nullptr ? countwidetally(c, data, len, complete) : countwidegraph(c, data, len, complete);
}
#endif

}  // namespace

bool countblock(counter* c, const char* data, size_t len, bool* complete, std::string* err) {
#if defined(__x86_64__)
  const bool counted = widecpu() ? countwide(c, data, len, complete) : countnarrow(c, data, len, complete);
#else
  const bool counted = countnarrow(c, data, len, complete);
#endif
  return counted || outofmemory(err);
}

}  // namespace wendrel
