#include "pathinput.h"

#include <cstdint>
#include <cstring>

#include "clock.h"
#include "sitegraph.h"

namespace wendrel {

namespace {

// The line buffer these pieces imitate holds 1023 bytes and a NUL.
constexpr size_t kpiece = 1023;

enum : unsigned char { kname = 0, kbang = 1, kspace = 2, knul = 3 };

struct classtable {
  unsigned char c[256];
  constexpr classtable() : c{} {
    for (int i = 0; i < 256; i++) c[i] = kname;
    c[static_cast<unsigned char>('!')] = kbang;
    const char spaces[] = " \t\n\v\f\r";
    for (int i = 0; spaces[i] != '\0'; i++) c[static_cast<unsigned char>(spaces[i])] = kspace;
    c[0] = knul;
  }
};

constexpr classtable classes;

struct nameref {
  const char* p;
  uint32_t len;
  uint32_t hash;
};

// Counting state along one path.
struct walk {
  site* prev = nullptr;
  bool first = true;
};

// Counts one name of a path. An empty name is a real site only as the
// first name; anywhere else it lies inside a run of '!'. Returns 1 to go
// on, 0 when an over-long name ends the path, -1 when memory ran out.
int countname(walk* w, const nameref& n) {
  bool first = w->first;
  w->first = false;
  if (n.len == 0 && !first) return 1;
  if (n.len > kmaxname) return 0;
  site* s = lookupsite(n.p, n.len, n.hash);
  if (s == nullptr) return -1;
  s->count++;
  if (w->prev != nullptr && w->prev != s) {
    link* l = findlink(w->prev, s);
    if (l == nullptr) return -1;
    l->count++;
  }
  w->prev = s;
  return 1;
}

void countarticle() {
  narticles++;
  totalage += static_cast<int32_t>(now() - starttime);
}

}  // namespace

int parsepath(const char* path, size_t len) {
  walk w;
  const char* end = path + len;
  const char* p = path;
  while (p < end) {
    const char* bang = static_cast<const char*>(std::memchr(p, '!', static_cast<size_t>(end - p)));
    const char* e = bang != nullptr ? bang : end;
    size_t n = static_cast<size_t>(e - p);
    int r = countname(&w, nameref{p, static_cast<uint32_t>(n), n > kmaxname ? 0 : hashfull(p, n)});
    if (r <= 0) return r < 0 ? -1 : 0;
    p = e < end ? e + 1 : end;
  }
  return 0;
}

int readinput(instream* in) {
  in->ctx = "readinput";
  bool complete = true;
  nameref names[kpiece + 1];
  for (;;) {
    size_t avail = in->end - in->pos;
    if (avail < kpiece && !in->eof) avail = fill(in, kpiece);
    if (avail == 0) return 0;
    const char* piece = in->buf + in->pos;
    size_t lim = avail < kpiece ? avail : kpiece;
    const char* nl = static_cast<const char*>(std::memchr(piece, '\n', lim));
    const char* end = nl != nullptr ? nl + 1 : piece + lim;
    in->pos += static_cast<size_t>(end - piece);

    const char* start = piece;
    if (end - piece >= 6 && std::memcmp(piece, "Path: ", 6) == 0) start += 6;

    // One pass finds the first whitespace and, on the way, splits the
    // names at each '!' and hashes them, so the bytes are touched once.
    size_t nnames = 0;
    const char* p = start;
    const char* namestart = start;
    uint32_t h = 0;
    unsigned char k = knul;
    for (; p < end; p++) {
      auto c = static_cast<unsigned char>(*p);
      k = classes.c[c];
      if (k == kname) {
        h = hashstep(h, c);
      } else if (k == kbang) {
        names[nnames++] = nameref{namestart, static_cast<uint32_t>(p - namestart), h};
        namestart = p + 1;
        h = 0;
      } else {
        break;
      }
    }
    if (p == end || k == knul) {
      complete = false;  // no whitespace: an over-long line's head, or a last line
      continue;
    }
    if (!complete) {
      complete = true;  // the tail of an over-long line goes with it
      continue;
    }

    // The kept path ends at the last '!' before the whitespace; when that
    // '!' is the path's first byte the path is empty.
    if (nnames > 0 && names[nnames - 1].p + names[nnames - 1].len > start) {
      walk w;
      for (size_t i = 0; i < nnames; i++) {
        int r = countname(&w, names[i]);
        if (r < 0) return -1;
        if (r == 0) break;
      }
    }
    countarticle();
  }
}

}  // namespace wendrel
