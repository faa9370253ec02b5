// The busiest sites and links of a graph, in the order the tables and the
// feed map list them: count descending, then name byte for byte ascending
// (for links: the source's name, then the target's). Sites with an empty
// name are left out, and so are links to or from them.
#ifndef WENDREL_RANK_H
#define WENDREL_RANK_H

#include <cstddef>
#include <vector>

#include "sitegraph.h"

namespace wendrel {

// The first `n` sites of `g` in that order (all of them when n is 0). Only the
// top n are sorted, so asking for a few of a million sites is cheap.
std::vector<const site*> topsites(const graph& g, size_t n);

struct linkref {
  const site* from;  // the link's source: the site that received
  const link* l;     // l->site received the articles it counts first
};

// The first `n` links of `g` in that order (all of them when n is 0).
std::vector<linkref> toplinks(const graph& g, size_t n);

// Puts links into that order.
void sortlinks(std::vector<linkref>* links);

}  // namespace wendrel

#endif
