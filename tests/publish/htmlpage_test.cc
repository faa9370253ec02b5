// The statistics page: its structure on a small graph against a golden
// file (fixed clock, a stand-in for the map), the SVG check, and the page
// in a real browser.
#include "htmlpage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dumpread.h"
#include "graphviz.h"
#include "sitegraph.h"
#include "testutil.h"

namespace wendrel {
namespace {

using namespace std::string_literals;

// A dump in which every hostile name is busy, each received from the
// next, the local host `host` from the first, and the last from the host.
std::string hostiledump(int64_t base, const std::string& host) {
  std::string d = "!!KORB 3.1.1 1000 1100 " + std::to_string(khostilenames.size() + 1) + " " + std::to_string(base) +
                  " 1050\n" + host + " " + std::to_string(base) + "\n";
  for (size_t i = 0; i < khostilenames.size(); i++) d += khostilenames[i] + " " + std::to_string(base - 1 - i) + "\n";
  d += "!!NLREC\n:0!1," + std::to_string(base - 1);
  for (size_t i = 1; i < khostilenames.size(); i++)
    d += ":" + std::to_string(i) + "!" + std::to_string(i + 1) + "," + std::to_string(base - 1 - i);
  d += ":" + std::to_string(khostilenames.size()) + "!0,3";
  d += "\n!!NLEND " + std::to_string(khostilenames.size() + 1) + "\n";
  return d;
}

class Page : public graphtest {
 protected:
  Page() : graphtest(1000) {}

