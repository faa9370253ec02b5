// The last states of a file kept beside it, as logrotate keeps a log's:
// "<path>.1" holds what `path` held before it was last replaced, "<path>.2"
// the state before that, up to "<path>.N". Each is a second name (a hard
// link) of a file that once stood at `path`, so every kept state is a
// whole file that was once whole in its place, and keeping one writes no
// byte. The rotation is made while the replacement of `path` is whole and
// synced beside it and not yet renamed into place (see replacefile.h), in
// steps that a run stopped between any two leaves recoverable: nothing
// kept is ever lost but the state that falls off the end, and only once
// `path` holds its replacement; the next rotation finishes what a stopped
// one began.
#ifndef WENDREL_KEPTSTATES_H
#define WENDREL_KEPTSTATES_H

#include <string>

namespace wendrel {

// The most states a file keeps: a year's nights, and one more.
constexpr int kmaxkept = 366;

// "<path>.<n>".
std::string keptname(const std::string& path, int n);

// Seam for tests: called with 0, 1, 2, ... before each step of a
// rotation (each rename, the link, the end of beginkeep(), the drop in
// finishkeep()), so that a test can stop a run at any of them. nullptr,
// the default, calls nothing. Returns the one it replaced.
using keepstepfn = void (*)(int step);
keepstepfn setkeepstep(keepstepfn fn);

// A rotation under way.
struct keptstates {
  std::string path;
  int keep = 0;
  int free = 0;         // the free place the states moved up into
  int moved = 0;        // the states below it that moved, the highest first
  bool linked = false;  // "<path>.1" was made a second name of `path`
  int steps = 0;        // the steps taken, for the seam
};

// With the directory's lock held, `keep` from 1 to kmaxkept, and the
// replacement of `path` whole and synced but not yet in place: makes room
// at "<path>.1" by moving each kept state one place up, from the first
// free place (at most "<path>.<keep + 1>", which then holds the oldest
// until finishkeep()) down, and makes "<path>.1" a second name of the file
// at `path`. A place that was never filled ends the states that move, as
// one emptied by a rotation that stopped half-way does: the states above
// it stay where they are. When "<path>.1" already is the file at `path`
// (a rotation that stopped after its link), or `path` does not exist (the
// first state), nothing is done. Returns true; or false with "<step>:
// <strerror>" in *err (the step "rename" or "link"), after putting back
// whatever it had moved.
bool beginkeep(keptstates* k, const std::string& path, int keep, std::string* err);

// Puts the kept states back where beginkeep() found them: for a
// replacement that did not go into place.
void undokeep(keptstates* k);

// Once `path` holds its replacement: removes "<path>.<keep + 1>", the state
// that fell off the end.
void finishkeep(keptstates* k);

}  // namespace wendrel

#endif
