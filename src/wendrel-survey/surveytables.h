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

// Text: "<month>: the latest reports of <n> servers, <a> articles" (what
// the ranking uses), then rank, score (two decimals), servers, articles
// and the site (for links: "from", the receiver, and "to", the sender).
// TSV: the same columns under a header row, the score with all its nine
// decimals. False with why in *err (surveyrank.h), "no report for
// <month>" when the month has none; nothing is written then.
bool writerank(survey* s, const rankoptions& r, outbuf* o, std::string* err);

// The trend's default number of months.
constexpr int ktrendmonths = 12;

// For each site, for each of the `months` months up to the last month
// with a report: month, rank, score and servers ("-" for the rank, 0 for
// the rest, where it was not ranked); TSV leaves the rank empty there.
// False with why in *err, "PATH: SITE was never ranked" for the first of
// `sites` that no month ranked (a name mistyped, most likely); nothing is
// written then.
bool writetrend(survey* s, const std::vector<std::string>& sites, int months, bool tsv, outbuf* o, std::string* err);

}  // namespace wendrel

#endif
