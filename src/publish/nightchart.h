// The chart of the kept nights on the statistics page: a bar per night for
// its articles and a line per top site for its count in each night, drawn
// here as plain SVG (the survey's trend chart is drawn alike), each line
// numbered at its end. The legend that ties numbers to names is the
// page's, in HTML.
#ifndef WENDREL_NIGHTCHART_H
#define WENDREL_NIGHTCHART_H

#include <cstdint>
#include <string>
#include <vector>

namespace wendrel {

struct nightline {
  std::string name;
  std::vector<int64_t> count;  // one per night, oldest first
};

// The SVG of the chart: `ends` the times the nights ended, oldest first,
// `articles` their articles, and the lines, the i-th in linecolour(i)
// (chartlabels.h, for the legend). The nights are named by the day (UTC)
// they ended; numbers that would overlap at the lines' ends are moved
// apart, each with a leader to its line.
std::string nightsvg(const std::vector<uint32_t>& ends, const std::vector<int64_t>& articles,
                     const std::vector<nightline>& lines);

}  // namespace wendrel

#endif
