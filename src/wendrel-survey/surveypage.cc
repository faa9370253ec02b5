/*
 * Builds the survey's HTML page in two steps. gathersurveypage() settles the month, runs the
 * queries and draws the chart and the map into a surveypage; writesurveypage() then formats that
 * alone, without the database. The lists are tied by position: rankbefore[i] and lines[i] belong
 * to sites[i], and a line's score[k] to months[k]. A failed query ends the gathering with the page
 * partly filled, while a drawing that fails leaves its SVG empty and the page goes on.
 */
#include "surveypage.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "backbone.h"
#include "chartlabels.h"
#include "graphviz.h"
#include "htmlkit.h"
#include "surveyrank.h"
#include "surveytime.h"
#include "trendchart.h"

namespace wendrel {

namespace {

// The ranking's change, the point of the page, stays in sight at the right
// of its box when a narrow window makes the table scroll.
constexpr char kextrastyle[] = R"(
#ranktable th:last-child, #ranktable td:last-child { position: sticky; right: 0; background: #fff; box-shadow: inset 1px 0 0 var(--line); }
#ranktable th:last-child { background: var(--band); }
td.up { color: #15803d; } td.down { color: #b91c1c; } td.new { color: #5b6878; font-style: italic; }
figure svg.chart { max-width: 46rem; max-height: none; margin: 0 auto; }
ol.legend { list-style: none; padding: 0; margin: .6rem 0 0; display: grid; grid-template-columns: repeat(auto-fit, minmax(14rem, 1fr)); gap: .2rem .8rem; }
ol.legend li { display: flex; align-items: center; gap: .4rem; }
ol.legend .swatch { display: inline-block; width: 2rem; border-top-width: 3px; }
ol.legend .name { overflow-wrap: break-word; min-width: 0; }
ol.legend .number { font-weight: 600; min-width: 1.4rem; }
td.verified code { font-size: .8em; word-break: break-all; } td.unverified { color: #b91c1c; }
@media print { figure { break-inside: avoid; } }
)";

// Writes id and heading unescaped, so they must be fixed text, and leaves the section open: the
// caller adds the closing tag.
void section(std::string* t, const char* id, const char* heading) {
  *t += "<section id=\"";
  *t += id;
  *t += "\">\n<h2>";
  *t += heading;
  *t += "</h2>\n";
}

// Nothing is escaped here: callers pass numbers and fixed words, while names go through
// namecell(). The sort value is kept apart because the shown text, such as an arrow with a number,
// does not order by itself.
void textcell(std::string* t, const char* cls, const std::string& value, const std::string& sortvalue) {
  *t += "<td class=\"";
  *t += cls;
  *t += "\" data-value=\"" + sortvalue + "\">";
  *t += value;
  *t += "</td>";
}

// "▲3", "▼1", "=" or "new", against the rank of the month before.
void changecell(std::string* t, int64_t rank, int64_t before) {
  // A rank before of 0 means not ranked. The large sort value puts new sites beyond the climbs.
  if (before == 0) return textcell(t, "num new", "new", "1000000000");
  // A smaller rank is better, so the difference is positive for a climb: from 5 to 2 gives 3,
  // shown as an up arrow with 3. From 2 to 5 gives -3, shown without its sign after a down arrow
  // but sorted as -3.
  int64_t d = before - rank;
  std::string v = std::to_string(d);
  if (d > 0) return textcell(t, "num up", "\u25B2" + std::to_string(d), v);
  if (d < 0) return textcell(t, "num down", "\u25BC" + std::to_string(-d), v);
  textcell(t, "num", "=", v);
}

void scorecell(std::string* t, int64_t score, int64_t most) {
  // Scores are whole billionths: 1500000000 becomes 1.5, and against a most of 3000000000 its bar
  // fills 50 percent. A most of 0 gives an empty bar instead of a division by zero.
  double v = static_cast<double>(score) / kscoreunit;
  barcell(t, v, most > 0 ? 100.0 * static_cast<double>(score) / static_cast<double>(most) : 0, scoretext(score));
}

}  // namespace

// Expects a fresh surveypage, since its lists are appended to. rankedmonth() has to come first: it
// turns an empty in.month into the real month that the later queries use.
bool gathersurveypage(survey* s, const surveypageinput& in, surveypage* p, std::string* err) {
  p->top = in.top;
  p->made = in.made;
  if (!rankedmonth(s, in.month, &p->month, &p->facts, err)) return false;
  const std::string& month = p->month;
  // The ranking and the map share this list, so it is fetched for the longer of the two; each
  // takes its own first part later.
  if (!ranksites(s, month, in.top > kbackbonesites ? in.top : kbackbonesites, &p->sites, err)) return false;
  std::vector<std::string> names;
  for (const rankedsite& r : p->sites) names.push_back(r.name);
  // First and last month are the same, so each site's row has one entry, r[0], whose rank is 0
  // when the site was not ranked then.
  std::string before = addmonths(month, -1);
  std::vector<std::vector<rankedsite>> prior;
  if (!trendof(s, names, before, before, &prior, err)) return false;
  for (const std::vector<rankedsite>& r : prior) p->rankbefore.push_back(r[0].rank);

  // The trend of the top sites.
  size_t nlines = std::min(p->sites.size(), kchartsites);
  std::vector<std::string> top(names.begin(), names.begin() + static_cast<long>(nlines));
  // Both ends count: with 12 months ending in 2024-12, going back 11 gives 2024-01.
  std::string first = addmonths(month, -(kchartmonths - 1));
  std::vector<std::vector<rankedsite>> trend;
  if (!trendof(s, top, first, month, &trend, err)) return false;
  for (int k = 0; k < kchartmonths; k++) p->months.push_back(addmonths(first, k));
  for (size_t i = 0; i < nlines; i++) {
    trendline l;
    l.name = top[i];
    for (const rankedsite& r : trend[i]) {
      l.score.push_back(r.score);
      // Kept beside the score so that a month without a ranking can be told from a score of 0.
      l.ranked.push_back(r.rank != 0);
    }
    p->lines.push_back(std::move(l));
  }
  p->chartsvg = trendsvg(p->months, p->lines);
  // Drawn here from names anyone can choose: checked like dot's maps.
  if (!plainsvg(p->chartsvg)) p->chartsvg.clear();

  // The backbone.
  std::vector<rankedlink> links;
  // A top of 0 fetches all links. A short list could be used up by links to sites outside the map,
  // so the limit is left to backbonedot().
  if (!ranklinks(s, month, 0, &links, err)) return false;
  std::vector<rankedsite> mapped(p->sites.begin(),
                                 p->sites.begin() + static_cast<long>(std::min(p->sites.size(), kbackbonesites)));
  // A map that cannot be drawn does not fail the page: nomap keeps the reason, and whatever was
  // left in mapsvg is dropped.
  if (!rendersvg(backbonedot(mapped, links, kbackbonelinks), &p->mapsvg, &p->nomap)) p->mapsvg.clear();
  return reportsused(s, month, &p->servers, err);
}

// The whole page is put together in one string and handed to the outbuf in a single call at the
// end.
void writesurveypage(outbuf* o, const surveypage& p) {
  const monthfacts& f = p.facts;
  std::string t;
  pagestart(&t, "wendrel-survey", "Netnews survey of", p.month, p.made, kextrastyle);
  summarystart(&t);
  summaryitem(&t, "Month", p.month, false);
  summaryitem(&t, "Reports", std::to_string(f.reports), false);
  summaryitem(&t, "Servers", std::to_string(f.servers), false);
  summaryitem(&t, "Verified reports", std::to_string(f.verified), false);
  summaryitem(&t, "Sites", std::to_string(f.sites), false);
  summaryitem(&t, "Links", std::to_string(f.links), false);
  summaryitem(&t, "Articles reported", std::to_string(f.articles), false);
  summaryitem(&t, "Made", utctime(p.made), false);
  summaryend(&t);

  // The ranking.
  section(&t, "ranking", "Ranking of the sites");
  t += "<p>Score: the sum over the servers' latest reports of the month of the site's count divided by the "
       "report's articles; a site in every article of three servers scores 3.00.</p>\n";
  tablehead(&t, "ranktable",
            {{"Rank", "num"}, {"Site", "text"}, {"Score", "num"}, {"Servers", "num"}, {"Articles", "num"},
             {"Change", "num"}});
  size_t shown = 0;
  // The sites are in rank order and score is the first key, so the first one has the highest score
  // and a full bar.
  int64_t most = p.sites.empty() ? 0 : p.sites.front().score;
  // Stops at p.top because sites may hold more rows, fetched for the map. The count of rows shown
  // goes to tableend().
  for (size_t i = 0; i < p.sites.size() && i < p.top; i++, shown++) {
    const rankedsite& r = p.sites[i];
    t += "<tr>";
    numcell(&t, r.rank);
    namecell(&t, r.name);
    scorecell(&t, r.score, most);
    numcell(&t, r.servers);
    numcell(&t, r.articles);
    changecell(&t, r.rank, p.rankbefore[i]);
    t += "</tr>\n";
  }
  tableend(&t, shown, "No site.");
  t += "</section>\n";

  // The trend of the top sites, drawn and in numbers.
  size_t nlines = p.lines.size();
  section(&t, "trend", "Trend of the top sites");
  t += "<p>The score of the month's top " + std::to_string(nlines) + " sites in each of the last " +
       std::to_string(kchartmonths) + " months.</p>\n";
  figure(&t, p.chartsvg, "chart", "it could not be drawn safely");
  t += "<ol class=\"legend\">\n";
  for (size_t i = 0; i < nlines; i++) {
    // The lines are the first sites in rank order, so i + 1 is also the site's rank. Colour and
    // dash are chosen by the same index.
    t += "<li><span class=\"number\">" + std::to_string(i + 1) + "</span><span class=\"swatch\" style=\"border-top-style:";
    t += *linedash(i) != '\0' ? "dashed" : "solid";
    t += ";border-top-color:";
    t += linecolour(i);
    t += "\"></span><span class=\"name\">";
    htmlname(&t, p.lines[i].name);
    t += "</span></li>\n";
  }
  t += "</ol>\n";
  std::vector<std::pair<std::string, std::string>> cols{{"Site", "text"}};
  // One column per month; each row below must have as many scores, which holds because both were
  // built over the same range of months.
  for (const std::string& m : p.months) cols.push_back({m, "num"});
  tablehead(&t, "trendtable", cols);
  for (const trendline& l : p.lines) {
    t += "<tr>";
    namecell(&t, l.name);
    for (size_t k = 0; k < l.score.size(); k++) {
      // The exact score is the sort value because rounding hides differences: 1004000000 and
      // 1001000000 both show as 1.00 but sort as 1.004000000 and 1.001000000. An unranked month
      // shows a dash and sorts as -1, below a score of 0.
      if (l.ranked[k])
        textcell(&t, "num", scoretext(l.score[k]), exactscore(l.score[k]));
      else
        textcell(&t, "num", "\u2013", "-1");
    }
    t += "</tr>\n";
  }
  tableend(&t, nlines, "No site.");
  t += "</section>\n";

  // The backbone.
  section(&t, "backbone", "Backbone");
  t += "<p>The links of highest score between the top " + std::to_string(kbackbonesites) +
       " sites; arrows go the way articles travel, thicker for a higher score.</p>\n";
  // At its natural size, in a box that scrolls, as the statistics page's map.
  figure(&t, p.mapsvg, "map", p.nomap, "map");
  t += "</section>\n";

  // The servers whose reports were used.
  section(&t, "servers", "Reporting servers");
  tablehead(&t, "servertable",
            {{"Host", "text"}, {"Report used", "text"}, {"Articles", "num"}, {"Mean age (days)", "num"},
             {"Verified", "text"}});
  for (const usedreport& r : p.servers) {
    t += "<tr>";
    namecell(&t, r.host);
    t += "<td>" + dayof(r.date) + "</td>";
    numcell(&t, r.articles);
    char age[32];
    std::snprintf(age, sizeof age, "%.1f", r.meanage);
    t += "<td class=\"num\">";
    t += age;
    t += "</td>";
    // By whose key: the fingerprint, in full, for a reader to compare.
    if (r.verified.empty()) {
      // Reports from a file of a schema before 3 end up here too, as their query selects NULL for
      // the fingerprint.
      t += "<td class=\"unverified\">no</td>";
    } else {
      t += "<td class=\"verified\">yes, key <code>";
      htmltext(&t, r.verified);
      t += "</code></td>";
    }
    t += "</tr>\n";
  }
  tableend(&t, p.servers.size(), "No server.");
  t += "</section>\n";
  pageend(&t);
  put(o, t.data(), t.size());
}

}  // namespace wendrel
