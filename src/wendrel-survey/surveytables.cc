/*
 * Turns the survey's rankings and trends into rows of text cells and prints them as one table,
 * either aligned text or TSV. Both writers take the same path: settle the month, query the survey,
 * format each result into strings, then hand heads, rows and column alignment to a table writer.
 * Each query that can fail comes before the first byte goes to the outbuf, so after a false return
 * there is only *err to show.
 */
#include "surveytables.h"

#include "rowtable.h"
#include "surveyrank.h"
#include "surveytime.h"

namespace wendrel {

bool writerank(survey* s, const rankoptions& r, outbuf* o, std::string* err) {
  std::string month;
  monthfacts f;
  if (!rankedmonth(s, r.month, &month, &f, err)) return false;
  std::vector<std::string> heads{"rank", "score", "servers", "articles"};
  std::vector<std::vector<std::string>> rows;
  size_t names;
  if (r.links) {
    heads.insert(heads.end(), {"from", "to"});
    names = 2;
    std::vector<rankedlink> links;
    if (!ranklinks(s, month, r.top, &links, err)) return false;
    for (const rankedlink& l : links)
      rows.push_back({std::to_string(l.rank), r.tsv ? exactscore(l.score) : scoretext(l.score), std::to_string(l.servers),
                      std::to_string(l.articles), l.receiver, l.sender});
  } else {
    heads.push_back("site");
    names = 1;
    std::vector<rankedsite> sites;
    if (!ranksites(s, month, r.top, &sites, err)) return false;
    for (const rankedsite& e : sites)
      rows.push_back({std::to_string(e.rank), r.tsv ? exactscore(e.score) : scoretext(e.score), std::to_string(e.servers),
                      std::to_string(e.articles), e.name});
  }
  // The last `names` columns are names; the others numbers.
  rowtable t{heads, std::vector<bool>(heads.size() - names, true), std::move(rows)};
  // The entries resize() adds are false, which marks the name columns as text: for links, four
  // true entries grow to six, the last two false.
  t.numeric.resize(heads.size());
  if (r.tsv) {
    writetsvtable(o, t);
    return true;
  }
  std::string head = month + ": the latest reports of " + std::to_string(f.servers) + " servers, " +
                     std::to_string(f.articles) + " articles, " + std::to_string(f.verified) + " verified\n";
  put(o, head.data(), head.size());
  writetexttable(o, t);
  return true;
}

bool writetrend(survey* s, const std::vector<std::string>& sites, int months, bool tsv, outbuf* o, std::string* err) {
  std::string last;
  if (!monthtouse(s, "", &last, err)) return false;
  std::vector<std::string> never;
  if (!neverranked(s, sites, &never, err)) return false;
  if (!never.empty()) {
    *err = s->path + ": " + never[0] + " was never ranked";
    return false;
  }
  // Both end months count, so 12 months ending in 2024-03 begin 11 earlier, in 2023-04.
  std::string first = addmonths(last, -(months - 1));
  std::vector<std::vector<rankedsite>> trend;
  if (!trendof(s, sites, first, last, &trend, err)) return false;
  std::vector<std::string> heads{"month", "rank", "score", "servers", "site"};
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 0; i < sites.size(); i++)
    for (size_t k = 0; k < trend[i].size(); k++) {
      const rankedsite& r = trend[i][k];
      // A row's month comes from its index k, counted from `first`. Rank 0 means not ranked that
      // month and is never printed as a number, which would read as a place above 1.
      rows.push_back({addmonths(first, static_cast<int>(k)), r.rank != 0 ? std::to_string(r.rank) : (tsv ? "" : "-"),
                      tsv ? exactscore(r.score) : scoretext(r.score), std::to_string(r.servers), sites[i]});
    }
  // The month is no number to align, but a table for programs writes it
  // as it stands, as the counts are.
  rowtable t{heads, {true, true, true, true, false}, std::move(rows)};
  if (tsv) {
    writetsvtable(o, t);
    return true;
  }
  t.numeric[0] = false;
  writetexttable(o, t);
  return true;
}

}  // namespace wendrel
