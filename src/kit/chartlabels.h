// What the pages' charts share: the round step of their gridlines, and the
// numbers at the ends of their lines, moved apart where they would
// overlap. The survey's trend chart and the statistics page's chart of the
// nights are drawn alike.
#ifndef WENDREL_CHARTLABELS_H
#define WENDREL_CHARTLABELS_H

#include <vector>

namespace wendrel {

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
