#include "surveypage.h"

#include <cstdio>
#include <unordered_map>
#include <vector>

#include "backbone.h"
#include "graphviz.h"
#include "htmlkit.h"
#include "surveyrank.h"
#include "surveytables.h"
#include "surveytime.h"
#include "trendchart.h"

namespace wendrel {

namespace {

constexpr char kextrastyle[] = R"(
td.up { color: #15803d; } td.down { color: #b91c1c; } td.new { color: #5b6878; font-style: italic; }
figure svg.chart { max-width: 46rem; max-height: none; margin: 0 auto; }
ol.legend { list-style: none; padding: 0; margin: .6rem 0 0; display: grid; grid-template-columns: repeat(auto-fit, minmax(14rem, 1fr)); gap: .2rem .8rem; }
ol.legend li { display: flex; align-items: center; gap: .4rem; }
ol.legend .swatch { display: inline-block; width: 2rem; border-top-width: 3px; }
ol.legend .number { font-weight: 600; min-width: 1.4rem; }
td.verified code { font-size: .8em; word-break: break-all; } td.unverified { color: #b91c1c; }
@media print { figure { break-inside: avoid; } }
)";

void section(std::string* t, const char* id, const char* heading) {
  *t += "<section id=\"";
  *t += id;
  *t += "\">\n<h2>";
  *t += heading;
  *t += "</h2>\n";
}

void textcell(std::string* t, const char* cls, const std::string& value, const std::string& sortvalue) {
  *t += "<td class=\"";
  *t += cls;
  *t += "\" data-value=\"" + sortvalue + "\">";
  *t += value;
  *t += "</td>";
}

// "▲3", "▼1", "=" or "new", against the rank of the month before.
void changecell(std::string* t, int64_t rank, int64_t before) {
  if (before == 0) return textcell(t, "num new", "new", "1000000000");
  int64_t d = before - rank;
  std::string v = std::to_string(d);
  if (d > 0) return textcell(t, "num up", "\u25B2" + std::to_string(d), v);
  if (d < 0) return textcell(t, "num down", "\u25BC" + std::to_string(-d), v);
  textcell(t, "num", "=", v);
}

void scorecell(std::string* t, int64_t score, int64_t most) {
  double v = static_cast<double>(score) / kscoreunit;
  barcell(t, v, most > 0 ? 100.0 * static_cast<double>(score) / static_cast<double>(most) : 0, scoretext(score));
}

}  // namespace

int writesurveypage(survey* s, const surveypageinput& in, outbuf* o) {
  std::string month;
  monthfacts f;
  int status = rankedmonth(s, in.month, &month, &f);
  if (status != kexitok) return status;
  std::vector<rankedsite> sites;
  if ((status = ranksites(s, month, in.top > kbackbonesites ? in.top : kbackbonesites, &sites)) != kexitok)
    return status;
  std::vector<std::string> names;
  for (const rankedsite& r : sites) names.push_back(r.name);
  std::string before = addmonths(month, -1);
  std::vector<std::vector<rankedsite>> prior;
  if ((status = trendof(s, names, before, before, &prior)) != kexitok) return status;

  std::string t;
  pagestart(&t, "wendrel-survey", "Netnews survey of", month, in.made, kextrastyle);
  summarystart(&t);
  summaryitem(&t, "Month", month, false);
  summaryitem(&t, "Reports", std::to_string(f.reports), false);
  summaryitem(&t, "Verified reports", std::to_string(f.verified), false);
  summaryitem(&t, "Servers", std::to_string(f.servers), false);
  summaryitem(&t, "Sites", std::to_string(f.sites), false);
  summaryitem(&t, "Links", std::to_string(f.links), false);
  summaryitem(&t, "Articles reported", std::to_string(f.articles), false);
  summaryitem(&t, "Made", utctime(in.made), false);
  summaryend(&t);

  // The ranking.
  section(&t, "ranking", "Ranking of the sites");
  t += "<p>Score: the sum over the servers' latest reports of the month of the site's count divided by the "
       "report's articles; a site in every article of three servers scores 3.00.</p>\n";
  tablehead(&t, "ranktable",
            {{"Rank", "num"}, {"Site", "text"}, {"Score", "num"}, {"Servers", "num"}, {"Articles", "num"},
             {"Change", "num"}});
  size_t shown = 0;
  int64_t most = sites.empty() ? 0 : sites.front().score;
  for (size_t i = 0; i < sites.size() && i < in.top; i++, shown++) {
    const rankedsite& r = sites[i];
    t += "<tr>";
    numcell(&t, r.rank);
    namecell(&t, r.name);
    scorecell(&t, r.score, most);
    numcell(&t, r.servers);
    numcell(&t, r.articles);
    changecell(&t, r.rank, prior[i][0].rank);
    t += "</tr>\n";
  }
  tableend(&t, shown, "No site.");
  t += "</section>\n";

  // The trend of the top sites, drawn and in numbers.
  size_t nlines = sites.size() < kchartsites ? sites.size() : kchartsites;
  std::vector<std::string> top(names.begin(), names.begin() + static_cast<long>(nlines));
  std::string first = addmonths(month, -(kchartmonths - 1));
  std::vector<std::vector<rankedsite>> trend;
  if ((status = trendof(s, top, first, month, &trend)) != kexitok) return status;
  std::vector<std::string> months;
  for (int k = 0; k < kchartmonths; k++) months.push_back(addmonths(first, k));
  std::vector<trendline> lines;
  for (size_t i = 0; i < nlines; i++) {
    trendline l;
    l.name = top[i];
    for (const rankedsite& r : trend[i]) {
      l.score.push_back(r.score);
      l.ranked.push_back(r.rank != 0);
    }
    lines.push_back(std::move(l));
  }
  section(&t, "trend", "Trend of the top sites");
  t += "<p>The score of the month's top " + std::to_string(nlines) + " sites in each of the last " +
       std::to_string(kchartmonths) + " months.</p>\n";
  std::string chart = trendsvg(months, lines);
  // Drawn here from names anyone can choose: checked like dot's maps.
  if (!plainsvg(chart)) chart.clear();
  figure(&t, chart, "chart", "it could not be drawn safely");
  t += "<ol class=\"legend\">\n";
  for (size_t i = 0; i < nlines; i++) {
    t += "<li><span class=\"number\">" + std::to_string(i + 1) + "</span><span class=\"swatch\" style=\"border-top-style:";
    t += *linedash(i) != '\0' ? "dashed" : "solid";
    t += ";border-top-color:";
    t += linecolour(i);
    t += "\"></span><span class=\"name\">";
    htmltext(&t, top[i]);
    t += "</span></li>\n";
  }
  t += "</ol>\n";
  std::vector<std::pair<std::string, std::string>> cols{{"Site", "text"}};
  for (const std::string& m : months) cols.push_back({m, "num"});
  tablehead(&t, "trendtable", cols);
  for (size_t i = 0; i < nlines; i++) {
    t += "<tr>";
    namecell(&t, top[i]);
    for (const rankedsite& r : trend[i]) {
      if (r.rank != 0)
        textcell(&t, "num", scoretext(r.score), exactscore(r.score));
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
  std::vector<rankedlink> links;
  if ((status = ranklinks(s, month, 0, &links)) != kexitok) return status;
  std::vector<rankedsite> mapped(sites.begin(), sites.begin() + static_cast<long>(std::min(sites.size(), kbackbonesites)));
  std::string svg, why;
  if (!rendersvg(backbonedot(mapped, links, kbackbonelinks), &svg, &why)) svg.clear();
  // At its natural size, in a box that scrolls, as the statistics page's map.
  figure(&t, svg, "map", why, "map");
  t += "</section>\n";

  // The servers whose reports were used.
  section(&t, "servers", "Reporting servers");
  tablehead(&t, "servertable",
            {{"Host", "text"}, {"Report used", "text"}, {"Articles", "num"}, {"Mean age (days)", "num"},
             {"Verified", "text"}});
#define SERVERS(verified)                                                                  \
  "SELECT r.host, r.date, r.articles, r.meanage, " verified " FROM latest AS l JOIN report AS r " \
  "ON r.id = l.report WHERE l.month = ?1 ORDER BY r.host"
  query q(s, s->version >= 2 ? SERVERS("r.verified") : SERVERS("NULL"));
#undef SERVERS
  q.bind(1, month);
  size_t hosts = 0;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    t += "<tr>";
    namecell(&t, q.text(0));
    t += "<td>" + dayof(q.integer(1)) + "</td>";
    numcell(&t, q.integer(2));
    char age[32];
    std::snprintf(age, sizeof age, "%.1f", q.real(3));
    t += "<td class=\"num\">";
    t += age;
    t += "</td>";
    // By whose key: the fingerprint, in full, for a reader to compare.
    if (q.null(4)) {
      t += "<td class=\"unverified\">no</td>";
    } else {
      t += "<td class=\"verified\">yes, key <code>";
      htmltext(&t, q.text(4));
      t += "</code></td>";
    }
    t += "</tr>\n";
    hosts++;
  }
  if (rc != SQLITE_DONE) return sqlfailure(s, rc);
  tableend(&t, hosts, "No server.");
  t += "</section>\n";
  pageend(&t);
  put(o, t.data(), t.size());
  return kexitok;
}

}  // namespace wendrel
