// The rules of Path lines: how input is taken in pieces, which part of a
// line is the kept path, which names it holds, and where a block of input
// may be cut so that no piece is judged differently. countblock() counts
// whole pieces into a graph; countpool.h drives it over a whole input.
#ifndef WENDREL_PATHINPUT_H
#define WENDREL_PATHINPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "instream.h"
#include "sitegraph.h"

namespace wendrel {

// The longest site name taken from a path; a longer one ends its path.
constexpr size_t kmaxname = 127;

// The line buffer the reader imitates holds 1023 bytes and a NUL: a line
// is read in pieces of at most kpiece bytes.
constexpr size_t kpiece = 1023;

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

// Finds the last place in the `len` bytes at `data` where a piece ends,
// given that `data` starts where one starts, *lineoff bytes into its line.
// Sets *at to it, *lineoff to how far into its line it is (0 at a line's
// end), and *complete to the reader's flag there. False when no piece
// ends in these bytes (fewer than kpiece of them and no newline).
bool findcut(const char* data, size_t len, size_t* lineoff, bool* complete, size_t* at);

// Where a block of the `len` bytes at `data` ends: at the input's end when
// they are its `last` bytes (*complete and *lineoff then stay), otherwise
// at findcut()'s place, which a buffer of at least 2 * kpiece bytes always
// has. Returns the block's length.
size_t cutblock(const char* data, size_t len, bool last, size_t* lineoff, bool* complete);

}  // namespace wendrel

#endif
