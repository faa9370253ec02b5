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

#include "outbuf.h"
#include "sitegraph.h"

namespace wendrel {

// The tables' default number of rows.
constexpr size_t kpagerows = 50;

// The sites the page's feed map shows: as many as stay readable at their
// natural size in a window of ordinary width.
constexpr size_t kpagemapsites = 20;

struct pageinput {
  std::string host;     // the local host, as given
  size_t top = kpagerows;
  std::string mapsvg;   // the feed map as plain SVG (graphviz.h), or empty
  size_t mapsites = kpagemapsites;  // the busiest sites it was drawn with
  std::string nomap;    // with no map: why, for the page to say
  uint32_t made = 0;    // when the page is made, seconds since 1970 UTC
};

// Writes the page of `g`. The summary's mean age is
// the report's (made - mean time of the articles, in days, "%3.1f"). The
// feed map is shown at its natural size, where its labels are as large as
// the page's text, in a box that scrolls when the window is narrower,
// with a key to what it draws and the period it covers.
void writepage(outbuf* o, const graph& g, const pageinput& in);

}  // namespace wendrel

#endif
