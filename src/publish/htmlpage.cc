#include "htmlpage.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "escape.h"
#include "rank.h"
#include "report.h"
#include "sitegraph.h"
#include "version.h"

namespace wendrel {

namespace {

constexpr char kstyle[] = R"(
:root { --ink: #1d2733; --muted: #5b6878; --line: #d5dde7; --bar: #4a6fa5; --band: #f4f7fb; }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Helvetica, Arial, sans-serif; color: var(--ink); }
header, main { max-width: 72rem; margin: 0 auto; padding: 0 1rem; }
header { padding-top: 1.2rem; border-bottom: 1px solid var(--line); }
h1 { font-size: 1.6rem; margin: 0 0 .2rem; }
h2 { font-size: 1.2rem; margin: 1.8rem 0 .6rem; }
h3 { font-size: 1rem; margin: 1rem 0 .4rem; color: var(--muted); }
.made { color: var(--muted); margin: 0 0 .8rem; }
.name, .host { overflow-wrap: anywhere; font-family: ui-monospace, "DejaVu Sans Mono", Menlo, monospace; font-size: .92em; }
dl.summary { display: grid; grid-template-columns: repeat(auto-fit, minmax(11rem, 1fr)); gap: .6rem; margin: 0; }
dl.summary div { background: var(--band); border-radius: .4rem; padding: .6rem .8rem; }
dt { color: var(--muted); font-size: .85rem; }
dd { margin: 0; font-size: 1.15rem; font-weight: 600; }
figure { margin: 0; border: 1px solid var(--line); border-radius: .4rem; padding: .5rem; overflow: auto; }
figure svg { display: block; width: 100%; height: auto; max-height: min(75vh, 44rem); }
.nomap { color: var(--muted); font-style: italic; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; }
th, td { padding: .3rem .5rem; border-bottom: 1px solid var(--line); text-align: left; vertical-align: top; }
th { background: var(--band); font-size: .85rem; white-space: nowrap; cursor: pointer; user-select: none; }
th[aria-sort="ascending"]::after { content: " \25B2"; }
th[aria-sort="descending"]::after { content: " \25BC"; }
td.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.share { white-space: nowrap; }
.bar { display: inline-block; height: .7em; width: 8rem; background: var(--band); vertical-align: middle; margin-right: .4rem; }
.bar span { display: block; height: 100%; background: var(--bar); }
.empty { color: var(--muted); }
@media (max-width: 40rem) {
  body { font-size: 14px; }
  th, td { padding: .25rem .3rem; }
  .bar { width: 3rem; }
}
)";

// Sorts a table by the column whose header is clicked (again: the other
// way); numbers by their data-value or text.
constexpr char kscript[] = R"(
document.querySelectorAll("table.sortable").forEach(function (table) {
  table.querySelectorAll("th").forEach(function (th, col) {
    th.tabIndex = 0;
    function sort() {
      var num = th.dataset.sort === "num", body = table.tBodies[0];
      var down = th.getAttribute("aria-sort") !== (num ? "descending" : "ascending");
      var rows = Array.prototype.slice.call(body.rows);
      function key(r) { var c = r.cells[col]; return num ? parseFloat(c.dataset.value || c.textContent) : c.textContent; }
      rows.sort(function (a, b) {
        var x = key(a), y = key(b), d = num ? x - y : (x < y ? -1 : x > y ? 1 : 0);
        return (num === down) ? -d : d;
      });
      table.querySelectorAll("th").forEach(function (h) { h.removeAttribute("aria-sort"); });
      th.setAttribute("aria-sort", (num === down) ? "descending" : "ascending");
      rows.forEach(function (r) { body.appendChild(r); });
    }
    th.addEventListener("click", sort);
    th.addEventListener("keydown", function (e) { if (e.key === "Enter") sort(); });
  });
});
)";

void text(std::string* t, std::string_view s) { htmlescape(t, s.data(), s.size()); }
void text(std::string* t, const site* s) { htmlescape(t, s->name, s->len); }

std::string utc(uint32_t when) {
  std::time_t t = when;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

void sharecell(std::string* t, const graph& g, int64_t count) {
  double pct = shareof(g, count);
  double width = pct < 0 ? 0 : pct > 100 ? 100 : pct;
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "<td class=\"share\" data-value=\"%.3f\"><span class=\"bar\"><span style=\"width:%.1f%%\"></span>"
                "</span>%.1f%%</td>",
                pct, width, pct);
  *t += buf;
}

void numcell(std::string* t, int64_t v) { *t += "<td class=\"num\">" + std::to_string(v) + "</td>"; }

void namecell(std::string* t, const site* s) {
  *t += "<td class=\"name\">";
  text(t, s);
  *t += "</td>";
}

// A table's opening: its id, and its columns (name, "num" or "text").
void tablehead(std::string* t, const char* id, std::initializer_list<std::pair<const char*, const char*>> cols) {
  *t += "<div class=\"scroll\"><table class=\"sortable\" id=\"";
  *t += id;
  *t += "\"><thead><tr>";
  for (const auto& c : cols) {
    *t += "<th data-sort=\"";
    *t += c.second;
    *t += "\">";
    *t += c.first;
    *t += "</th>";
  }
  *t += "</tr></thead><tbody>\n";
}

void tableend(std::string* t, size_t rows, const char* none) {
  *t += "</tbody></table></div>\n";
  if (rows == 0) {
    *t += "<p class=\"empty\">";
    *t += none;
    *t += "</p>\n";
  }
}

struct sitecount {
  const site* s;
  int64_t count;
};

// The sites a site received from, or that received from it, busiest
// first, at most n.
std::vector<sitecount> feedsof(const graph& g, const site* host, bool into, size_t n) {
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
  sortlinks(&links);
  std::vector<sitecount> v;
  for (size_t i = 0; i < links.size() && i < n; i++) v.push_back(sitecount{into ? links[i].l->site : links[i].from, links[i].l->count});
  return v;
}

// A table of sites with counts: rank, name, count, share.
void counttable(std::string* t, const graph& g, const char* id, const std::vector<sitecount>& rows, const char* none) {
  tablehead(t, id, {{"Rank", "num"}, {"Site", "text"}, {"Articles", "num"}, {"Share", "num"}});
  size_t rank = 0;
  for (const sitecount& f : rows) {
    *t += "<tr>";
    numcell(t, static_cast<int64_t>(++rank));
    namecell(t, f.s);
    numcell(t, f.count);
    sharecell(t, g, f.count);
    *t += "</tr>\n";
  }
  tableend(t, rows.size(), none);
}

}  // namespace

