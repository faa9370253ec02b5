// The ranking of the network's sites and links for a month, from the
// month sums the survey keeps (surveyadd.h): for every site named in the
// latest report of each host of the month, servers = the reports that
// list it, score = the sum over them of count / articles, articles = the
// sum of its counts. Ranked by score, then servers, then name byte for
// byte; scores are exact sums (whole billionths), so sites with the same
// contributions tie exactly and the name decides.
#ifndef WENDREL_SURVEYRANK_H
#define WENDREL_SURVEYRANK_H

#include <cstdint>
#include <string>
#include <vector>

#include "surveydb.h"

namespace wendrel {

struct rankedsite {
  int64_t rank = 0;  // 0: not ranked in that month
  std::string name;
  int64_t score = 0;  // billionths (kscoreunit)
  int64_t servers = 0;
  int64_t articles = 0;
};

// A link: `receiver` received articles from `sender` (the name right of
// it in the paths).
struct rankedlink {
  int64_t rank = 0;
  std::string receiver;
  std::string sender;
  int64_t score = 0;
  int64_t servers = 0;
  int64_t articles = 0;
};

struct monthfacts {
  std::string month;
  int64_t reports = 0;  // reports stored for the month, all of them
  int64_t servers = 0;  // hosts that reported (their latest report counts)
  int64_t verified = 0; // of those latest reports, the ones a signature by their host's key vouched for
  int64_t sites = 0;    // sites ranked
  int64_t links = 0;    // links ranked
  int64_t articles = 0; // the articles of the latest reports
};

// The report of a host that a month's ranking uses (its latest).
struct usedreport {
  std::string host;
  int64_t date = 0;
  int64_t articles = 0;
  double meanage = 0;  // days
  std::string verified;  // the fingerprint of the key that verified it, or empty
};

// Every function below that fails returns false with why in *err: the
// database's failure (surveydb.h), or what the survey does not hold.

// The month a verb works on: `asked`, or else the last with a report up
// to the month of now() + kdateahead (surveytime.h); false with "no
// report in the survey" when there is none.
bool monthtouse(survey* s, const std::string& asked, std::string* month, std::string* err);

// What the month holds; facts->servers is 0 for a month without report.
bool monthinfo(survey* s, const std::string& month, monthfacts* facts, std::string* err);

// The month a ranking works on, as monthtouse() finds it, and its facts in
// *f; false with "no report for <month>" when no server reported in it.
bool rankedmonth(survey* s, const std::string& asked, std::string* month, monthfacts* f, std::string* err);

// The first `top` sites or links of the month in rank order (all of them
// when top is 0).
bool ranksites(survey* s, const std::string& month, size_t top, std::vector<rankedsite>* out, std::string* err);
bool ranklinks(survey* s, const std::string& month, size_t top, std::vector<rankedlink>* out, std::string* err);

// The rank, score and servers of each of `names` in each month from
// `first` to `last` ("YYYY-MM", inclusive): out[i][k] for names[i] in the
// k-th month; rank 0 where the site is not ranked.
bool trendof(survey* s, const std::vector<std::string>& names, const std::string& first, const std::string& last,
             std::vector<std::vector<rankedsite>>* out, std::string* err);

// Those of `names` that no month has ranked, in *never, in order: names
// no report holds, or whose every report was replaced by a later one.
bool neverranked(survey* s, const std::vector<std::string>& names, std::vector<std::string>* never, std::string* err);

// The reports the month's ranking uses, by host.
bool reportsused(survey* s, const std::string& month, std::vector<usedreport>* out, std::string* err);

// A score as text: two decimals (rounded half up), or every digit kept.
std::string scoretext(int64_t score);
std::string exactscore(int64_t score);

}  // namespace wendrel

#endif
