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

#include "outbuf.h"
#include "surveydb.h"

namespace wendrel {

constexpr size_t kpagetop = 100;   // rows of the ranking
constexpr size_t kchartsites = 10; // lines of the trend chart
constexpr int kchartmonths = 12;   // months of the trend chart

struct surveypageinput {
  std::string month;  // empty: the last month with a report
  size_t top = kpagetop;
  int64_t made = 0;   // when the page is made, seconds since 1970 UTC
};

// Writes the page; kexitfailed after "no report for <month>" when the
// month has none. Without dot the page says there is no map.
int writesurveypage(survey* s, const surveypageinput& in, outbuf* o);

}  // namespace wendrel

#endif
