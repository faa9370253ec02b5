// The dump reader written once more with the C library's own fscanf, on
// the same bytes (fmemopen): the reference that the project's scanner and
// reader are checked against, by the tests and by the dump fuzzer.
#ifndef WENDREL_SCANREF_H
#define WENDREL_SCANREF_H

#include <cstdio>
#include <cstring>
#include <string>

namespace wendrel {

struct refstop {
  int result;  // 0 when the dump was read to its end, -1 when it failed
  long pos;    // the offset the stream stands at afterwards
};

// Reads `bytes` as a dump with fscanf and the patterns of the format, as
// the reader's algorithm applies them (header, entries, marker, the link
// records of the version's form, trailer), with the reader's rule that a
// negative site count and a link index outside the entries are malformed.
// Numbers too large for their type make the C library's behaviour
// undefined; callers leave such inputs out of a comparison.
inline refstop refreaddump(const std::string& bytes) {
  // fmemopen refuses an empty buffer: its stream would be at its end anyway.
  if (bytes.empty()) return {-1, 0};
  FILE* f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
  auto stop = [f](int r) {
    refstop s{r, std::ftell(f)};
    std::fclose(f);
    return s;
  };
  char version[16];
  unsigned long start, written, mean;
  long sites, articles;
  if (std::fscanf(f, "!!KORB %15s %lu %lu %ld %ld %lu\n", version, &start, &written, &sites, &articles, &mean) < 6 ||
      sites < 0)
    return stop(-1);
  char name[128];
  for (long i = 0; i < sites; i++) {
    long count;
    if (std::fscanf(f, "%127s %ld ", name, &count) < 2) return stop(-1);
  }
  if (std::fscanf(f, "%127s\n", name) < 1 || std::strcmp(name, "!!NLREC") != 0) return stop(-1);
  auto inrange = [sites](int i) { return i >= 0 && i < sites; };
  long links = 0;
  if (std::strncmp(version, "3.0", 3) == 0) {
    int a, b;
    long c;
    while (std::fscanf(f, "%d!%d!%ld ", &a, &b, &c) == 3) {
      if (!inrange(a) || !inrange(b)) return stop(-1);
      links++;
    }
  } else if (std::strncmp(version, "3.1", 3) == 0) {
    int src, dst;
    long c;
    while (std::fscanf(f, " :%d", &src) == 1) {
      if (!inrange(src)) return stop(-1);
      while (std::fscanf(f, "!%d,%ld", &dst, &c) >= 1) {
        if (!inrange(dst)) return stop(-1);
        links++;
      }
    }
  } else {
    return stop(-1);
  }
  long trailer;
  if (std::fscanf(f, "!!NLEND %ld\n", &trailer) < 1 || trailer != links) return stop(-1);
  return stop(0);
}

}  // namespace wendrel

#endif
