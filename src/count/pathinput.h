// Counting Path lines: countblock() takes whole pieces (pathscan.h has
// the rules of pieces, paths and names, and where a block may be cut) a
// batch of lines at a time into a graph or a worker's tally;
// countpool.h drives it over a whole input.
#ifndef WENDREL_PATHINPUT_H
#define WENDREL_PATHINPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "instream.h"
#include "pathscan.h"
#include "sitegraph.h"

namespace wendrel {

// One counting worker: the graph or the tally it counts into (one of
// them) and its batch of lines.
struct pathbatch;
struct tally;
struct counter {
  graph* g = nullptr;
  tally* t = nullptr;
  pathbatch* batch = nullptr;
  uint32_t start = 0;   // the starttime articles' ages are measured from
  __int128 agesum = 0;  // the ages of the articles counted, in seconds:
                        // summed exactly, added to totalage once
};

// Prepares a counter for `g` (or `t`); false when its batch cannot be
// had. The batch comes straight from the system (pages.h), and
// closecounter() gives it back.
bool opencounter(counter* c, graph* g);
bool opencounter(counter* c, tally* t);
void closecounter(counter* c);

// Counts the `len` bytes at `data`, which hold whole pieces: they start
// where a piece starts and end where one ends (or at the input's end).
// `*complete` is the reader's complete-line flag at the start, and is left
// as it stands at the end. The bytes behind data + len must be readable
// (kinslack of them at the least). Returns true, or false when memory ran
// out, with kmemorywarning in *err unless err is null (a graph also says
// it, unless it is quiet; a tally never does).
bool countblock(counter* c, const char* data, size_t len, bool* complete, std::string* err);

}  // namespace wendrel

#endif