  std::string page(const pageinput& in) {
    std::string s;
    outbuf o;
    openoutbuf(&o, -1, &s);
    writepage(&o, *g, in);
    closeoutbuf(&o);
    return s;
  }
};

TEST_F(Page, StructureOfASmallGraph) {
  instream in;
  std::string d = hostiledump(20, "local");
  openmemstream(&in, d.data(), d.size());
  std::string err;
  ASSERT_TRUE(readdump(&in, g, &err)) << err;
  closeinstream(&in);
  pageinput p;
  p.host = "local";
  p.top = 5;
  // The full form and a narrower one; a third as wide as the second would
  // never be shown, and is not.
  std::vector<mapform> forms = pagemapforms();
  p.maps = {{forms[0], "<svg width=\"600pt\" height=\"90pt\" viewBox=\"0.00 0.00 600.00 90.00\"><g class=\"node\">"
                       "<title>s0</title><path fill=\"#ffd966\" d=\"M0,0\"/><text x=\"550\">local</text></g></svg>"},
            {forms[1], "<svg width=\"150pt\" height=\"300pt\" viewBox=\"0.00 0.00 150.00 300.00\"><g class=\"node\">"
                       "<title>s0</title><path fill=\"#ffd966\" d=\"M0,0\"/><text x=\"20\">local</text></g></svg>"},
            {forms[2], "<svg width=\"150pt\" height=\"200pt\" viewBox=\"0.00 0.00 150.00 200.00\"></svg>"}};
  p.made = 1000 + 2 * 86400;
  std::string got = page(p);
  std::string golden = readfile(sourcepath("tests/golden/page.html"));
  EXPECT_EQ(got, golden);
  if (got != golden) writefile(std::string(WENDREL_ARTIFACTS) + "/page.html", got);
  // Without a map the page says why, and nothing else changes.
  p.maps.clear();
  p.nomap = "Graphviz's dot is not installed here";
  std::string nomap = page(p);
  EXPECT_NE(nomap.find("<p class=\"nomap\">No feed map: Graphviz&#39;s dot is not installed here.</p>"),
            std::string::npos);
  EXPECT_EQ(nomap.find("<svg"), std::string::npos);
}

TEST(PlainSvg, OnlyWhatDotDrawsWith) {
  struct {
    std::string svg;
    bool plain;
  } cases[] = {
      {"<svg width=\"8pt\"><!-- s0 --><g id=\"node1\" class=\"node\"><title>s0</title><polygon fill=\"none\"/>"
       "<text x=\"1\">a &lt;b&gt;</text></g><g><a xlink:title=\"6\"><path d=\"M1\"/></a></g></svg>",
       true},
      {"<svg><script>alert(1)</script></svg>", false},
      {"<svg onload=\"alert(1)\"></svg>", false},
      {"<svg><g\tonclick=\"x\"></g></svg>", false},
      {"<svg><foreignObject><div></div></foreignObject></svg>", false},
      {"<svg><a xlink:href=\"javascript:alert(1)\"><text>x</text></a></svg>", false},
      {"<svg><a href=\"https://example.org/\"></a></svg>", false},
      {"<svg><a xlink:href=\"#s0\"></a></svg>", true},
      {"<svg><text style=\"x\">a</text></svg>", false},
      {"<svg><!-- cut", false},
  };
  for (const auto& c : cases) EXPECT_EQ(plainsvg(c.svg), c.plain) << c.svg;
}

TEST(PageInBrowser, RealHeadersAndHostileNames) {
  std::string browser = chromium();
  if (browser.empty()) GTEST_SKIP() << "no Chromium on PATH: the page was not checked in a browser";
  scratchdir scratch;
  const std::string& dir = scratch.path;
  std::string paths = realpathsfile().empty() ? readfile(sourcepath("examples/paths.txt")) : readfile(realpathsfile());
  std::string host = realpathsfile().empty() ? "news.local.example.net" : "cantaloupe.srv.cs.cmu.edu";
  ASSERT_EQ(runwendrelbin({"-host", host}, paths, dir).status, 0);
  writefile(dir + "/hostile.dump", hostiledump(40000, host));
  runresult r = runbin(WENDREL_DUMP_BIN, {"html", "-host", host, "wendrel.dump", "hostile.dump"}, "", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  writefile(dir + "/stats.html", r.out);
  bool hasdot = std::system("dot -V 2>/dev/null") == 0;

  std::string url = "file://" + dir + "/stats.html";
  ASSERT_EQ(runchromium(browser, dir, "--dump-dom '" + url + "'", "dom.html"), "");
  std::string dom = readfile(dir + "/dom.html");
  ASSERT_NE(dom.find("<h1>Netnews traffic of"), std::string::npos) << dom.substr(0, 500);

  // Fifty rows in each table that has as many entries; the local host's
  // feeds as the counts have them.
  EXPECT_EQ(tablerows(dom, "sitetable"), 50);
  EXPECT_EQ(tablerows(dom, "linktable"), 50);
  EXPECT_GT(tablerows(dom, "fromtable"), 0);
  EXPECT_GT(tablerows(dom, "totable"), 0);
  // The map, or the page's word that there is none.
  if (hasdot) {
    // Every form of the map whole, at least two of them and the full one.
    EXPECT_GE(occurrences(dom, "<svg"), 3);
    EXPECT_EQ(occurrences(dom, "</svg>"), occurrences(dom, "<svg"));
    EXPECT_GT(occurrences(dom, "class=\"node\""), 10);
  } else {
    EXPECT_NE(dom.find("No feed map"), std::string::npos);
  }
  // No hostile name made an element or an attribute: in the DOM as the
  // browser built it, each is text.
  expecthostiletext(dom);

  // Clicking a header sorts its table, and a narrow window does not have
  // to scroll sideways: a copy of the page clicks "Site" (text, ascending)
  // and then "Articles" twice (numbers, descending then ascending) in the
  // links table, and notes what it saw on the body for the DOM dump.
  std::string probe = withprobe(
      r.out,
      " var t = document.getElementById('sitetable'); t.tHead.rows[0].cells[1].click();"
      " var names = [].map.call(t.tBodies[0].rows, function (r) { return r.cells[1].textContent; });"
      " var sorted = names.slice().sort(); document.body.dataset.bynamesorted = String(names.join() === sorted.join());"
      " var l = document.getElementById('linktable'), h = l.tHead.rows[0].cells[3]; h.click(); h.click();"
      " var n = [].map.call(l.tBodies[0].rows, function (r) { return +r.cells[3].textContent; });"
      " var up = n.every(function (v, i) { return i === 0 || n[i - 1] <= v; });"
      " document.body.dataset.countsascending = String(up);"
      " document.body.dataset.fits = String(document.documentElement.scrollWidth <= window.innerWidth);"
      " var label = [].filter.call(document.querySelectorAll('figure.map .maps:not(.full) svg g.node text'),"
      "   function (e) { return e.getBoundingClientRect().height > 0; })[0];"
      " if (label) document.body.dataset.maplabel = String(Math.round(label.getBoundingClientRect().height));");
  writefile(dir + "/probe.html", probe);
  // In a narrow window and a wide one, the map's labels are as large as
  // the page's own text (a label of dot's 14 points is some 19 pixels
  // high), not scaled down with the map to nothing in the column.
  for (const char* width : {"400", "1280"}) {
    std::string args = "--window-size=" + std::string(width) + ",900 --dump-dom 'file://" + dir + "/probe.html'";
    ASSERT_EQ(runchromium(browser, dir, args, "probe.dom"), "") << width;
    std::string probed = readfile(dir + "/probe.dom");
    EXPECT_NE(probed.find("data-bynamesorted=\"true\""), std::string::npos) << width;
    EXPECT_NE(probed.find("data-countsascending=\"true\""), std::string::npos) << width;
    EXPECT_NE(probed.find("data-fits=\"true\""), std::string::npos) << width;
    if (hasdot) {
      size_t at = probed.find("data-maplabel=\"");
      ASSERT_NE(at, std::string::npos) << width;
      int px = std::atoi(probed.c_str() + at + 15);
      EXPECT_GE(px, 15) << width;
      EXPECT_LE(px, 30) << width;
    }
  }
  if (hasdot) {
    // The key says what the map draws.
    EXPECT_NE(dom.find("busiest of"), std::string::npos);
    EXPECT_NE(dom.find("An arrow runs from the site that sent the articles"), std::string::npos);
    EXPECT_NE(dom.find("A faint arrow carried at most a hundredth"), std::string::npos);
  }

  // At a phone's width, a tablet's and a desktop's: nothing cut off but
  // inside a box that scrolls, no labels on top of each other, names wrapped
  // between their parts, and the map in the form that fits, or the line
  // that says to scroll it.
  for (int width : {400, 800, 1280}) {
    std::string laid;
    EXPECT_EQ(pagelayout(browser, dir, r.out, width, &laid), "ok") << width;
    EXPECT_NE(laid.find("data-names=\""), std::string::npos) << width;
    if (hasdot) {
      EXPECT_NE(laid.find("data-mapform=\"form m"), std::string::npos) << width;
    }
  }
  // The real headers alone: a map of them fits every width, in fewer
  // sites the narrower the window.
  ASSERT_EQ(::mkdir((dir + "/real").c_str(), 0755), 0);
  ASSERT_EQ(runwendrelbin({"-host", host}, paths, dir + "/real").status, 0);
  runresult real = runbin(WENDREL_DUMP_BIN, {"html", "-host", host, "wendrel.dump"}, "", dir + "/real");
  ASSERT_EQ(real.status, 0) << real.err;
  std::vector<std::string> formsat;
  for (int width : {400, 800, 1280}) {
    std::string laid;
    EXPECT_EQ(pagelayout(browser, dir, real.out, width, &laid), "ok") << width;
    if (!hasdot) continue;
    EXPECT_NE(laid.find("data-mapfits=\"true\""), std::string::npos) << width;
    size_t at = laid.find("data-mapform=\"");
    formsat.push_back(at == std::string::npos ? "" : laid.substr(at, laid.find('"', at + 14) - at));
  }
  if (hasdot && !realpathsfile().empty()) {
    EXPECT_NE(formsat.front(), formsat.back());
  }

  // Pictures of the page at each width, kept with the build for a person
  // to look at. Taken in the scratch directory and moved into place
  // whole: copies of the suite that run at once share the kept pictures.
  for (int width : {1280, 800, 400}) {
    std::string name = width == 1280 ? "statspage.png" : "statspage-" + std::to_string(width) + ".png";
    EXPECT_EQ(keepscreenshot(browser, dir, url, width, name), "") << width;
  }
}

}  // namespace
}  // namespace wendrel

namespace wendrel {
namespace {

// The cells of the table with this id in a page, row by row, as text: tags
// dropped, the page's entities read back.
std::vector<std::vector<std::string>> tablecells(const std::string& page, const std::string& id) {
  std::vector<std::vector<std::string>> rows;
  size_t at = page.find("id=\"" + id + "\"");
  if (at == std::string::npos) return rows;
  size_t end = page.find("</tbody>", at);
  for (size_t tr = page.find("<tr>", page.find("<tbody>", at)); tr < end; tr = page.find("<tr>", tr + 1)) {
    std::vector<std::string> cells;
    size_t rowend = page.find("</tr>", tr);
    for (size_t td = page.find("<td", tr); td < rowend; td = page.find("<td", td + 1)) {
      size_t open = page.find('>', td) + 1;
      std::string inner = page.substr(open, page.find("</td>", open) - open), text;
      bool tag = false;
      for (char ch : inner) {
        if (ch == '<') tag = true;
        if (!tag) text += ch;
        if (ch == '>') tag = false;
      }
      for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
               {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}})
        for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
          text.replace(p, from.size(), to);
      cells.push_back(text);
    }
    rows.push_back(cells);
  }
  return rows;
}

// A TSV table of wendrel-dump (sites or links) as a map from its name
// fields, joined by '!', to its count.
std::map<std::string, int64_t> tsvcounts(const std::string& tsv) {
  std::map<std::string, int64_t> m;
  std::istringstream in(tsv);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    size_t last = line.rfind('\t');
    std::string key = line.substr(0, last);
    for (char& ch : key)
      if (ch == '\t') ch = '!';
    m[key] = std::stoll(line.substr(last + 1));
  }
  return m;
}

