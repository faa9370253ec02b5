// Rendering a DOT graph to SVG with Graphviz's dot, run as a program.
#ifndef WENDREL_GRAPHVIZ_H
#define WENDREL_GRAPHVIZ_H

#include <string>

namespace wendrel {

// Runs `dot -Tsvg` (found on PATH) on `dot` and puts the <svg> element it
// writes (without the XML prolog) in *svg. False, with the reason in
// *err, when dot is not installed, fails, or writes something that is not
// plain SVG (see plainsvg()).
bool rendersvg(const std::string& dot, std::string* svg, std::string* err);

// Whether `svg` is made of nothing but the elements and attributes that
// dot draws with: no script, no foreign element, no event attribute, no
// link but to fragments. The page that embeds a map checks it, so that no
// site name could carry markup into a published page even if dot let one
// through.
bool plainsvg(const std::string& svg);

}  // namespace wendrel

#endif
