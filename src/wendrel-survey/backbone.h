// The backbone map of the survey's page: the links of highest score
// between the month's top sites, as a Graphviz DOT graph for dot, drawn
// the way articles travel (from the sender to the receiver) with the pen
// growing with the link's score.
#ifndef WENDREL_BACKBONE_H
#define WENDREL_BACKBONE_H

#include <cstddef>
#include <string>
#include <vector>

#include "surveyrank.h"

namespace wendrel {

// The map's default numbers of sites and links.
constexpr size_t kbackbonesites = 25;
constexpr size_t kbackbonelinks = 40;

// The DOT text of the first `maxlinks` of `links` (in rank order) whose two
// ends are both among `sites`, and of the sites they join. Names are
// escaped by dotescape().
std::string backbonedot(const std::vector<rankedsite>& sites, const std::vector<rankedlink>& links, size_t maxlinks);

}  // namespace wendrel

#endif
