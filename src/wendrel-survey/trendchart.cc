#include "trendchart.h"

#include <cmath>

#include "chartlabels.h"
#include "surveyrank.h"

namespace wendrel {

namespace {

// Drawn on a 480 by 300 grid that the page scales to its width: at 400
// pixels the 13-unit text is still 11 pixels high.
constexpr double kwidth = 480, kheight = 300;
constexpr double kleft = 44, kright = 28, ktop = 14, kbottom = 46;
// Numbers of 12 units (a box some 14 high) stand at least this far apart,
// middle to middle.
constexpr double klabelgap = 15;

const char* const dashes[] = {"", "6 3", "2 3", "8 3 2 3", "", "6 3", "2 3", "8 3 2 3", "", "6 3"};

const char* const monthnames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

const char* linedash(size_t i) { return dashes[i % 10]; }

std::string trendsvg(const std::vector<std::string>& months, const std::vector<trendline>& lines) {
  int64_t most = 0;
  for (const trendline& l : lines)
    for (size_t k = 0; k < l.score.size(); k++)
      if (l.ranked[k] && l.score[k] > most) most = l.score[k];
  double top = most > 0 ? static_cast<double>(most) / kscoreunit : 1.0;
  double step = gridstep(top);
  top = std::ceil(top / step) * step;
  double w = kwidth - kleft - kright, h = kheight - ktop - kbottom;
  const plotarea area{kleft, ktop, w, h, top};
  size_t n = months.size();
  auto x = [&](size_t k) { return kleft + (n > 1 ? w * static_cast<double>(k) / static_cast<double>(n - 1) : w / 2); };
  auto y = [&](double v) { return ploty(area, v); };

  std::string t = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" viewBox=\"0 0 " + chartnumber(kwidth) + " " +
                  chartnumber(kheight) + "\" role=\"img\" font-family=\"sans-serif\" font-size=\"13\">\n";
  t += "<title>Score of the month's top sites, month by month</title>\n";
  // Gridlines and the score axis.
  gridlines(&t, area, step, step < 1 ? 2 : 0);
  // The months: every one named, its year below January and the first.
  size_t every = n > 12 ? (n + 11) / 12 : 1;
  for (size_t k = 0; k < n; k++) {
    int mon = std::stoi(months[k].substr(5, 2));
    if (k % every == 0)
      t += "<text x=\"" + chartnumber(x(k)) + "\" y=\"" + chartnumber(ktop + h + 18) + "\" text-anchor=\"middle\">" +
           monthnames[mon - 1] + "</text>\n";
    if (k == 0 || mon == 1)
      t += "<text x=\"" + chartnumber(x(k)) + "\" y=\"" + chartnumber(ktop + h + 36) + "\" text-anchor=\"middle\">" +
           months[k].substr(0, 4) + "</text>\n";
  }
  t += "</g>\n";
  // The numbers at the lines' ends: those that end in the same month stand
  // one above the other, spread apart where they would overlap.
  std::vector<size_t> lastof(lines.size(), n);
  for (size_t i = 0; i < lines.size(); i++)
    for (size_t k = 0; k < n && k < lines[i].score.size(); k++)
      if (lines[i].ranked[k]) lastof[i] = k;
  auto endy = [&](size_t i) { return y(static_cast<double>(lines[i].score[lastof[i]]) / kscoreunit); };
  std::vector<double> labely(lines.size(), 0);
  for (size_t k = 0; k < n; k++) {
    std::vector<size_t> ending;
    std::vector<double> want;
    for (size_t i = 0; i < lines.size(); i++)
      if (lastof[i] == k) {
        ending.push_back(i);
        want.push_back(endy(i));
      }
    std::vector<double> at = spreadlabels(want, klabelgap, ktop, ktop + h + 4);
    for (size_t j = 0; j < ending.size(); j++) labely[ending[j]] = at[j];
  }

  // A line per site; where it was not ranked, the line breaks.
  for (size_t i = 0; i < lines.size(); i++) {
    const trendline& l = lines[i];
    linestart(&t, i, l.name);
    std::string d;
    bool drawing = false;
    size_t lastk = n;
    for (size_t k = 0; k < n && k < l.score.size(); k++) {
      if (!l.ranked[k]) {
        drawing = false;
        continue;
      }
      d += drawing ? 'L' : 'M';
      d += chartnumber(x(k));
      d += ' ';
      d += chartnumber(y(static_cast<double>(l.score[k]) / kscoreunit));
      drawing = true;
      lastk = k;
    }
    linepath(&t, d, linedash(i));
    // A dot at every month, so that a month standing alone still shows.
    for (size_t k = 0; k < n && k < l.score.size(); k++)
      if (l.ranked[k])
        linedot(&t, x(k), y(static_cast<double>(l.score[k]) / kscoreunit));
    if (lastk < n) {
      // The line's number at its last point; the legend says whose it is.
      endnumber(&t, x(lastk), y(static_cast<double>(l.score[lastk]) / kscoreunit), labely[i], i + 1);
    }
    t += "</g>\n";
  }
  t += "</svg>";
  return t;
}

}  // namespace wendrel
