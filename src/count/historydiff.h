// What a history gained between two of its states: the dump of the night
// (or nights) between an older dump and a later one of the same history.
// Every count only ever grows from one state of a history to the next, so
// the gain of each site and link is the later count less the earlier one,
// and the interval's articles are the later article count less the
// earlier one.
#ifndef WENDREL_HISTORYDIFF_H
#define WENDREL_HISTORYDIFF_H

#include <cstdint>
#include <string>

#include "sitegraph.h"

namespace wendrel {

// What a dump's header line says.
struct dumphead {
  char version[16] = {};
  uint32_t start = 0;    // the history's start
  uint32_t written = 0;  // when the dump was written
  int64_t sites = 0;
  int64_t articles = 0;
  uint32_t mean = 0;     // the mean time of its articles, in whole seconds
};

// Reads the header line of the dump file `name` (not "-": a stream cannot
// be read twice). False with "readdumpfile: fopen: <strerror>" or "dump
// file format error #0" in *err.
bool readdumphead(const char* name, dumphead* h, std::string* err);

// The times of the interval between two states of a history.
struct nighttimes {
  int64_t articles = 0;  // the interval's articles: the later count less the earlier
  uint32_t start = 0;    // when the earlier state was written: the interval's start
  uint32_t end = 0;      // when the later state was written
  // The mean time of the interval's articles, in whole seconds, never
  // before `start` nor after `end` (when `end` is not before `start`); `start` itself when there is no article. The dumps
  // keep their mean times as whole seconds only, so it is known to within
  // `meanbound` seconds (see diffhistory()).
  uint32_t mean = 0;
  uint32_t meanbound = 0;
};

// The night between the states `older` and `newer` of one history, each
// read from a dump into a graph of its own (readdump() into an emptied
// graph), their headers `oldhead` and `newhead`. Fills `night`, which must
// be emptied (initgraph()), with:
//   - a site for every site of `newer` whose count differs from its count
//     in `older` (0 when `older` has no such site), with that gain as its
//     count; sites whose count did not change are left out;
//   - a link for every link of `newer` whose count differs likewise, with
//     its gain; both its ends are sites of `night`, an end whose own count
//     did not change with count 0 (no history that wendrel wrote has one);
//   - narticles, the interval's articles; starttime, when `older` was
//     written; totalage, such that the dump of `night` has *t's mean time
//     as its mean time.
// The same in *t, with the bound of the mean. When `newer` is the dump of
// the run that merged `older`, every article of `older` stands in
// `newer`'s mean at `older`'s mean time, so the interval's articles sum
// to a range of newer's articles' width (newer's mean is cut to whole
// seconds), and their mean to a range of (newer's articles / the
// interval's) seconds; *t takes its middle, cut to whole seconds, and the
// true mean lies within meanbound = ceil(newer's articles / (2 x the
// interval's)) + 1 seconds of it. Each state between the two (a diff
// across several nights) adds its own rounding in the same way.
//
// `newer` must be a later state of `older`'s history. When it is not,
// returns false with the first entry that shows it in *err, in this order:
//   "it starts at <t>, later than <t'>"       (a start only moves back)
//   "it holds <n> articles, fewer than <n'>"
//   "site <name> fell from <n'> to <n>"
//   "site <name> is missing"
//   "link <from>!<to> fell from <n'> to <n>"  (<from> received from <to>)
//   "link <from>!<to> is missing"
// with `night` then holding whatever it holds. False with kmemorywarning
// in *err when memory runs out. `older` and `newer` are not changed.
bool diffhistory(const graph& older, const dumphead& oldhead, const graph& newer, const dumphead& newhead,
                 graph* night, nighttimes* t, std::string* err);

// The night of a history's state against itself, or of two dumps of one
// state: no article, no site, starting and with its mean at `oldhead`'s
// written time.
void emptynight(const dumphead& oldhead, graph* night, nighttimes* t);

// How diffdumpfiles() went.
enum class nightfrom {
  states,      // two states of one history: the night between them
  onestate,    // one file, or two of the same bytes: the empty night
  unreadable,  // a dump could not be read
  notlater,    // the later dump is not a later state of the earlier one
  nomemory,
};

// The night between the dump files `oldname` and `newname` (not "-"),
// each read into a graph of its own, into `night` (emptied first) and
// *t: diffhistory(), or emptynight() when the two are one file or hold the
// same bytes. On failure *err holds the whole line to say: "<name>:
// <the reader's failure>" (unreadable), "<newname> is not a later state of
// <oldname>: <why>" (notlater), or kmemorywarning (nomemory).
nightfrom diffdumpfiles(const std::string& oldname, const std::string& newname, graph* night, nighttimes* t,
                        std::string* err);

}  // namespace wendrel

#endif
