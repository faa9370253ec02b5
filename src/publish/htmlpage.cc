/*
 * Composes the whole statistics page in one string and hands it to the output buffer in a single
 * put. writepage opens the page, then adds the summary, the map, the busiest sites, the local
 * host's feeds and the busiest links, and closes it. The tables of sites and feeds are reduced to
 * sitecount rows so that counttable can write both; the links table has two names a row and is
 * written in place. Sites with an empty name are kept out of the counts of sites and links and out
 * of the tables.
 */
#include "htmlpage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "escape.h"
#include "htmlkit.h"
#include "rank.h"
#include "report.h"
#include "sitegraph.h"
#include "version.h"

namespace wendrel {

namespace {

// The percentage serves as sort key, bar length and label: 12.5 gives data-value 12.500, a 12.5%
// bar and the text "12.5%".
void sharecell(std::string* t, const graph& g, int64_t count) {
  double pct = shareof(g, count);
  char label[32];
  std::snprintf(label, sizeof label, "%.1f%%", pct);
  barcell(t, pct, pct, label);
}

// Names are taken by length, so nothing here relies on a closing NUL.
void sitecell(std::string* t, const site* s) { namecell(t, std::string_view(s->name, s->len)); }

// One table row. The site belongs to the graph, which must outlive the row.
struct sitecount {
  const site* s;
  int64_t count;
};

// The sites a site received from, or that received from it, busiest
// first, at most n.
std::vector<sitecount> feedsof(const graph& g, const site* host, bool into, size_t n) {
  // `host` must not be null. A site's own list holds the sites it received from; nothing lists the
  // other direction, so that one scans the links of every named site.
  std::vector<linkref> links;
  if (into) {
    for (const link* l = host->links; l != nullptr; l = l->next)
      if (l->site->len != 0) links.push_back(linkref{host, l});
  } else {
    walksites(g, [&](const site* s) {
      if (s->len == 0) return;
      for (const link* l = s->links; l != nullptr; l = l->next)
        if (l->site == host) links.push_back(linkref{s, l});
    });
  }
  // One end is the same site in all these links, so equal counts are ordered by the name of the
  // other end.
  sortlinks(&links);
  std::vector<sitecount> v;
  // Keeps the end that is not `host`: the sender when `into` is set, otherwise the receiver.
  for (size_t i = 0; i < links.size() && i < n; i++) v.push_back(sitecount{into ? links[i].l->site : links[i].from, links[i].l->count});
  return v;
}

// A table of sites with counts: rank, name, count, share.
void counttable(std::string* t, const graph& g, const char* id, const std::vector<sitecount>& rows, const char* none) {
  tablehead(t, id, {{"Rank", "num"}, {"Site", "text"}, {"Articles", "num"}, {"Share", "num"}});
  // Ranks are row positions, so sites with equal counts still get different numbers.
  size_t rank = 0;
  for (const sitecount& f : rows) {
    *t += "<tr>";
    numcell(t, static_cast<int64_t>(++rank));
    sitecell(t, f.s);
    numcell(t, f.count);
    sharecell(t, g, f.count);
    *t += "</tr>\n";
  }
  tableend(t, rows.size(), none);
}

// The key to the feed map's arrows.
const char kmapstyle[] = R"(
.mapkey p { margin: 0 0 .3rem; }
.mapkey ul { list-style: none; margin: 0 0 .6rem; padding: 0; display: grid; gap: .15rem; }
.mapkey .line { display: inline-block; width: 2.6rem; margin-right: .5rem; vertical-align: middle; border-top: 2px solid #4a6fa5; }
.mapkey .thick { border-top-width: 6px; }
.mapkey .faint { border-top-color: #c8d3e0; }
.mapkey .narrow { display: none; color: var(--muted); }
@media (max-width: 60rem) { .mapkey .narrow { display: block; } }
.mapkey .local { display: inline-block; width: 2.6rem; height: 1rem; margin-right: .5rem; vertical-align: middle;
  background: #ffd966; border: 2px solid #b8860b; border-radius: .3rem; }
)";

// What the map shows and how to read it: the sites drawn, the period, and
// a key to its arrows (the map verb's drawing, feedmap.h).
void mapkey(std::string* t, const graph& g, const pageinput& in, int64_t named) {
  // The map cannot show more sites than there are: with mapsites 20 and 7 named sites, shown is 7.
  const int64_t shown = std::min(static_cast<int64_t>(in.mapsites), named);
  // The single site is tested first, as it would otherwise read "All 1 sites". With mapsites 20, 7
  // named sites give "All 7 sites" and 300 give "The 20 busiest of 300 sites".
  const std::string which = shown == 1 && named == 1 ? "The one site"
                            : shown == named      ? "All " + std::to_string(named) + " sites"
                                                  : "The " + std::to_string(shown) + " busiest of " + std::to_string(named) +
                                               " sites";
  *t += "<div class=\"mapkey\">\n<p>" + which + " and the links between them, counted since " + utctime(g.starttime) +
        "; each box gives a site&#39;s share of all articles.</p>\n<ul>\n";
  *t += "<li><span class=\"line\"></span>An arrow runs from the site that sent the articles to the site that "
        "received them.</li>\n";
  *t += "<li><span class=\"line thick\"></span>The wider the arrow, the more articles (its width grows with the "
        "logarithm of the count).</li>\n";
  *t += "<li><span class=\"line faint\"></span>A faint arrow carried at most a hundredth of the articles; it does "
        "not shape the layout.</li>\n";
  *t += "<li><span class=\"local\"></span>The local host.</li>\n</ul>\n";
  *t += "<p class=\"narrow\">The map is shown at its full size: scroll it sideways.</p>\n</div>\n";
}

}  // namespace

void writepage(outbuf* o, const graph& g, const pageinput& in) {
  std::string t;
  // Null when the host is not in the graph; the feeds section tests for that before it calls
  // feedsof.
  const site* host = findsite(g, in.host.data(), in.host.size());
  pagestart(&t, "wendrel-dump", "Netnews traffic of", in.host, in.made, kmapstyle);

  // The summary, the mean age as the report computes it.
  char age[512];
  // Without articles there is no mean to take, and the page says "0.0 days".
  double meanage = g.narticles != 0 ? meanagedays(g, in.made) : 0.0;
  std::snprintf(age, sizeof age, "%3.1f days", meanage);
  int64_t named = g.nsites - g.nunnamed;
  summarystart(&t);
  summaryitem(&t, "Articles", std::to_string(g.narticles), false);
  summaryitem(&t, "Sites", std::to_string(named), false);
  // Counted by hand so that links with an unnamed end are left out, as they are from the table of
  // busiest links. Each comparison adds 1 or 0.
  int64_t links = 0;
  walksites(g, [&](const site* s) {
    if (s->len != 0)
      for (const link* l = s->links; l != nullptr; l = l->next) links += l->site->len != 0;
  });
  summaryitem(&t, "Links", std::to_string(links), false);
  summaryitem(&t, "Measured since", utctime(g.starttime), false);
  summaryitem(&t, "Mean age of the articles", age, false);
  summaryitem(&t, "Local host", in.host, true);
  summaryend(&t);

  t += "<section id=\"map\">\n<h2>Feed map</h2>\n";
  // The key explains arrows, so it is left out when there is no map; figure then prints the reason
  // from nomap instead.
  if (!in.mapsvg.empty()) mapkey(&t, g, in, named);
  figure(&t, in.mapsvg, "feed map", in.nomap, "map");
  t += "</section>\n";

  t += "<section id=\"sites\">\n<h2>Busiest sites</h2>\n";
  std::vector<sitecount> sites;
  for (const site* s : topsites(g, in.top)) sites.push_back(sitecount{s, s->count});
  counttable(&t, g, "sitetable", sites, "No site.");
  t += "</section>\n";

  t += "<section id=\"feeds\">\n<h2>Feeds of <span class=\"host\">";
  htmltext(&t, in.host);
  t += "</span></h2>\n";
  if (host == nullptr) {
    t += "<p class=\"empty\">The local host does not occur in these counts.</p>\n";
  } else {
    t += "<h3>Received from</h3>\n";
    counttable(&t, g, "fromtable", feedsof(g, host, true, in.top), "It received from no site.");
    t += "<h3>Sent to</h3>\n";
    counttable(&t, g, "totable", feedsof(g, host, false, in.top), "No site received from it.");
  }
  t += "</section>\n";

  t += "<section id=\"links\">\n<h2>Busiest links</h2>\n";
  // These rows point into `g`, as do the site rows above.
  std::vector<linkref> busiest = toplinks(g, in.top);
  tablehead(&t, "linktable",
            {{"Rank", "num"}, {"Sent by", "text"}, {"Received by", "text"}, {"Articles", "num"}, {"Share", "num"}});
  size_t rank = 0;
  for (const linkref& r : busiest) {
    t += "<tr>";
    numcell(&t, static_cast<int64_t>(++rank));
    // In a linkref `from` is the receiver and l->site the sender, so they are written in reverse
    // to match the headers "Sent by" and "Received by".
    sitecell(&t, r.l->site);
    sitecell(&t, r.from);
    numcell(&t, r.l->count);
    sharecell(&t, g, r.l->count);
    t += "</tr>\n";
  }
  tableend(&t, busiest.size(), "No link.");
  t += "</section>\n";
  pageend(&t);
  // Nothing reaches `o` before this point.
  put(o, t.data(), t.size());
}

}  // namespace wendrel