std::string changeof(int64_t count, int64_t before) {
  if (count == 0) return "gone";
  if (before == 0) return "new";
  if (count > before) return "\u25B2" + std::to_string(count - before);
  if (count < before) return "\u25BC" + std::to_string(before - count);
  return "=";
}

// Four nights of a history kept by wendrel -keep: the page's night is the
// diff's night, number for number, against the diff of the night before;
// its chart's numbers are each night's diff; and the page lays out at
// every width.
TEST(PageNights, TheNightsAreTheDiffsNumbers) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  std::string paths = realpathsfile().empty() ? readfile(sourcepath("examples/paths.txt")) : readfile(realpathsfile());
  std::string host = realpathsfile().empty() ? "news.local.example.net" : "cantaloupe.srv.cs.cmu.edu";
  // Nights of different sizes, cut at line ends.
  std::vector<std::string> nights;
  size_t from = 0;
  for (double part : {0.1, 0.35, 0.55, 0.8, 1.0}) {
    size_t to = part >= 1.0 ? paths.size() : paths.find('\n', static_cast<size_t>(paths.size() * part)) + 1;
    nights.push_back(paths.substr(from, to - from));
    from = to;
  }
  for (const std::string& night : nights)
    ASSERT_EQ(runwendrelbin({"-host", host, "-readdump", "wendrel.dump", "-keep", "4"}, night, dir).status, 0);
  const std::vector<std::string> states = {"wendrel.dump", "wendrel.dump.1", "wendrel.dump.2", "wendrel.dump.3",
                                           "wendrel.dump.4"};
  runresult page = runbin(WENDREL_DUMP_BIN,
                          {"html", "-host", host, "-top", "10", "wendrel.dump", "-nights", "wendrel.dump.1",
                           "wendrel.dump.2", "wendrel.dump.3", "wendrel.dump.4"},
                          "", dir);
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_NE(page.out.find("<section id=\"night\">"), std::string::npos);

  // Each night by diff, newest first, as sites, links and its article count.
  struct night {
    std::map<std::string, int64_t> sites, links;
    int64_t articles = 0;
  };
  std::vector<night> diffs;
  for (size_t k = 0; k + 1 < states.size(); k++) {
    std::string name = "night" + std::to_string(k) + ".dump";
    runresult d = runbin(WENDREL_DUMP_BIN, {"diff", "-o", name, states[k + 1], states[k]}, "", dir);
    ASSERT_EQ(d.status, 0) << d.err;
    night n;
    n.sites = tsvcounts(runbin(WENDREL_DUMP_BIN, {"sites", name}, "", dir).out);
    n.links = tsvcounts(runbin(WENDREL_DUMP_BIN, {"links", name}, "", dir).out);
    std::string head = readfile(dir + "/" + name);
    std::istringstream h(head);
    std::string magic, version;
    int64_t start, written, sites;
    h >> magic >> version >> start >> written >> sites >> n.articles;
    diffs.push_back(n);
  }
  ASSERT_GT(diffs[0].articles, 0);

  // Last night's articles and its change.
  EXPECT_NE(page.out.find("<dt>Articles</dt><dd>" + std::to_string(diffs[0].articles) + "</dd>"), std::string::npos);
  int64_t d = diffs[0].articles - diffs[1].articles;
  EXPECT_NE(page.out.find("<dt>Against the night before</dt><dd>" + std::string(d > 0 ? "+" : "") + std::to_string(d) +
                          "</dd>"),
            std::string::npos);

  // The sites: last night's busiest by the diff, with the night before's
  // counts, then the night before's busiest that last night lacks.
  auto busiest = [](const std::map<std::string, int64_t>& m, size_t n) {
    std::vector<std::pair<std::string, int64_t>> v(m.begin(), m.end());
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (v.size() > n) v.resize(n);
    return v;
  };
  auto count = [](const std::map<std::string, int64_t>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? int64_t{0} : it->second;
  };
  for (bool links : {false, true}) {
    const auto& last = links ? diffs[0].links : diffs[0].sites;
    const auto& before = links ? diffs[1].links : diffs[1].sites;
    std::vector<std::vector<std::string>> rows = tablecells(page.out, links ? "nightlinktable" : "nightsitetable");
    std::vector<std::pair<std::string, int64_t>> want = busiest(last, knightrows);
    for (const auto& b : busiest(before, knightrows))
      if (count(last, b.first) == 0) want.push_back({b.first, 0});
    ASSERT_EQ(rows.size(), want.size()) << links;
    for (size_t i = 0; i < rows.size(); i++) {
      const std::vector<std::string>& r = rows[i];
      ASSERT_EQ(r.size(), links ? 6u : 5u) << i;
      // A link's key in the TSV is receiver!sender; the page shows the
      // sender first.
      std::string key = links ? r[2] + "!" + r[1] : r[1];
      int64_t c = std::stoll(r[links ? 3 : 2]), b = std::stoll(r[links ? 4 : 3]);
      EXPECT_EQ(c, count(last, key)) << key;
      EXPECT_EQ(c, want[i].second) << key;
      EXPECT_EQ(b, count(before, key)) << key;
      EXPECT_EQ(r.back(), changeof(c, b)) << key;
      // Ties in count may come in another order; the counts may not.
      if (c != 0 && want[i].first != key) {
        EXPECT_EQ(count(last, want[i].first), c) << key;
      }
    }
  }

  // The chart's numbers, newest night first: each night's articles and
  // the counts of last night's busiest sites.
  std::vector<std::vector<std::string>> chart = tablecells(page.out, "nighttable");
  ASSERT_EQ(chart.size(), diffs.size());
  std::vector<std::pair<std::string, int64_t>> top = busiest(diffs[0].sites, knightlines);
  for (size_t k = 0; k < diffs.size(); k++) {
    ASSERT_EQ(chart[k].size(), 2 + top.size()) << k;
    EXPECT_EQ(std::stoll(chart[k][1]), diffs[k].articles) << k;
    for (size_t i = 0; i < top.size(); i++) EXPECT_EQ(std::stoll(chart[k][2 + i]), count(diffs[k].sites, top[i].first));
  }
  size_t svg = page.out.find("<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart nights\"");
  ASSERT_NE(svg, std::string::npos);
  std::string chartsvg = page.out.substr(svg, page.out.find("</svg>", svg) + 6 - svg);
  EXPECT_TRUE(plainsvg(chartsvg));
  EXPECT_EQ(occurrences(chartsvg, "<g class=\"line\""), static_cast<int>(top.size()));
  EXPECT_EQ(occurrences(chartsvg, " articles</title>"), static_cast<int>(diffs.size()));
  for (const night& n : diffs)
    EXPECT_NE(chartsvg.find("<title>" + std::to_string(n.articles) + " articles</title>"), std::string::npos);

  // Without -nights the page is the history's alone.
  runresult whole = runbin(WENDREL_DUMP_BIN, {"html", "-host", host, "wendrel.dump"}, "", dir);
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.out.find("id=\"night\""), std::string::npos);

  std::string browser = chromium();
  if (browser.empty()) GTEST_SKIP() << "no Chromium on PATH: the nights were not laid out in a browser";
  for (int width : {400, 800, 1280}) {
    std::string laid;
    EXPECT_EQ(pagelayout(browser, dir, page.out, width, &laid), "ok") << width;
    EXPECT_NE(laid.find("data-chartlabels=\"" + std::to_string(top.size()) + "\""), std::string::npos) << width;
  }
  writefile(dir + "/nights.html", page.out);
  for (int width : {1280, 400})
    EXPECT_EQ(keepscreenshot(browser, dir, "file://" + dir + "/nights.html", width,
                             width == 1280 ? "statspage-nights.png" : "statspage-nights-400.png"),
              "")
        << width;
}