void writepage(outbuf* o, const graph& g, const pageinput& in) {
  std::string t;
  const site* host = findsite(g, in.host.data(), in.host.size());

  t += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  t += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  t += "<meta name=\"generator\" content=\"wendrel-dump ";
  t += kversion;
  t += "\">\n<title>Netnews traffic of ";
  text(&t, in.host);
  t += "</title>\n<style>";
  t += kstyle;
  t += "</style>\n</head>\n<body>\n<header>\n<h1>Netnews traffic of <span class=\"host\">";
  text(&t, in.host);
  t += "</span></h1>\n<p class=\"made\">Made " + utc(in.made) + " by wendrel-dump " + kversion + "</p>\n</header>\n<main>\n";

  // The summary, the mean age as the report computes it.
  char age[512];
  double meanage = g.narticles != 0 ? meanagedays(g, in.made) : 0.0;
  std::snprintf(age, sizeof age, "%3.1f days", meanage);
  int64_t named = g.nsites - g.nunnamed;
  t += "<section id=\"summary\">\n<h2>Summary</h2>\n<dl class=\"summary\">\n";
  auto item = [&](const char* what, const std::string& value, bool escape) {
    t += "<div><dt>";
    t += what;
    t += "</dt><dd>";
    if (escape) {
      t += "<span class=\"host\">";
      text(&t, value);
      t += "</span>";
    } else {
      t += value;
    }
    t += "</dd></div>\n";
  };
  item("Articles", std::to_string(g.narticles), false);
  item("Sites", std::to_string(named), false);
  int64_t links = 0;
  walksites(g, [&](const site* s) {
    if (s->len != 0)
      for (const link* l = s->links; l != nullptr; l = l->next) links += l->site->len != 0;
  });
  item("Links", std::to_string(links), false);
  item("Measured since", utc(g.starttime), false);
  item("Mean age of the articles", age, false);
  item("Local host", in.host, true);
  t += "</dl>\n</section>\n";

  t += "<section id=\"map\">\n<h2>Feed map</h2>\n<figure>\n";
  if (!in.mapsvg.empty()) {
    t += in.mapsvg;
  } else {
    t += "<p class=\"nomap\">No feed map: ";
    text(&t, in.nomap);
    t += ".</p>";
  }
  t += "\n</figure>\n</section>\n";

  t += "<section id=\"sites\">\n<h2>Busiest sites</h2>\n";
  std::vector<sitecount> sites;
  for (const site* s : topsites(g, in.top)) sites.push_back(sitecount{s, s->count});
  counttable(&t, g, "sitetable", sites, "No site.");
  t += "</section>\n";

  t += "<section id=\"feeds\">\n<h2>Feeds of <span class=\"host\">";
  text(&t, in.host);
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
    namecell(&t, r.l->site);
    namecell(&t, r.from);
    numcell(&t, r.l->count);
    sharecell(&t, g, r.l->count);
    t += "</tr>\n";
  }
  tableend(&t, busiest.size(), "No link.");
  t += "</section>\n</main>\n<script>";
  t += kscript;
  t += "</script>\n</body>\n</html>\n";
  put(o, t.data(), t.size());
}

}  // namespace wendrel
