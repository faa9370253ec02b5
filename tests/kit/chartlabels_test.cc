// The pieces both charts draw with, to the byte: the page's and the
// survey's charts are the same SVG where they are drawn alike.
#include "chartlabels.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace wendrel {
namespace {

// Holds the chart helpers to their exact output. A table pairs a call with the bytes it must add,
// and one loop runs the pairs; the colour and number helpers, which return their text, are checked
// after it. The geometry follows from the numbers: in a plot 100 high with a top value of 2, the
// gridline for 1 lies at 50.0 and its label 4 lower, at 54.0. An end number moved by 0.4 gets no
// leader, one moved by 20 does.
TEST(ChartPieces, EachIsWrittenExactly) {
  struct {
    const char* what;
    // The arguments are fixed inside each lambda, so helpers with different parameters fit in one
    // table.
    std::function<void(std::string*)> draw;
    const char* want;
  } cases[] = {
      {"a number that stays at the line's end", [](std::string* t) { endnumber(t, 100, 50, 50.4, 3); },
       "<text class=\"label\" x=\"105.0\" y=\"54.4\" stroke=\"none\" font-size=\"12\">3</text>\n"},
      {"a number moved away, with its leader", [](std::string* t) { endnumber(t, 100, 50, 70, 12); },
       "<path class=\"leader\" fill=\"none\" stroke-width=\"1\" d=\"M103.0 50.0L110.0 70.0\"/>\n"
       "<text class=\"label\" x=\"112.0\" y=\"74.0\" stroke=\"none\" font-size=\"12\">12</text>\n"},
      {"a line with no point", [](std::string* t) { linepath(t, "", ""); },
       "<path fill=\"none\" stroke-width=\"2.5\" d=\"M0 0\"/>\n"},
      {"a dashed line", [](std::string* t) { linepath(t, "M1.0 2.0L3.0 4.0", "6 3"); },
       "<path fill=\"none\" stroke-width=\"2.5\" stroke-dasharray=\"6 3\" d=\"M1.0 2.0L3.0 4.0\"/>\n"},
      {"a hostile name, and the colours again after ten",
       [](std::string* t) { linestart(t, 11, "<a href=\"x\">&'"); },
       "<g class=\"line\" stroke=\"#c2410c\" fill=\"#c2410c\">\n"
       "<title>&lt;a href=&quot;x&quot;&gt;&amp;&#39;</title>\n"},
      {"a dot, at one decimal", [](std::string* t) { linedot(t, 1.26, 2); },
       "<ellipse cx=\"1.3\" cy=\"2.0\" rx=\"2.6\" ry=\"2.6\" stroke=\"none\"/>\n"},
      {"whole gridlines", [](std::string* t) { gridlines(t, plotarea{10, 0, 100, 100, 2}, 1, 0); },
       "<g class=\"axis\" stroke=\"#d5dde7\" fill=\"none\">\n"
       "<path d=\"M10.0 100.0H110.0\"/>\n<path d=\"M10.0 50.0H110.0\"/>\n<path d=\"M10.0 0.0H110.0\"/>\n"
       "</g>\n<g class=\"labels\" fill=\"#5b6878\">\n"
       "<text x=\"4.0\" y=\"104.0\" text-anchor=\"end\">0</text>\n"
       "<text x=\"4.0\" y=\"54.0\" text-anchor=\"end\">1</text>\n"
       "<text x=\"4.0\" y=\"4.0\" text-anchor=\"end\">2</text>\n"},
      {"gridlines below one, the top reached by adding steps",
       [](std::string* t) { gridlines(t, plotarea{44, 14, 408, 240, 0.3}, 0.1, 2); },
       "<g class=\"axis\" stroke=\"#d5dde7\" fill=\"none\">\n"
       "<path d=\"M44.0 254.0H452.0\"/>\n<path d=\"M44.0 174.0H452.0\"/>\n<path d=\"M44.0 94.0H452.0\"/>\n"
       "<path d=\"M44.0 14.0H452.0\"/>\n"
       "</g>\n<g class=\"labels\" fill=\"#5b6878\">\n"
       "<text x=\"38.0\" y=\"258.0\" text-anchor=\"end\">0.00</text>\n"
       "<text x=\"38.0\" y=\"178.0\" text-anchor=\"end\">0.10</text>\n"
       "<text x=\"38.0\" y=\"98.0\" text-anchor=\"end\">0.20</text>\n"
       "<text x=\"38.0\" y=\"18.0\" text-anchor=\"end\">0.30</text>\n"},
  };
  for (const auto& c : cases) {
    // The text starts out non-empty, so a helper that cleared or replaced it instead of adding at
    // its end would fail here.
    std::string t = "<svg>";
    c.draw(&t);
    EXPECT_EQ(t, std::string("<svg>") + c.want) << c.what;
  }
  EXPECT_STREQ(linecolour(0), "#1f5fa8");
  EXPECT_STREQ(linecolour(10), linecolour(0));
  EXPECT_EQ(chartnumber(480), "480.0");
  // A small negative value keeps its sign when rounded: -0.04 gives -0.0.
  EXPECT_EQ(chartnumber(-0.04), "-0.0");
}

}  // namespace
}  // namespace wendrel