// The states of one history are named as files, at least two of them; a
// state that is not a later one of the next is refused as diff refuses it.
TEST(PageNights, RefusesWhatIsNotAHistory) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  runresult r = runbin(WENDREL_DUMP_BIN, {"html", "-host", "x", "-nights", "a.dump"}, "", dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
            "wendrel-dump: html -nights needs the dump and at least one kept state of it\n");
  r = runbin(WENDREL_DUMP_BIN, {"html", "-host", "x", "-nights", "-", "a.dump"}, "", dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
            "wendrel-dump: html -nights reads the states from files, not from standard input\n");
  r = runbin(WENDREL_DUMP_BIN, {"map", "-nights", "a.dump"}, "", dir);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "wendrel-dump: option '-nights' is not for map\n");
  // Two nights in the wrong order: the older state named first.
  std::string paths = readfile(sourcepath("examples/paths.txt"));
  ASSERT_EQ(runwendrelbin({"-host", "x", "-readdump", "wendrel.dump", "-keep", "2"}, paths, dir).status, 0);
  ASSERT_EQ(runwendrelbin({"-host", "x", "-readdump", "wendrel.dump", "-keep", "2"}, paths, dir).status, 0);
  r = runbin(WENDREL_DUMP_BIN, {"html", "-host", "x", "-nights", "wendrel.dump.1", "wendrel.dump"}, "", dir);
  EXPECT_EQ(r.status, 1);
  runresult diff = runbin(WENDREL_DUMP_BIN, {"diff", "wendrel.dump", "wendrel.dump.1"}, "", dir);
  EXPECT_EQ(diff.status, 1);
  EXPECT_EQ(r.err, diff.err);
  EXPECT_EQ(r.out, "");
  // A state that is missing.
  r = runbin(WENDREL_DUMP_BIN, {"html", "-host", "x", "-nights", "wendrel.dump", "wendrel.dump.7"}, "", dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "wendrel.dump.7: readdumpfile: fopen: No such file or directory\n");
}

}  // namespace
}  // namespace wendrel
