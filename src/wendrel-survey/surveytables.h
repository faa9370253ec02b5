// The ranking and the trends of the survey as tables: aligned text for a
// terminal, or TSV (a header row, names escaped as the companion's
// tables escape them) for spreadsheets and scripts.
#ifndef WENDREL_SURVEYTABLES_H
#define WENDREL_SURVEYTABLES_H

#include <cstddef>
#include <string>
#include <vector>

#include "outbuf.h"
#include "surveydb.h"
#include "surveyrank.h"

namespace wendrel {

// The ranking's default length.
constexpr size_t kranktop = 100;

struct rankoptions {
  std::string month;  // empty: the last month with a report
  size_t top = kranktop;
  bool links = false;
  bool tsv = false;
};

// Text: "<month>: <n> reports from <m> servers", then rank, score (two
// decimals), servers, articles and the site (for links: "from", the
// receiver, and "to", the sender). TSV: the same columns under a header
// row, the score with all its nine decimals. kexitfailed after "no report
// for <month>" when the month has none.
int writerank(survey* s, const rankoptions& r, outbuf* o);

// The trend's default number of months.
constexpr int ktrendmonths = 12;

// For each site, for each of the `months` months up to the last month
// with a report: month, rank, score and servers ("-" for the rank, 0 for
// the rest, where it was not ranked); TSV leaves the rank empty there.
int writetrend(survey* s, const std::vector<std::string>& sites, int months, bool tsv, outbuf* o);

// The month a verb works on: `asked`, or the last with a report. False
// after saying why ("no report in the survey") or with the exit status in
// *status.
bool monthtouse(survey* s, const std::string& asked, std::string* month, int* status);

// The month a ranking works on, as monthtouse() finds it, and its facts in
// *f. Returns kexitok; kexitfailed after "no report for <month>" when no
// server reported in it; or the status of a failure already said.
int rankedmonth(survey* s, const std::string& asked, std::string* month, monthfacts* f);

}  // namespace wendrel

#endif
