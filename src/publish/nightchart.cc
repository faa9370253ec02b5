/*
 * Builds the SVG as one string in painting order: the grid and day names, then the bars, then the
 * lines with their dots and end numbers, so that the lines lie over the bars. Bars and lines share
 * one vertical scale, set by the largest value in either. Index k means the same night in all the
 * vectors, and the drawing loops also stop at the end of a vector shorter than `ends`.
 */
#include "nightchart.h"

#include <cmath>

#include "chartlabels.h"
#include "clock.h"

namespace wendrel {

namespace {

// Drawn on a 480 by 300 grid that the page scales to its width, as the
// survey's trend chart is; the left margin holds counts of six digits.
constexpr double kwidth = 480, kheight = 300;
constexpr double kleft = 54, kright = 28, ktop = 14, kbottom = 40;
constexpr double klabelgap = 15;


}  // namespace

std::string nightsvg(const std::vector<uint32_t>& ends, const std::vector<int64_t>& articles,
                     const std::vector<nightline>& lines) {
  const size_t n = ends.size();
  int64_t most = 0;
  for (int64_t a : articles) most = a > most ? a : most;
  for (const nightline& l : lines)
    for (int64_t c : l.count) most = c > most ? c : most;
  // Counts are whole, so the step is rounded up to a whole number, and top is the first multiple
  // of it that reaches the largest value: a step of 20 takes 87 to 100. With nothing to count both
  // are 1, which keeps zero out of the division and the scale.
  double step = most > 0 ? std::ceil(gridstep(static_cast<double>(most))) : 1;
  double top = std::ceil(static_cast<double>(most > 0 ? most : 1) / step) * step;
  double w = kwidth - kleft - kright, h = kheight - ktop - kbottom;
  const plotarea area{kleft, ktop, w, h, top};
  double slot = n > 0 ? w / static_cast<double>(n) : w;
  auto x = [&](size_t k) { return kleft + slot * (static_cast<double>(k) + 0.5); };
  auto y = [&](double v) { return ploty(area, v); };

  std::string t = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart nights\" viewBox=\"0 0 " + chartnumber(kwidth) + " " +
                  chartnumber(kheight) + "\" role=\"img\" font-family=\"sans-serif\" font-size=\"13\">\n";
  t += "<title>Articles per night, and the nightly counts of last night's busiest sites</title>\n";
  gridlines(&t, area, step, 0);
  // The nights by the day they ended: at most seven named, the last always.
  size_t every = n > 7 ? (n + 6) / 7 : 1;
  // Counting back from the last night is what keeps it named: 30 nights give every = 5, and the
  // names fall on k = 4, 9, 14, 19, 24 and 29.
  for (size_t k = 0; k < n; k++)
    if ((n - 1 - k) % every == 0)
      t += "<text x=\"" + chartnumber(x(k)) + "\" y=\"" + chartnumber(ktop + h + 18) + "\" text-anchor=\"middle\">" + utctext(ends[k], "%m-%d") +
           "</text>\n";
  // Closes the group gridlines() leaves open, which the day names share.
  t += "</g>\n";
  // A bar per night: its articles.
  t += "<g class=\"bars\" fill=\"#dbe4f0\" stroke=\"none\">\n";
  for (size_t k = 0; k < n && k < articles.size(); k++) {
    double top_ = y(static_cast<double>(articles[k]));
    t += "<path d=\"M" + chartnumber(x(k) - slot * 0.35) + " " + chartnumber(ktop + h) + "V" + chartnumber(top_) + "H" + chartnumber(x(k) + slot * 0.35) +
         "V" + chartnumber(ktop + h) + "Z\"><title>" + std::to_string(articles[k]) + " articles</title></path>\n";
  }
  t += "</g>\n";
  // The lines' numbers at the last night, spread apart.
  std::vector<double> want;
  // A line without counts still gets an entry, at zero, so that want[i] and at[i] belong to
  // lines[i].
  for (const nightline& l : lines) want.push_back(l.count.empty() ? y(0) : y(static_cast<double>(l.count.back())));
  std::vector<double> at = spreadlabels(want, klabelgap, ktop, ktop + h + 4);
  for (size_t i = 0; i < lines.size(); i++) {
    const nightline& l = lines[i];
    linestart(&t, i, l.name);
    std::string d;
    for (size_t k = 0; k < n && k < l.count.size(); k++) {
      d += k == 0 ? 'M' : 'L';
      d += chartnumber(x(k));
      d += ' ';
      d += chartnumber(y(static_cast<double>(l.count[k])));
    }
    linepath(&t, d, "");
    for (size_t k = 0; k < n && k < l.count.size(); k++) linedot(&t, x(k), y(static_cast<double>(l.count[k])));
    if (n > 0 && !l.count.empty()) endnumber(&t, x(n - 1), want[i], at[i], i + 1);
    t += "</g>\n";
  }
  t += "</svg>";
  return t;
}

}  // namespace wendrel
