/*
 * Filters the ranked links first, then writes the nodes those links touch, then the edges. A link
 * is kept when its two ends differ and both are in the site list, and the limit counts kept links,
 * not examined ones. Each node is identified by its index in that list, so site names appear only
 * inside labels.
 */
#include "backbone.h"

#include <cstdio>
#include <unordered_map>

#include "escape.h"

namespace wendrel {

namespace {

void dotname(std::string* t, const std::string& s) { dotescape(t, s.data(), s.size()); }

}  // namespace

std::string backbonedot(const std::vector<rankedsite>& sites, const std::vector<rankedlink>& links, size_t maxlinks) {
  std::unordered_map<std::string, size_t> at;
  for (size_t i = 0; i < sites.size(); i++) at.emplace(sites[i].name, i);
  std::vector<const rankedlink*> shown;
  for (const rankedlink& l : links) {
    if (shown.size() == maxlinks) break;
    if (l.receiver != l.sender && at.count(l.receiver) != 0 && at.count(l.sender) != 0) shown.push_back(&l);
  }
  std::vector<bool> used(sites.size());
  for (const rankedlink* l : shown) used[at[l->receiver]] = used[at[l->sender]] = true;
  // Rank order makes the first kept link the strongest; with none kept, no edge is drawn to divide
  // by the 1.
  int64_t most = shown.empty() ? 1 : shown.front()->score;

  std::string t = "digraph backbone {\n";
  t += "  graph [charset=\"UTF-8\", fontname=\"Helvetica\", nodesep=0.25, ranksep=0.45];\n";
  t += "  node [shape=box, style=\"rounded,filled\", fillcolor=\"#eef3fa\", color=\"#4a6fa5\", fontname=\"Helvetica\"];\n";
  t += "  edge [color=\"#4a6fa5\", arrowsize=0.7];\n";
  for (size_t i = 0; i < sites.size(); i++) {
    if (!used[i]) continue;
    t += "  s" + std::to_string(i) + " [label=\"";
    dotname(&t, sites[i].name);
    t += "\\n" + scoretext(sites[i].score) + "\"];\n";
  }
  for (const rankedlink* l : shown) {
    char pen[32];
    // Half the top score gives 1 + 5 * 0.5, a width of 3.50.
    std::snprintf(pen, sizeof pen, "%.2f", 1.0 + 5.0 * static_cast<double>(l->score) / static_cast<double>(most));
    t += "  s" + std::to_string(at[l->sender]) + " -> s" + std::to_string(at[l->receiver]) + " [penwidth=" + pen +
         ", tooltip=\"" + scoretext(l->score) + "\"];\n";
  }
  t += "}\n";
  return t;
}

}  // namespace wendrel
