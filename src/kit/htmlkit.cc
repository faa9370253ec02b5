/*
 * Builds an HTML page as one growing string, with its style and sort script inline so that the
 * page needs no other file for them. The calls nest like the elements they write: pagestart()
 * leaves the main element open, the summary, figures and tables go in between, and pageend()
 * closes it. Some arguments are escaped here and others are appended as they come, so a caller
 * must know which is which before passing text from outside. The class names and data attributes
 * written by the cell functions are the ones the style and the script look for.
 */
#include "htmlkit.h"

#include <cstdio>

#include "clock.h"
#include "escape.h"
#include "version.h"

namespace wendrel {

// A figure.map holds a map of many sites: scaled into the column its labels
// would be too small to read, so it is drawn at its natural size, where
// dot's 14-point labels are the size of the page's text, and the figure
// scrolls instead of the page. A name in a table cell wraps only between
// its dot-separated parts (htmlname()), so a narrow column breaks
// "news.sei.cmu.edu" into its parts and never into single letters; a
// part too long for the window widens its table, which scrolls in its box.
const char kpagestyle[] = R"(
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
td.name { overflow-wrap: normal; }
td.name span { white-space: nowrap; }
dl.summary { display: grid; grid-template-columns: repeat(auto-fit, minmax(11rem, 1fr)); gap: .6rem; margin: 0; }
dl.summary div { background: var(--band); border-radius: .4rem; padding: .6rem .8rem; }
dt { color: var(--muted); font-size: .85rem; }
dd { margin: 0; font-size: 1.15rem; font-weight: 600; }
figure { margin: 0; border: 1px solid var(--line); border-radius: .4rem; padding: .5rem; overflow: auto; }
figure svg { display: block; width: 100%; height: auto; max-height: min(75vh, 44rem); }
figure.map svg { width: auto; height: auto; max-width: none; max-height: none; margin: 0 auto; }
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
const char ksortscript[] = R"(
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

// The length goes along, so a NUL byte within `s` does not end the text but is shown as \x00.
void htmltext(std::string* t, std::string_view s) { htmlescape(t, s.data(), s.size()); }

// Each part keeps the dot that follows it, and a break is allowed between parts: "a.b.c" becomes
// "a.", "b." and "c". An empty name writes nothing.
void htmlname(std::string* t, std::string_view name) {
  for (size_t at = 0; at < name.size();) {
    size_t dot = name.find('.', at);
    // Going one past the dot moves `at` forward even for "..", and a dot at the very end leaves no
    // empty part behind it.
    size_t end = dot == std::string_view::npos ? name.size() : dot + 1;
    if (at != 0) *t += "<wbr>";
    *t += "<span>";
    htmlescape(t, name.data() + at, end - at);
    *t += "</span>";
    at = end;
  }
}

std::string utctime(int64_t when) { return utctext(when, "%Y-%m-%d %H:%M:%S UTC"); }

// `subject` is escaped in both places it appears; `program`, `heading` and `extrastyle` go in as
// they are and must be fit for HTML or CSS already.
void pagestart(std::string* t, const char* program, const char* heading, std::string_view subject, int64_t made,
               std::string_view extrastyle) {
  *t += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  *t += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  *t += "<meta name=\"generator\" content=\"";
  *t += program;
  *t += " ";
  *t += kversion;
  *t += "\">\n<title>";
  *t += heading;
  *t += " ";
  htmltext(t, subject);
  *t += "</title>\n<style>";
  *t += kpagestyle;
  // Placed after the common style, so that a page's own rule wins over an equally specific one
  // above.
  t->append(extrastyle);
  *t += "</style>\n</head>\n<body>\n<header>\n<h1>";
  *t += heading;
  *t += " <span class=\"host\">";
  htmltext(t, subject);
  *t += "</span></h1>\n<p class=\"made\">Made " + utctime(made) + " by " + program + " " + kversion +
        "</p>\n</header>\n<main>\n";
}

// The script looks up the tables as soon as it is read, so it has to follow them; a table written
// after this call would not sort.
void pageend(std::string* t) {
  *t += "</main>\n<script>";
  *t += ksortscript;
  *t += "</script>\n</body>\n</html>\n";
}

// Opens a section and a list that summaryend() closes; only summaryitem() calls belong between the
// two.
void summarystart(std::string* t) { *t += "<section id=\"summary\">\n<h2>Summary</h2>\n<dl class=\"summary\">\n"; }

void summaryitem(std::string* t, const char* what, const std::string& value, bool host) {
  *t += "<div><dt>";
  *t += what;
  *t += "</dt><dd>";
  // A host value is escaped and set in the monospaced style that may wrap anywhere. Any other
  // value is appended unescaped, so it may carry markup, and text from outside must be escaped by
  // the caller.
  if (host) {
    *t += "<span class=\"host\">";
    htmltext(t, value);
    *t += "</span>";
  } else {
    *t += value;
  }
  *t += "</dd></div>\n";
}

void summaryend(std::string* t) { *t += "</dl>\n</section>\n"; }

// `svg` is embedded unescaped, so it must have been checked before, as rendersvg() does with
// plainsvg(). When it is empty, `what` and `why` make up a sentence in its place; the full stop is
// added here, so `why` comes without one.
void figure(std::string* t, const std::string& svg, const char* what, std::string_view why, const char* cls) {
  *t += "<figure";
  // A null `cls` leaves the attribute out, and the drawing is scaled to the column; "map" selects
  // the natural size and scrolling instead.
  if (cls != nullptr) {
    *t += " class=\"";
    *t += cls;
    *t += "\"";
  }
  *t += ">\n";
  if (!svg.empty()) {
    *t += svg;
  } else {
    *t += "<p class=\"nomap\">No ";
    *t += what;
    *t += ": ";
    htmltext(t, why);
    *t += ".</p>";
  }
  *t += "\n</figure>\n";
}

// Leaves the table body open for the caller's rows, which tableend() closes. The script finds a
// cell by the position of its header, so each row needs its cells in the order of `cols`.
void tablehead(std::string* t, const char* id, const std::vector<std::pair<std::string, std::string>>& cols) {
  *t += "<div class=\"scroll\"><table class=\"sortable\" id=\"";
  *t += id;
  *t += "\"><thead><tr>";
  // The second string of a pair is the sort kind: "num" compares as numbers, anything else as
  // text. Both strings are appended unescaped.
  for (const auto& c : cols) {
    *t += "<th data-sort=\"";
    *t += c.second;
    *t += "\">";
    *t += c.first;
    *t += "</th>";
  }
  *t += "</tr></thead><tbody>\n";
}

// `rows` is the number of rows the caller wrote. It only decides whether `none` follows the table;
// an empty table still shows its headers.
void tableend(std::string* t, size_t rows, const char* none) {
  *t += "</tbody></table></div>\n";
  if (rows == 0) {
    *t += "<p class=\"empty\">";
    *t += none;
    *t += "</p>\n";
  }
}

// Written without thousands separators because the script reads the text with parseFloat(), which
// would take "1,234" as 1.
void numcell(std::string* t, int64_t v) { *t += "<td class=\"num\">" + std::to_string(v) + "</td>"; }

// The script compares the cell's text content, where the parts join up again, so the name sorts as
// a whole.
void namecell(std::string* t, std::string_view name) {
  *t += "<td class=\"name\">";
  htmlname(t, name);
  *t += "</td>";
}

// `value` is the sort key, which the script prefers to the visible text, so `label` can be worded
// freely; it is appended unescaped.
void barcell(std::string* t, double value, double widthpct, const std::string& label) {
  // Only the bar is held to its box: a `widthpct` of 130 draws 100.0 and one of -5 draws 0.0,
  // while the sort key keeps the value given.
  double width = widthpct < 0 ? 0 : widthpct > 100 ? 100 : widthpct;
  char buf[160];
  // The fixed text and the width take about 90 of the 160 bytes. snprintf() cuts what does not
  // fit, which would leave the tags unclosed, so enlarge `buf` along with this text.
  std::snprintf(buf, sizeof buf,
                "<td class=\"share\" data-value=\"%.3f\"><span class=\"bar\"><span style=\"width:%.1f%%\"></span></span>",
                value, width);
  *t += buf;
  *t += label;
  *t += "</td>";
}

}  // namespace wendrel
