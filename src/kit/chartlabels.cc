#include "chartlabels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

namespace wendrel {

double gridstep(double top) {
  double raw = top / 4;
  double p = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (m * p >= raw) return m * p;
  return 10 * p;
}

std::vector<double> spreadlabels(const std::vector<double>& want, double gap, double lo, double hi) {
  std::vector<size_t> order(want.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return want[a] < want[b]; });
  // Runs of labels that touch, top to bottom: each stands at the mean of
  // where its labels want their run's first label to be, which minimises
  // the squares of their moves; a run that comes to touch the one above
  // joins it.
  struct run {
    size_t n;
    double sum;  // of want - offset in the run * gap
    double top;
  };
  auto place = [&](run* r) {
    r->top = r->sum / static_cast<double>(r->n);
    double last = hi - static_cast<double>(r->n - 1) * gap;
    r->top = std::max(std::min(r->top, last), lo);
  };
  std::vector<run> runs;
  for (size_t i : order) {
    runs.push_back(run{1, want[i], 0});
    place(&runs.back());
    while (runs.size() > 1) {
      run& a = runs[runs.size() - 2];
      const run& b = runs.back();
      if (a.top + static_cast<double>(a.n) * gap <= b.top) break;
      a.sum += b.sum - static_cast<double>(a.n) * gap * static_cast<double>(b.n);
      a.n += b.n;
      runs.pop_back();
      place(&runs.back());
    }
  }
  std::vector<double> at(want.size());
  size_t k = 0;
  for (const run& r : runs)
    for (size_t j = 0; j < r.n; j++) at[order[k++]] = r.top + static_cast<double>(j) * gap;
  return at;
}

}  // namespace wendrel
