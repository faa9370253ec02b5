// The statistics page: one self-contained HTML5 file (UTF-8, inline CSS,
// a few lines of inline script, nothing loaded from anywhere) with a
// summary, the feed map, and sortable tables of the busiest sites, the
// local host's feeds and the busiest links. It works from a file:// URL,
// offline, and with scripts switched off (the tables then stay in count
// order). Every site name is escaped by htmlescape().
#ifndef WENDREL_HTMLPAGE_H
#define WENDREL_HTMLPAGE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <vector>

#include "feedmap.h"
#include "nightchart.h"
#include "outbuf.h"
#include "sitegraph.h"

namespace wendrel {

// The tables' default number of rows.
constexpr size_t kpagerows = 50;

// The most sites the page's feed map shows.
constexpr size_t kpagemapsites = 20;

// The page's feed map is drawn in several forms, so that each width of
// window gets the most sites that fit it with labels still readable: the
// map verb's drawing of kpagemapsites sites first, which the page also
// offers at full size, then ever fewer sites drawn top to bottom with
// their names broken at dots. In the order the page prefers them.
std::vector<mapform> pagemapforms();

// A form of the map and its drawing, plain SVG (graphviz.h) as dot writes
// it, with its natural size in its width and height attributes.
struct pagemap {
  mapform form;
  std::string svg;
};

// The rows of the night's tables, and the lines of the nights' chart.
constexpr size_t knightrows = 20;
constexpr size_t knightlines = 5;

// A site, or a link, of last night's table.
struct nightrow {
  std::string site;        // the site; of a link, the site that received
  std::string from;        // of a link, the site that sent, which it received from; empty for a site
  int64_t count = 0;       // last night's; 0: gone, busy the night before only
  int64_t before = 0;      // the night before's; 0: new
};

// Last night, and the nights kept before it, as the page shows them. Each
// night is the dump of what the history gained in it (historydiff.h).
struct nightsinput {
  bool shown = false;           // a night was given at all
  uint32_t start = 0, end = 0;  // last night's start and end
  int64_t articles = 0;         // last night's
  bool hasbefore = false;       // a night before it was given
  int64_t articlesbefore = 0;
  std::vector<nightrow> sites, links;  // nighttables()
  // The chart, oldest night first: when each ended, its articles, and the
  // nightly counts of last night's knightlines busiest sites.
  std::vector<uint32_t> ends;
  std::vector<int64_t> articlesbynight;
  std::vector<nightline> lines;
};

// Fills n->sites and n->links from the nights `last` and, when there is
// one, `before` (nullptr for none): last night's `top` busiest sites and
// links, each with its count the night before, then those among the
// night before's `top` busiest that last night has no count for (gone).
void nighttables(const graph& last, const graph* before, size_t top, nightsinput* n);

struct pageinput {
  std::string host;     // the local host, as given
  size_t top = kpagerows;
  std::vector<pagemap> maps;  // the forms of pagemapforms() drawn, the first the full one; or none
  std::string nomap;    // with no map: why, for the page to say
  nightsinput nights;   // last night, when the kept states were given
  uint32_t made = 0;    // when the page is made, seconds since 1970 UTC
};

// Writes the page of `g`. The summary's mean age is the report's (made -
// mean time of the articles, in days, "%3.1f"). Of the maps, the page shows
// in each width of its box the first that fits it scaled to no less than
// three quarters of its natural size (dot's 14-point labels are then as
// large as the page's own text), scaled to the box; when none fits, the
// narrowest at that scale in a box that scrolls, with a line that says so
// and where the local host is. The first map can also be opened at its
// full size below it. A key says what the map draws and the period it
// covers. With a night, a section on it follows the summary: its articles
// against the night before's, tables of its busiest sites and links with
// their change against the night before (up, down, new, gone), and the
// chart of the nights.
void writepage(outbuf* o, const graph& g, const pageinput& in);

}  // namespace wendrel

#endif
