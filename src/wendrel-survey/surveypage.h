// The survey's page: one self-contained HTML file in the style and with
// the safety of the statistics page (htmlkit.h): a summary, the month's
// ranking with each site's change against the month before, a chart of
// the top sites' scores over the last months with the same numbers in a
// table, the backbone map drawn by dot, and the reporting servers. Works
// offline and without scripts; every name is escaped.
#ifndef WENDREL_SURVEYPAGE_H
#define WENDREL_SURVEYPAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "outbuf.h"
#include "surveydb.h"
#include "surveyrank.h"
#include "trendchart.h"

namespace wendrel {

constexpr size_t kpagetop = 100;   // rows of the ranking
constexpr size_t kchartsites = 10; // lines of the trend chart
constexpr int kchartmonths = 12;   // months of the trend chart

struct surveypageinput {
  std::string month;  // empty: the last month with a report
  size_t top = kpagetop;
  int64_t made = 0;   // when the page is made, seconds since 1970 UTC
};

// Everything the page shows, gathered from the survey first, so that
// writing it is a function of this alone.
struct surveypage {
  std::string month;
  monthfacts facts;
  size_t top = kpagetop;
  int64_t made = 0;
  std::vector<rankedsite> sites;    // rank order: the ranking's rows and the map's sites
  std::vector<int64_t> rankbefore;  // each site's rank in the month before; 0: not ranked
  std::vector<std::string> months;  // the chart's, the last one `month`
  std::vector<trendline> lines;     // the chart's: the top sites, in rank order
  std::string chartsvg;             // the chart, checked to be plain SVG; empty when it is not
  std::string mapsvg;               // the backbone map drawn by dot, or empty
  std::string nomap;                // with no map: why, for the page to say
  std::vector<usedreport> servers;  // the reports the ranking uses
};

// Gathers the page of `in.month` (the last with a report when empty):
// its queries, the chart, and the map, which dot draws. False with why in
// *err (surveyrank.h), "no report for <month>" when the month has none.
bool gathersurveypage(survey* s, const surveypageinput& in, surveypage* p, std::string* err);

// Writes the page.
void writesurveypage(outbuf* o, const surveypage& p);

}  // namespace wendrel

#endif
