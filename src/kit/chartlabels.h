// What the pages' charts share: their lines' colours, how they write a
// coordinate, their gridlines at a round step with the values beside
// them, the pieces of a line, and the numbers at the ends of their lines,
// moved apart where they would overlap. The survey's trend chart and the statistics page's chart
// of the nights are drawn alike.
#ifndef WENDREL_CHARTLABELS_H
#define WENDREL_CHARTLABELS_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wendrel {

// The colour of the i-th line of a chart, and so of its swatch in the
// page's legend: ten that tell apart on screen, then from the first again.
const char* linecolour(size_t i);

// A coordinate or a length as the charts write it: one decimal ("54.0").
std::string chartnumber(double v);

// Where a chart plots, in SVG units: its left and top edges, its width
// and height, and the value that stands at its top edge (> 0).
struct plotarea {
  double left, top, width, height;
  double most;
};

// The height at which the value `v` stands in `a` (0 at the bottom edge).
double ploty(const plotarea& a, double v);

// Appends the gridlines from 0 up to `a.most`, `step` apart, as the group
// of class "axis", then opens the group of class "labels" with the value
// of each gridline (`decimals` after the point) at the left edge. The
// caller adds the labels of the other axis and closes that group.
void gridlines(std::string* t, const plotarea& a, double step, int decimals);

// The pieces of the i-th line, appended: linestart() opens its group, in
// linecolour(i) and titled with its name (escaped); linepath() draws it
// through the path data `d` ("M0 0" when empty: a line with no point),
// dashed as `dash` says ("6 3") unless that is empty; linedot() marks one
// of its points at (`x`, `y`). The caller closes the group with "</g>".
void linestart(std::string* t, size_t i, std::string_view name);
void linepath(std::string* t, const std::string& d, const char* dash);
void linedot(std::string* t, double x, double y);

// Appends the number `number` of a line that ends at (`x`, `y`), standing
// at the height `at` that spreadlabels() gave it: just right of the end,
// or, where it was moved more than half a unit, further right with a
// leader back to the end.
void endnumber(std::string* t, double x, double y, double at, size_t number);

// A round step (1, 2, 2.5 or 5 times a power of ten) for about four
// gridlines from 0 up to `top` (> 0).
double gridstep(double top);

// Where labels `gap` high stand that want to stand at `want` (their
// middles, in any order): no two closer than `gap`, each as near to where
// it wants as the others let it (a run of labels that crowd together is
// spread evenly about the middle of where they want to be), and all
// between `lo` and `hi` when they fit there. In the order of `want`.
std::vector<double> spreadlabels(const std::vector<double>& want, double gap, double lo, double hi);

}  // namespace wendrel

#endif
