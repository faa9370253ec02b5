#include "htmlpage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "chartlabels.h"
#include "escape.h"
#include "graphviz.h"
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

// The key to the feed map's arrows, and the boxes its forms are shown in:
// each box is a container, so that which form it shows follows the box's
// own width, whatever the window, the page's margins or the reader's font.
const char kmapstyle[] = R"(
.mapkey p { margin: 0 0 .3rem; }
.mapkey ul { list-style: none; margin: 0 0 .6rem; padding: 0; display: grid; gap: .15rem; }
.mapkey .line { display: inline-block; width: 2.6rem; margin-right: .5rem; vertical-align: middle; border-top: 2px solid #4a6fa5; }
.mapkey .thick { border-top-width: 6px; }
.mapkey .faint { border-top-color: #c8d3e0; }
.mapkey .local { display: inline-block; width: 2.6rem; height: 1rem; margin-right: .5rem; vertical-align: middle;
  background: #ffd966; border: 2px solid #b8860b; border-radius: .3rem; }
.maps { container-type: inline-size; }
.maps p { margin: 0 0 .4rem; }
.maps .hint { color: var(--muted); position: sticky; left: 0; }
.maps .form { display: none; }
figure.map .maps svg { height: auto; max-height: none; margin: 0 auto; }
figure.map .full svg { width: auto; max-width: none; }
details.fullmap { margin-top: .6rem; }
details.fullmap summary { cursor: pointer; color: var(--bar); }
details.fullmap figure { margin-top: .4rem; }
)";

// The smallest scale a form is shown at: dot's 14-point labels are 18.7
// pixels high at the natural size, and no less than the page's own text
// at three quarters of it.
constexpr double kminmapscale = 0.75;

// The value of the attribute `attr` ("width") at the start of a drawing of
// dot's, in points, as CSS pixels; 0 when it has none.
double svgpixels(const std::string& svg, const char* attr) {
  std::string key = std::string(" ") + attr + "=\"";
  size_t at = svg.find(key);
  size_t end = svg.find('>');
  if (at == std::string::npos || at > end) return 0;
  double pt = std::strtod(svg.c_str() + at + key.size(), nullptr);
  return pt > 0 ? pt * 4 / 3 : 0;
}

// Where the local host's box, the one filled yellow, stands across a
// drawing of dot's: "at its left end", "in its middle", "at its right
// end"; empty when the drawing has none.
std::string localplace(const std::string& svg) {
  size_t box = svg.find("fill=\"#ffd966\"");
  size_t view = svg.find("viewBox=\"");
  if (box == std::string::npos || view == std::string::npos) return "";
  size_t x = svg.find(" x=\"", box);
  if (x == std::string::npos) return "";
  double left = 0, top = 0, width = 0;
  if (std::sscanf(svg.c_str() + view + 9, "%lf %lf %lf", &left, &top, &width) != 3 || width <= 0) return "";
  // dot draws a little inside its box: the translation of its graph.
  double at = (std::strtod(svg.c_str() + x + 4, nullptr) - left) / width;
  return at < 1.0 / 3 ? "at its left end" : at > 2.0 / 3 ? "at its right end" : "in its middle";
}

// The line shown with a map wider than its box, of class `cls`.
void maphint(std::string* t, const char* cls, const std::string& svg, const std::string& host) {
  *t += "<p class=\"hint ";
  *t += cls;
  *t += "\">The map is wider than this box: scroll it sideways.";
  std::string place = localplace(svg);
  if (!place.empty()) {
    *t += " The local host, <span class=\"host\">";
    htmltext(t, host);
    *t += "</span>, is the yellow box " + place + ".";
  }
  *t += "</p>\n";
}

std::string cssnumber(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The forms the page shows, in the order preferred: a form is shown only
// when it fits a box that every form before it is too wide for.
struct shownform {
  size_t map;        // index in pageinput::maps
  double width;      // natural width, CSS pixels
  double narrowest;  // the narrowest box it fits, scaled
};

std::vector<shownform> shownforms(const pageinput& in) {
  std::vector<shownform> v;
  for (size_t i = 0; i < in.maps.size(); i++) {
    double w = svgpixels(in.maps[i].svg, "width");
    if (w <= 0) continue;
    double narrowest = std::round(w * kminmapscale * 100) / 100;
    if (v.empty() || narrowest < v.back().narrowest) v.push_back(shownform{i, w, narrowest});
  }
  return v;
}

// The style that picks one form for each width of the box: the least
// preferred is the default, and each wider box in turn shows the form
// that fits it; the line that says the map is too wide goes once the last
// form fits. The full map's line goes once it fits at its natural size.
std::string formstyle(const pageinput& in, const std::vector<shownform>& forms) {
  std::string css;
  for (size_t k = 0; k < forms.size(); k++)
    css += ".maps .m" + std::to_string(k) + " svg { width: 100%; max-width: " + cssnumber(forms[k].width) +
           "px; min-width: " + cssnumber(forms[k].narrowest) + "px; }\n";
  if (forms.empty()) return css;
  css += ".maps .m" + std::to_string(forms.size() - 1) + " { display: block; }\n";
  for (size_t k = forms.size() - 1; k-- > 0;)
    css += "@container (min-width: " + cssnumber(forms[k].narrowest) + "px) { .maps .form { display: none; } .maps .m" +
           std::to_string(k) + " { display: block; } }\n";
  css += "@container (min-width: " + cssnumber(forms.back().narrowest) + "px) { .maps .fit { display: none; } }\n";
  double full = svgpixels(in.maps[0].svg, "width");
  css += "@container (min-width: " + cssnumber(full) + "px) { .maps .fullfit { display: none; } }\n";
  return css;
}

// What a form draws: "The 10 busiest of 5283 sites".
std::string formsites(const mapform& f, int64_t named) {
  const int64_t shown = std::min(static_cast<int64_t>(f.top), named);
  return shown == 1 && named == 1 ? "The one site"
         : shown == named         ? "All " + std::to_string(named) + " sites"
                                  : "The " + std::to_string(shown) + " busiest of " + std::to_string(named) + " sites";
}

// What the map shows and how to read it: the period, and a key to its
// arrows (the map verb's drawing, feedmap.h).
void mapkey(std::string* t, const graph& g) {
  *t += "<div class=\"mapkey\">\n<p>The busiest sites and the links between them, counted since " +
        utctime(g.starttime) + "; each box gives a site&#39;s share of all articles.</p>\n<ul>\n";
  *t += "<li><span class=\"line\"></span>An arrow runs from the site that sent the articles to the site that "
        "received them.</li>\n";
  *t += "<li><span class=\"line thick\"></span>The wider the arrow, the more articles (its width grows with the "
        "logarithm of the count).</li>\n";
  *t += "<li><span class=\"line faint\"></span>A faint arrow carried at most a hundredth of the articles; it does "
        "not shape the layout.</li>\n";
  *t += "<li><span class=\"local\"></span>The local host.</li>\n</ul>\n</div>\n";
}

// The map in the form that fits its box, and the full map behind a
// summary line; or the page's word that there is none.
void mapsection(std::string* t, const graph& g, const pageinput& in, const std::vector<shownform>& forms,
                int64_t named) {
  if (forms.empty()) {
    figure(t, "", "feed map", in.nomap.empty() ? "dot drew nothing" : in.nomap, "map");
    return;
  }
  mapkey(t, g);
  *t += "<figure class=\"map\">\n<div class=\"maps\">\n";
  // The line belongs to the narrowest form, the only one ever too wide.
  maphint(t, "fit", in.maps[forms.back().map].svg, in.host);
  for (size_t k = 0; k < forms.size(); k++) {
    const pagemap& m = in.maps[forms[k].map];
    *t += "<div class=\"form m" + std::to_string(k) + "\">\n<p>" + formsites(m.form, named) +
          (m.form.topdown ? ", from top to bottom." : ", from left to right.") + "</p>\n";
    *t += m.svg;
    *t += "\n</div>\n";
  }
  *t += "</div>\n</figure>\n";
  const pagemap& full = in.maps[0];
  std::string which = formsites(full.form, named);
  which[0] = static_cast<char>(which[0] - 'A' + 'a');
  *t += "<details class=\"fullmap\">\n<summary>Open the map of " + which + " at full size</summary>\n<figure class=\"map\">\n<div class=\"maps full\">\n";
  maphint(t, "fullfit", full.svg, in.host);
  *t += full.svg;
  *t += "\n</div>\n</figure>\n</details>\n";
}

// The night's style: its changes as the survey's page shows a rank's, and
// kept in sight at the right of their tables' boxes when a narrow window
// makes the tables scroll.
const char knightstyle[] = R"(
#nightsitetable td:last-child, #nightlinktable td:last-child, #nightsitetable th:last-child, #nightlinktable th:last-child {
  position: sticky; right: 0; background: #fff; box-shadow: inset 1px 0 0 var(--line); }
#nightsitetable th:last-child, #nightlinktable th:last-child { background: var(--band); }
td.up { color: #15803d; } td.down { color: #b91c1c; } td.new, td.gone { color: #5b6878; font-style: italic; }
figure svg.nights { max-width: 46rem; max-height: none; margin: 0 auto; }
ol.legend { list-style: none; padding: 0; margin: .6rem 0 0; display: grid; grid-template-columns: repeat(auto-fit, minmax(14rem, 1fr)); gap: .2rem .8rem; }
ol.legend li { display: flex; align-items: center; gap: .4rem; }
ol.legend .swatch { display: inline-block; width: 2rem; border-top: 3px solid; }
ol.legend .number { font-weight: 600; min-width: 1.4rem; }
ol.legend .name { overflow-wrap: break-word; min-width: 0; }
ol.legend .bar { width: 2rem; height: .8rem; background: #dbe4f0; margin: 0; }
)";

std::string signedcount(int64_t d) { return (d > 0 ? "+" : "") + std::to_string(d); }

// "▲12", "▼3", "=", "new" or "gone": last night against the night before.
void nightchange(std::string* t, int64_t count, int64_t before) {
  const char* cls = "num";
  std::string v;
  int64_t d = count - before;
  if (count == 0) {
    cls = "num gone";
    v = "gone";
  } else if (before == 0) {
    cls = "num new";
    v = "new";
  } else if (d > 0) {
    cls = "num up";
    v = "\u25B2" + std::to_string(d);
  } else if (d < 0) {
    cls = "num down";
    v = "\u25BC" + std::to_string(-d);
  } else {
    v = "=";
  }
  *t += "<td class=\"";
  *t += cls;
  *t += "\" data-value=\"" + std::to_string(d) + "\">" + v + "</td>";
}

void nighttable(std::string* t, const char* id, const std::vector<nightrow>& rows, bool links, bool hasbefore,
                const char* none) {
  std::vector<std::pair<std::string, std::string>> cols{{"Rank", "num"}};
  if (links) {
    cols.push_back({"Sent by", "text"});
    cols.push_back({"Received by", "text"});
  } else {
    cols.push_back({"Site", "text"});
  }
  cols.push_back({"Articles", "num"});
  if (hasbefore) {
    cols.push_back({"Night before", "num"});
    cols.push_back({"Change", "num"});
  }
  tablehead(t, id, cols);
  size_t rank = 0;
  for (const nightrow& r : rows) {
    *t += "<tr>";
    if (r.count != 0)
      numcell(t, static_cast<int64_t>(++rank));
    else
      *t += "<td class=\"num\" data-value=\"1000000000\"></td>";
    if (links) namecell(t, r.from);
    namecell(t, r.site);
    numcell(t, r.count);
    if (hasbefore) {
      numcell(t, r.before);
      nightchange(t, r.count, r.before);
    }
    *t += "</tr>\n";
  }
  tableend(t, rows.size(), none);
}

// Last night: its articles, its busiest sites and links against the night
// before, and the chart of the nights kept.
void nightsection(std::string* t, const nightsinput& n) {
  *t += "<section id=\"night\">\n<h2>Last night</h2>\n<dl class=\"summary\">\n";
  *t += "<div><dt>Articles</dt><dd>" + std::to_string(n.articles) + "</dd></div>\n";
  if (n.hasbefore)
    *t += "<div><dt>Against the night before</dt><dd>" + signedcount(n.articles - n.articlesbefore) + "</dd></div>\n";
  *t += "<div><dt>From</dt><dd>" + utctime(n.start) + "</dd></div>\n";
  *t += "<div><dt>To</dt><dd>" + utctime(n.end) + "</dd></div>\n";
  *t += "</dl>\n";
  *t += "<h3>Busiest sites last night</h3>\n";
  nighttable(t, "nightsitetable", n.sites, false, n.hasbefore, "No site had traffic last night.");
  *t += "<h3>Busiest links last night</h3>\n";
  nighttable(t, "nightlinktable", n.links, true, n.hasbefore, "No link had traffic last night.");
  *t += "<h3>The nights kept</h3>\n<p>Articles per night (the bars) and the nightly counts of last night&#39;s " +
        std::to_string(n.lines.size()) + " busiest sites, over the last " + std::to_string(n.ends.size()) +
        (n.ends.size() == 1 ? " night" : " nights") + ".</p>\n";
  std::string chart = nightsvg(n.ends, n.articlesbynight, n.lines);
  // Drawn here from names anyone can choose: checked like dot's maps.
  if (!plainsvg(chart)) chart.clear();
  figure(t, chart, "chart", "it could not be drawn safely");
  *t += "<ol class=\"legend\">\n<li><span class=\"number\"></span><span class=\"bar\"></span>Articles</li>\n";
  for (size_t i = 0; i < n.lines.size(); i++) {
    *t += "<li><span class=\"number\">" + std::to_string(i + 1) +
          "</span><span class=\"swatch\" style=\"border-top-color:";
    *t += linecolour(i);
    *t += "\"></span><span class=\"name\">";
    htmlname(t, n.lines[i].name);
    *t += "</span></li>\n";
  }
  *t += "</ol>\n";
  // The numbers of the chart, for a reader who cannot see it.
  std::vector<std::pair<std::string, std::string>> cols{{"Night to", "text"}, {"Articles", "num"}};
  for (const nightline& l : n.lines) {
    std::string head;
    htmlname(&head, l.name);
    cols.push_back({"<span class=\"name\">" + head + "</span>", "num"});
  }
  tablehead(t, "nighttable", cols);
  for (size_t k = n.ends.size(); k-- > 0;) {
    *t += "<tr><td>" + utctime(n.ends[k]) + "</td>";
    numcell(t, k < n.articlesbynight.size() ? n.articlesbynight[k] : 0);
    for (const nightline& l : n.lines) numcell(t, k < l.count.size() ? l.count[k] : 0);
    *t += "</tr>\n";
  }
  tableend(t, n.ends.size(), "No night.");
  *t += "</section>\n";
}

// The count of the link by which `receiver` received from `sender` in
// `g`; 0 when it has none.
int64_t linkcount(const graph& g, std::string_view receiver, std::string_view sender) {
  const site* s = findsite(g, receiver.data(), receiver.size());
  if (s == nullptr) return 0;
  for (const link* l = s->links; l != nullptr; l = l->next)
    if (std::string_view(l->site->name, l->site->len) == sender) return l->count;
  return 0;
}

int64_t countof(const graph& g, std::string_view name) {
  const site* s = findsite(g, name.data(), name.size());
  return s != nullptr ? s->count : 0;
}

}  // namespace

void nighttables(const graph& last, const graph* before, size_t top, nightsinput* n) {
  n->sites.clear();
  n->links.clear();
  auto name = [](const site* s) { return std::string(s->name, s->len); };
  for (const site* s : topsites(last, top))
    n->sites.push_back(nightrow{name(s), "", s->count, before != nullptr ? countof(*before, name(s)) : 0});
  // A link's record is kept with the site that received (r.from); its
  // target sent.
  for (const linkref& r : toplinks(last, top))
    n->links.push_back(nightrow{name(r.from), name(r.l->site), r.l->count,
                                before != nullptr ? linkcount(*before, name(r.from), name(r.l->site)) : 0});
  if (before == nullptr) return;
  for (const site* s : topsites(*before, top))
    if (countof(last, name(s)) == 0) n->sites.push_back(nightrow{name(s), "", 0, s->count});
  for (const linkref& r : toplinks(*before, top))
    if (linkcount(last, name(r.from), name(r.l->site)) == 0)
      n->links.push_back(nightrow{name(r.from), name(r.l->site), 0, r.l->count});
}

std::vector<mapform> pagemapforms() {
  // Names broken into lines of about 12 bytes make a box no wider than a
  // short name's; 20 such boxes top to bottom fit a wide window, and ten
  // a phone's.
  std::vector<mapform> v;
  mapform full;
  full.top = kpagemapsites;
  v.push_back(full);
  for (size_t top : {kpagemapsites, size_t{14}, size_t{10}, size_t{7}, size_t{5}, size_t{3}}) {
    mapform f;
    f.top = top;
    f.topdown = true;
    f.wrap = 12;
    f.titled = false;
    v.push_back(f);
  }
  return v;
}

void writepage(outbuf* o, const graph& g, const pageinput& in) {
  std::string t;
  const site* host = findsite(g, in.host.data(), in.host.size());
  const int64_t named = g.nsites - g.nunnamed;
  const std::vector<shownform> forms = shownforms(in);
  pagestart(&t, "wendrel-dump", "Netnews traffic of", in.host, in.made,
            std::string(kmapstyle) + formstyle(in, forms) + (in.nights.shown ? knightstyle : ""));

  // The summary, the mean age as the report computes it.
  char age[512];
  double meanage = g.narticles != 0 ? meanagedays(g, in.made) : 0.0;
  std::snprintf(age, sizeof age, "%3.1f days", meanage);
  summarystart(&t);
  summaryitem(&t, "Articles", std::to_string(g.narticles), false);
  summaryitem(&t, "Sites", std::to_string(named), false);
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
  if (in.nights.shown) nightsection(&t, in.nights);

  t += "<section id=\"map\">\n<h2>Feed map</h2>\n";
  mapsection(&t, g, in, forms, named);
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
  std::vector<linkref> busiest = toplinks(g, in.top);
  tablehead(&t, "linktable",
            {{"Rank", "num"}, {"Sent by", "text"}, {"Received by", "text"}, {"Articles", "num"}, {"Share", "num"}});
  size_t rank = 0;
  for (const linkref& r : busiest) {
    t += "<tr>";
    numcell(&t, static_cast<int64_t>(++rank));
    sitecell(&t, r.l->site);
    sitecell(&t, r.from);
    numcell(&t, r.l->count);
    sharecell(&t, g, r.l->count);
    t += "</tr>\n";
  }
  tableend(&t, busiest.size(), "No link.");
  t += "</section>\n";
  pageend(&t);
  put(o, t.data(), t.size());
}

}  // namespace wendrel
