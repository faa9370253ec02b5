// wendrel-survey page: its structure and safety on a survey with hostile
// names in every part, and the page as headless Chromium builds it.
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "chartlabels.h"
#include "graphviz.h"
#include "survey_testutil.h"

namespace wendrel {

namespace {

const std::string evilhost = "<b>evil</b>'\"&";

// Two months of a survey: the example's servers, and in the second month
// a server named like markup whose readers see the hostile names in a
// chain, busy enough to be among the top sites, the chart and the map.
void hostilesurvey(const scratchdir& d) {
  std::string paths = readfile(sourcepath("examples/paths.txt"));
  std::string chain = "local.example";
  for (const std::string& h : khostilenames) chain += "!" + h;
  // Only a name with a name right of it is in the report's first section.
  chain += "!tail.example!user\n";
  std::string evil, fresh;
  for (int i = 0; i < 400; i++) evil += chain;
  for (int i = 0; i < 300; i++) fresh += "local.example!fresh.example!tail.example!user\n";
  struct server {
    std::string host, paths, day;
  };
  for (const server& s : std::vector<server>{{"news1.example", paths, "2026-10-05"},
                                             {"news2.example", paths + evil, "2026-10-07"},
                                             {"news1.example", paths + evil.substr(0, evil.size() / 2), "2026-11-05"},
                                             {"news2.example", paths, "2026-11-07"},
                                             {evilhost, paths + evil + fresh, "2026-11-09"}}) {
    writefile(d.path + "/r", wendrelreport(s.paths, s.host));
    runresult r = surveyrun(d.path, {"add", "-date", s.day, "r"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
}

// The inline SVG elements of a page, whole.
std::vector<std::string> svgs(const std::string& page) {
  std::vector<std::string> v;
  for (size_t at = page.find("<svg"); at != std::string::npos; at = page.find("<svg", at + 1))
    v.push_back(page.substr(at, page.find("</svg>", at) + 6 - at));
  return v;
}

}  // namespace

TEST(SurveyPage, EveryPartIsThereAndEveryNameEscaped) {
  scratchdir d;
  hostilesurvey(d);
  runresult r = surveyrun(d.path, {"page", "-top", "30"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& page = r.out;
  for (const char* part : {"<h1>Netnews survey of <span class=\"host\">2026-11</span></h1>", "id=\"summary\"",
                           "<dt>Reports</dt><dd>3</dd>", "<dt>Servers</dt><dd>3</dd>", "<dt>Made</dt><dd>20", "id=\"ranktable\"",
                           "id=\"trend\"", "id=\"trendtable\"", "class=\"legend\"", "id=\"backbone\"",
                           "id=\"servertable\"", "<th data-sort=\"num\">2026-11</th>"})
    EXPECT_NE(page.find(part), std::string::npos) << part;
  EXPECT_EQ(tablerows(page, "ranktable"), 30);
  EXPECT_EQ(tablerows(page, "trendtable"), 10);
  EXPECT_EQ(tablerows(page, "servertable"), 3);
  // Changes against October: a site first seen in November is new.
  EXPECT_NE(page.find(">new</td>"), std::string::npos);
  // One script, the page's own; nothing loaded from anywhere.
  EXPECT_EQ(occurrences(page, "<script"), 1);
  for (const char* outside : {" src=", "href=\"http", "url(", "@import", "<link"})
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  // Every hostile name appears escaped, never as itself.
  for (const std::string& h : {std::string("<script>alert(1)</script>"), std::string("<img/src"),
                               std::string("\"onmouseover"), evilhost})
    EXPECT_EQ(page.find(h), std::string::npos) << h;
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;evil&lt;/b&gt;&#39;&quot;&amp;"), std::string::npos);
  EXPECT_NE(page.find("\\xE9t\\xE9\\x80\\xFF"), std::string::npos);
  EXPECT_EQ(page.find("\xE9t\xE9"), std::string::npos);
  // The chart: plain SVG, a line per site with its name as title and its
  // number, twelve months named.
  std::vector<std::string> pictures = svgs(page);
  ASSERT_GE(pictures.size(), 1u);
  const std::string& chart = pictures[0];
  EXPECT_NE(chart.find("class=\"chart\""), std::string::npos);
  EXPECT_TRUE(plainsvg(chart));
  EXPECT_EQ(occurrences(chart, "<g class=\"line\""), 10);
  EXPECT_EQ(occurrences(chart, "class=\"label\""), 10);
  EXPECT_NE(chart.find("<title>&lt;/svg&gt;</title>"), std::string::npos);
  for (const char* m : {">Dec<", ">Jan<", ">Nov<", ">2025<", ">2026<"}) EXPECT_NE(chart.find(m), std::string::npos) << m;
  // The map, drawn by dot when it is there.
  if (std::system("dot -V 2>/dev/null") == 0) {
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_TRUE(plainsvg(pictures[1]));
    EXPECT_GT(occurrences(pictures[1], "class=\"edge\""), 5);
    EXPECT_NE(pictures[1].find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  } else {
    EXPECT_EQ(pictures.size(), 1u);
    EXPECT_NE(page.find("No map: "), std::string::npos);
  }
}

TEST(TrendChart, EndLabelsSpreadApart) {
  struct {
    std::vector<double> want;
    double lo, hi;
    std::vector<double> at;
  } cases[] = {
      {{10, 50, 90}, 0, 200, {10, 50, 90}},        // apart already: left alone
      {{50, 50}, 0, 200, {42.5, 57.5}},            // two on one spot: spread about it
      {{60, 10, 55}, 0, 200, {65, 10, 50}},        // in any order; only those that meet move
      {{0, 0, 0}, 0, 200, {0, 15, 30}},            // held below the top
      {{100, 100}, 0, 100, {85, 100}},             // held above the bottom
      {{50, 50, 50, 50, 50}, 40, 60, {40, 55, 70, 85, 100}},  // too many to fit: apart all the same
      {{20, 30, 40, 100}, 0, 200, {15, 30, 45, 100}},          // a run of three, and one alone
      {{}, 0, 200, {}},
  };
  for (const auto& c : cases) {
    std::vector<double> at = spreadlabels(c.want, 15, c.lo, c.hi);
    ASSERT_EQ(at.size(), c.at.size());
    for (size_t i = 0; i < at.size(); i++) EXPECT_NEAR(at[i], c.at[i], 1e-9) << i << " of " << c.want.size();
  }
  // Random crowds: never two closer than the gap, and the order kept.
  std::mt19937 rng(37);
  for (int round = 0; round < 500; round++) {
    std::vector<double> want(1 + rng() % 12);
    for (double& w : want) w = static_cast<double>(rng() % 240);
    std::vector<double> at = spreadlabels(want, 15, 0, 240);
    for (size_t i = 0; i < want.size(); i++)
      for (size_t j = 0; j < want.size(); j++) {
        if (i == j) continue;
        EXPECT_GE(std::fabs(at[i] - at[j]), 15 - 1e-9) << round;
        if (want[i] < want[j]) {
          EXPECT_LE(at[i], at[j]) << round;
        }
      }
  }
}

TEST(SurveyPage, InHeadlessChromium) {
  std::string browser = chromium();
  if (browser.empty()) GTEST_SKIP() << "no Chromium on PATH: the survey's page was not checked in a browser";
  scratchdir d;
  hostilesurvey(d);
  // The real headers as two more servers of November, when they are there.
  std::vector<std::string> parts = realparts(2);
  for (size_t i = 0; i < parts.size(); i++) {
    writefile(d.path + "/real", wendrelreport(parts[i], "real" + std::to_string(i) + ".example"));
    ASSERT_EQ(surveyrun(d.path, {"add", "-date", "2026-11-2" + std::to_string(i), "real"}).status, 0);
  }
  runresult r = surveyrun(d.path, {"page", "-top", "40"});
  ASSERT_EQ(r.status, 0) << r.err;
  writefile(d.path + "/survey.html", r.out);
  const std::string page = "'file://" + d.path + "/survey.html'";
  ASSERT_EQ(runchromium(browser, d.path, "--dump-dom " + page, "dom.html"), "");
  std::string dom = readfile(d.path + "/dom.html");
  ASSERT_NE(dom.find("<h1>Netnews survey of"), std::string::npos) << dom.substr(0, 500);
  EXPECT_EQ(tablerows(dom, "ranktable"), 40);
  EXPECT_EQ(tablerows(dom, "trendtable"), 10);
  EXPECT_EQ(tablerows(dom, "servertable"), 3 + static_cast<int>(parts.size()));
  // The chart as the browser built it: one line per site, each labelled.
  size_t chart = dom.find("<svg");
  ASSERT_NE(chart, std::string::npos);
  std::string svg = dom.substr(chart, dom.find("</svg>", chart) - chart);
  EXPECT_EQ(occurrences(svg, "<g class=\"line\""), 10);
  EXPECT_EQ(occurrences(svg, "<path fill=\"none\""), 10);
  for (int i = 1; i <= 10; i++)
    EXPECT_NE(svg.find(">" + std::to_string(i) + "</text>"), std::string::npos) << i;
  bool hasdot = std::system("dot -V 2>/dev/null") == 0;
  EXPECT_EQ(occurrences(dom, "<svg"), hasdot ? 2 : 1);
  if (hasdot) {
    EXPECT_GT(occurrences(dom, "class=\"node\""), 5);
  }
  // No hostile name made an element or an attribute, nor the server
  // named like markup.
  expecthostiletext(dom);
  EXPECT_EQ(occurrences(dom, "<b>"), 0);

  // At 400 pixels the page needs no sideways scrolling (its wide tables
  // scroll in their own box) and the chart is drawn at the page's width.
  writefile(d.path + "/probe.html",
            withprobe(r.out,
                      " document.body.dataset.fits = String(document.documentElement.scrollWidth <= window.innerWidth);"
                      " var c = document.querySelector('svg.chart').getBoundingClientRect();"
                      " document.body.dataset.chartwide = String(c.width > 300 && c.width <= window.innerWidth);"));
  const std::string probe = "'file://" + d.path + "/probe.html'";
  ASSERT_EQ(runchromium(browser, d.path, "--window-size=400,900 --dump-dom " + probe, "probe.dom"), "");
  std::string probed = readfile(d.path + "/probe.dom");
  EXPECT_NE(probed.find("data-fits=\"true\""), std::string::npos);
  EXPECT_NE(probed.find("data-chartwide=\"true\""), std::string::npos);

  // At a phone's width, a tablet's and a desktop's: every column of the
  // ranking in its box, the change in sight, names wrapped only between
  // their parts, the chart's numbers apart (the hostile names score alike,
  // so their lines end together), nothing cut off but inside a box that
  // scrolls; and a picture of each.
  for (int width : {400, 800, 1280}) {
    std::string laid;
    EXPECT_EQ(pagelayout(browser, d.path, r.out, width, &laid), "ok") << width;
    EXPECT_NE(laid.find("data-chartlabels=\"10\""), std::string::npos) << width;
    EXPECT_EQ(keepscreenshot(browser, d.path, "file://" + d.path + "/survey.html", width,
                             "surveypage-" + std::to_string(width) + ".png"),
              "")
        << width;
  }

  // A picture of the page, kept with the build (moved into place whole).
  std::string shot = d.path + "/surveypage.png";
  ASSERT_EQ(runchromium(browser, d.path, "--window-size=1100,2600 --screenshot='" + shot + "' " + page, "", shot), "");
  struct stat st;
  ASSERT_EQ(::stat(shot.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 10000);
  EXPECT_TRUE(keepartifact(shot, "surveypage.png"));
}

}  // namespace wendrel
