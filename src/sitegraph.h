// The site graph: every site name seen, the links between neighbouring
// sites, and the article and time totals of the measuring period. This is
// process-wide state, created empty by initgraph() and only ever growing.
#ifndef WENDREL_SITEGRAPH_H
#define WENDREL_SITEGRAPH_H

#include <cstddef>
#include <cstdint>

namespace wendrel {

struct link;

struct site {
  site* next;        // next record in the same bucket chain
  link* links;       // this site's outgoing links, newest first
  const char* name;  // NUL-terminated private copy; compared byte for byte
  int64_t index;     // position given by the last dump written
  int64_t count;     // occurrences in counted paths plus merged counts
  uint32_t hash;     // full 32-bit name hash; the bucket is its low 16 bits
  uint32_t len;      // strlen(name)
};

struct link {
  link* next;          // next link of the same source site
  struct site* site;   // the target: the site to the right of the source
  int64_t count;       // occurrences plus merged counts
  struct site* from;   // the source, so the pair index can compare keys
};

constexpr int kbuckets = 65536;

// Bucket heads; a site lives in bucket hashname(name). Walking buckets
// 0..65535, each chain from its head, and each link list from its head is
// the table order that the dump and the report are written in.
extern site* sitetable[kbuckets];
extern int64_t nsites;     // site records created
extern int64_t nlinks;     // link records created
extern int64_t narticles;  // articles counted, own and merged
extern uint32_t starttime; // start of the measuring period, seconds
extern double totalage;    // sum over articles of (time counted - starttime)

// Empties the graph, releases every record, and sets starttime to `start`.
void initgraph(uint32_t start);

// One step of the name hash: multiply, then XOR the byte sign-widened, as
// the stored dumps' table order depends on.
inline uint32_t hashstep(uint32_t h, unsigned char c) {
  return (h * 0x01000193u) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
}

// The full 32-bit hash of `len` bytes at `name`.
uint32_t hashfull(const char* name, size_t len);

// The bucket of a NUL-terminated name: hashfull() AND 0xFFFF.
int hashname(const char* name);

// Finds the site named by the `len` bytes at `name` (which may hold no NUL),
// creating it with count 0 at the head of its bucket if absent. `hash` must
// be hashfull(name, len). Returns nullptr when memory is exhausted; the
// record allocation then warns "warning: out of memory" and a failed copy
// of the name is silent.
site* lookupsite(const char* name, size_t len, uint32_t hash);
site* lookupsite(const char* name);

// Finds the site with this name without creating it; nullptr if absent.
site* findsite(const char* name, size_t len);

// Finds the link from `from` to `to` (by record identity), creating it with
// count 0 at the head of from's list if absent. Constant time however many
// links `from` has. Returns nullptr (after the out-of-memory warning) when
// memory is exhausted.
link* findlink(site* from, site* to);

// Allocates `size` bytes that live until initgraph() is called again; on
// failure writes "warning: out of memory\n" to standard error and returns
// nullptr.
void* getmem(size_t size);

// Makes the site's name empty; listings skip it from then on. The record
// can no longer be found by its old name.
void blanksite(site* s);

// Adds `v` to a count. Counts that leave the 64-bit range wrap around
// rather than invoke undefined behaviour; hostile dumps can ask for it.
inline void addcount(int64_t* c, int64_t v) {
  *c = static_cast<int64_t>(static_cast<uint64_t>(*c) + static_cast<uint64_t>(v));
}

}  // namespace wendrel

#endif
