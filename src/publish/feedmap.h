// The feed map: a Graphviz DOT graph of the busiest sites and the links
// between them, drawn the way articles travel, for `dot -Tsvg`.
#ifndef WENDREL_FEEDMAP_H
#define WENDREL_FEEDMAP_H

#include <cstddef>
#include <string>

#include "outbuf.h"
#include "sitegraph.h"

namespace wendrel {

// The map's default number of sites.
constexpr size_t kmapsites = 40;

// How a map is drawn. The map verb draws the first form; a page that must
// fit a narrow column draws fewer sites top to bottom, with long names
// broken at their dots.
struct mapform {
  size_t top = kmapsites;  // the busiest sites shown
  bool topdown = false;    // laid out top to bottom instead of left to right
  size_t wrap = 0;         // names broken after a dot into lines of about this many bytes; 0: never
  bool titled = true;      // the graph's own label (articles, local host) below it
};

// Writes the map of g's `top` busiest sites (see rank.h), and of the local
// site `host` when one is given (nullptr for none) and the graph has it,
// marked as the local host. Each site is labelled with its name and its
// share of the articles (count / articles); each link between two sites
// shown is an arrow from the site that sent the articles to the one that
// received them, its pen width growing with the logarithm of its count;
// links of at most a hundredth of the articles are drawn faint and left
// out of the layout.
// Laid out left to right; nodes and edges come in rank order, so the text
// depends on the counts alone. Names are escaped by dotescape().
void writefeedmap(outbuf* o, const graph& g, const char* host, size_t top);

// The same in the form `f`: its `top` busiest sites, its direction, its
// names broken at dots (a line is never cut inside a dot-separated part,
// so a name takes at most as many lines as it has parts), and with or
// without the graph's label.
void writefeedmap(outbuf* o, const graph& g, const char* host, const mapform& f);

}  // namespace wendrel

#endif
