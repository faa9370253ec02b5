/*
 * Turns numbers into pieces of SVG text, each appended to a string the caller owns, and works out
 * where those pieces go. A caller picks a step with gridstep(), draws the grid, then for each line
 * opens a group, adds path, dots and end number, and closes the group itself. The end numbers need
 * spreadlabels() run over the line ends first, since endnumber() takes the height it chose.
 * Nothing is kept between calls.
 */
#include "chartlabels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "escape.h"

namespace wendrel {

namespace {

const char* const colours[] = {"#1f5fa8", "#c2410c", "#15803d", "#a21caf", "#b91c1c",
                               "#0e7490", "#854d0e", "#4d7c0f", "#6d28d9", "#334155"};

}  // namespace

const char* linecolour(size_t i) { return colours[i % (sizeof colours / sizeof colours[0])]; }

std::string chartnumber(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// SVG heights grow downwards, hence the subtraction: with top 10, height 200 and most 50, the
// value 25 stands at 10 + 200 - 100 = 110.
double ploty(const plotarea& a, double v) { return a.top + a.height - a.height * v / a.most; }

void gridlines(std::string* t, const plotarea& a, double step, int decimals) {
  // Half a step of slack, so that a top reached by adding steps still has
  // its line.
  *t += "<g class=\"axis\" stroke=\"#d5dde7\" fill=\"none\">\n";
  for (double v = 0; v <= a.most + step / 2; v += step)
    *t += "<path d=\"M" + chartnumber(a.left) + " " + chartnumber(ploty(a, v)) + "H" + chartnumber(a.left + a.width) +
          "\"/>\n";
  *t += "</g>\n<g class=\"labels\" fill=\"#5b6878\">\n";
  // Must step exactly as the loop above, or values and lines part company. `step` has to be above
  // 0 for either loop to end.
  for (double v = 0; v <= a.most + step / 2; v += step) {
    char label[32];
    std::snprintf(label, sizeof label, "%.*f", decimals, v);
    *t += "<text x=\"" + chartnumber(a.left - 6) + "\" y=\"" + chartnumber(ploty(a, v) + 4) + "\" text-anchor=\"end\">" +
          label + "</text>\n";
  }
}

// Stroke and fill set on the group are inherited by its pieces, so each piece switches off the one
// it does not want: the path its fill, dots and numbers their stroke.
void linestart(std::string* t, size_t i, std::string_view name) {
  *t += "<g class=\"line\" stroke=\"";
  *t += linecolour(i);
  *t += "\" fill=\"";
  *t += linecolour(i);
  *t += "\">\n<title>";
  htmlescape(t, name.data(), name.size());
  *t += "</title>\n";
}

void linepath(std::string* t, const std::string& d, const char* dash) {
  *t += "<path fill=\"none\" stroke-width=\"2.5\"";
  if (*dash != '\0') *t += std::string(" stroke-dasharray=\"") + dash + "\"";
  *t += " d=\"" + (d.empty() ? std::string("M0 0") : d) + "\"/>\n";
}

void linedot(std::string* t, double x, double y) {
  *t += "<ellipse cx=\"" + chartnumber(x) + "\" cy=\"" + chartnumber(y) + "\" rx=\"2.6\" ry=\"2.6\" stroke=\"none\"/>\n";
}

void endnumber(std::string* t, double x, double y, double at, size_t number) {
  // For a line ending at (100, 50) with `at` 60, the leader runs from (103, 50) to (110, 60) and
  // the number starts at x 112.
  bool moved = std::fabs(at - y) > 0.5;
  if (moved)
    *t += "<path class=\"leader\" fill=\"none\" stroke-width=\"1\" d=\"M" + chartnumber(x + 3) + " " + chartnumber(y) +
          "L" + chartnumber(x + 10) + " " + chartnumber(at) + "\"/>\n";
  *t += "<text class=\"label\" x=\"" + chartnumber(x + (moved ? 12 : 5)) + "\" y=\"" + chartnumber(at + 4) +
        "\" stroke=\"none\" font-size=\"12\">" + std::to_string(number) + "</text>\n";
}

// Rounds a quarter of `top` up to the next round step: for 50, raw is 12.5 and p is 10, so 1 * 10
// is too small and 20 is returned.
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
    // The lowest place for the first label that still keeps the last one at `hi`. When the run is
    // too long to fit, `lo` wins and the run passes `hi`.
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
      // The sum stays free of the clamping in place(). Wants 10 and 12 with gap 10 give 10 + 12 -
      // 10 = 12, so top 6 and labels at 6 and 16. This needs the old a.n, so it comes before the
      // count grows.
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
