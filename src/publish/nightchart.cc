#include "nightchart.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "chartlabels.h"
#include "escape.h"

namespace wendrel {

namespace {

// Drawn on a 480 by 300 grid that the page scales to its width, as the
// survey's trend chart is; the left margin holds counts of six digits.
constexpr double kwidth = 480, kheight = 300;
constexpr double kleft = 54, kright = 28, ktop = 14, kbottom = 40;
constexpr double klabelgap = 15;

const char* const colours[] = {"#1f5fa8", "#c2410c", "#15803d", "#a21caf", "#b91c1c",
                               "#0e7490", "#854d0e", "#4d7c0f", "#6d28d9", "#334155"};

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string day(uint32_t when) {
  std::time_t t = static_cast<std::time_t>(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%m-%d", &tm);
  return buf;
}

}  // namespace

const char* nightcolour(size_t i) { return colours[i % 10]; }

std::string nightsvg(const std::vector<uint32_t>& ends, const std::vector<int64_t>& articles,
                     const std::vector<nightline>& lines) {
  const size_t n = ends.size();
  int64_t most = 0;
  for (int64_t a : articles) most = a > most ? a : most;
  for (const nightline& l : lines)
    for (int64_t c : l.count) most = c > most ? c : most;
  double step = most > 0 ? std::ceil(gridstep(static_cast<double>(most))) : 1;
  double top = std::ceil(static_cast<double>(most > 0 ? most : 1) / step) * step;
  double w = kwidth - kleft - kright, h = kheight - ktop - kbottom;
  double slot = n > 0 ? w / static_cast<double>(n) : w;
  auto x = [&](size_t k) { return kleft + slot * (static_cast<double>(k) + 0.5); };
  auto y = [&](double v) { return ktop + h - h * v / top; };

  std::string t = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart nights\" viewBox=\"0 0 " + num(kwidth) + " " +
                  num(kheight) + "\" role=\"img\" font-family=\"sans-serif\" font-size=\"13\">\n";
  t += "<title>Articles per night, and the nightly counts of last night's busiest sites</title>\n";
  t += "<g class=\"axis\" stroke=\"#d5dde7\" fill=\"none\">\n";
  for (double v = 0; v <= top + step / 2; v += step)
    t += "<path d=\"M" + num(kleft) + " " + num(y(v)) + "H" + num(kleft + w) + "\"/>\n";
  t += "</g>\n<g class=\"labels\" fill=\"#5b6878\">\n";
  for (double v = 0; v <= top + step / 2; v += step) {
    char label[32];
    std::snprintf(label, sizeof label, "%.0f", v);
    t += "<text x=\"" + num(kleft - 6) + "\" y=\"" + num(y(v) + 4) + "\" text-anchor=\"end\">" + label + "</text>\n";
  }
  // The nights by the day they ended: at most seven named, the last always.
  size_t every = n > 7 ? (n + 6) / 7 : 1;
  for (size_t k = 0; k < n; k++)
    if ((n - 1 - k) % every == 0)
      t += "<text x=\"" + num(x(k)) + "\" y=\"" + num(ktop + h + 18) + "\" text-anchor=\"middle\">" + day(ends[k]) +
           "</text>\n";
  t += "</g>\n";
  // A bar per night: its articles.
  t += "<g class=\"bars\" fill=\"#dbe4f0\" stroke=\"none\">\n";
  for (size_t k = 0; k < n && k < articles.size(); k++) {
    double top_ = y(static_cast<double>(articles[k]));
    t += "<path d=\"M" + num(x(k) - slot * 0.35) + " " + num(ktop + h) + "V" + num(top_) + "H" + num(x(k) + slot * 0.35) +
         "V" + num(ktop + h) + "Z\"><title>" + std::to_string(articles[k]) + " articles</title></path>\n";
  }
  t += "</g>\n";
  // The lines' numbers at the last night, spread apart.
  std::vector<double> want;
  for (const nightline& l : lines) want.push_back(l.count.empty() ? y(0) : y(static_cast<double>(l.count.back())));
  std::vector<double> at = spreadlabels(want, klabelgap, ktop, ktop + h + 4);
  for (size_t i = 0; i < lines.size(); i++) {
    const nightline& l = lines[i];
    t += "<g class=\"line\" stroke=\"";
    t += nightcolour(i);
    t += "\" fill=\"";
    t += nightcolour(i);
    t += "\">\n<title>";
    htmlescape(&t, l.name.data(), l.name.size());
    t += "</title>\n";
    std::string d;
    for (size_t k = 0; k < n && k < l.count.size(); k++) {
      d += k == 0 ? 'M' : 'L';
      d += num(x(k));
      d += ' ';
      d += num(y(static_cast<double>(l.count[k])));
    }
    t += "<path fill=\"none\" stroke-width=\"2.5\" d=\"" + (d.empty() ? std::string("M0 0") : d) + "\"/>\n";
    for (size_t k = 0; k < n && k < l.count.size(); k++)
      t += "<ellipse cx=\"" + num(x(k)) + "\" cy=\"" + num(y(static_cast<double>(l.count[k]))) +
           "\" rx=\"2.6\" ry=\"2.6\" stroke=\"none\"/>\n";
    if (n > 0 && !l.count.empty()) {
      double lx = x(n - 1), ly = want[i];
      bool moved = std::fabs(at[i] - ly) > 0.5;
      if (moved)
        t += "<path class=\"leader\" fill=\"none\" stroke-width=\"1\" d=\"M" + num(lx + 3) + " " + num(ly) + "L" +
             num(lx + 10) + " " + num(at[i]) + "\"/>\n";
      t += "<text class=\"label\" x=\"" + num(lx + (moved ? 12 : 5)) + "\" y=\"" + num(at[i] + 4) +
           "\" stroke=\"none\" font-size=\"12\">" + std::to_string(i + 1) + "</text>\n";
    }
    t += "</g>\n";
  }
  t += "</svg>";
  return t;
}

}  // namespace wendrel
