// The trend chart of the survey's page: the score of a few sites month by
// month, as a plain inline SVG drawn here (a line per site, numbered at
// its end and titled with its name, axes with month names and scores).
// The legend that ties numbers to names is the page's, in HTML, so that it
// reads at any width and in print; lines also differ by dash for print
// in black and white.
#ifndef WENDREL_TRENDCHART_H
#define WENDREL_TRENDCHART_H

#include <cstdint>
#include <string>
#include <vector>

namespace wendrel {

struct trendline {
  std::string name;
  // One point per month; a month where the site was not ranked is a gap.
  std::vector<int64_t> score;  // billionths
  std::vector<bool> ranked;
};

// The dash of the i-th line, for the legend; its colour is linecolour(i)
// (chartlabels.h).
const char* linedash(size_t i);

// The SVG of the chart for `months` ("YYYY-MM" each) and the lines. The
// lines' numbers stand at their ends; numbers that would overlap are
// moved apart, each with a leader line to the end of its line.
std::string trendsvg(const std::vector<std::string>& months, const std::vector<trendline>& lines);

}  // namespace wendrel

#endif
