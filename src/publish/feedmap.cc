#include "feedmap.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "escape.h"
#include "rank.h"
#include "sitegraph.h"

namespace wendrel {

namespace {

std::string sharetext(const graph& g, int64_t count) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f%%", shareof(g, count));
  return buf;
}

std::string penwidth(int64_t count) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", 1.0 + 1.5 * std::log10(static_cast<double>(count > 1 ? count : 1)));
  return buf;
}

// The name for a label, broken after a dot wherever the line would grow
// past `wrap` bytes.
void labelname(std::string* t, const site* s, size_t wrap) {
  size_t line = 0;
  for (size_t at = 0; at < s->len;) {
    const char* dot = static_cast<const char*>(std::memchr(s->name + at, '.', s->len - at));
    size_t end = dot != nullptr ? static_cast<size_t>(dot - s->name) + 1 : s->len;
    if (wrap != 0 && line != 0 && line + (end - at) > wrap) {
      *t += "\\n";
      line = 0;
    }
    dotescape(t, s->name + at, end - at);
    line += end - at;
    at = end;
  }
}

}  // namespace

void writefeedmap(outbuf* o, const graph& g, const char* host, size_t top) {
  mapform f;
  f.top = top;
  writefeedmap(o, g, host, f);
}

void writefeedmap(outbuf* o, const graph& g, const char* host, const mapform& f) {
  std::vector<const site*> shown = topsites(g, f.top);
  const site* local = host != nullptr ? findsite(g, host, std::strlen(host)) : nullptr;
  bool localshown = false;
  for (const site* s : shown) localshown = localshown || s == local;
  if (local != nullptr && !localshown) shown.push_back(local);
  std::unordered_map<const site*, size_t> id;
  for (size_t i = 0; i < shown.size(); i++) id[shown[i]] = i;

  std::string t;
  t += "digraph feedmap {\n";
  t += f.topdown ? "  graph [rankdir=TB" : "  graph [rankdir=LR";
  t += ", charset=\"UTF-8\", fontname=\"Helvetica\"";
  if (f.titled) {
    t += ", label=\"" + std::to_string(g.narticles) + " articles";
    if (local != nullptr) {
      t += ", local host ";
      dotescape(&t, local->name, local->len);
    }
    t += "\"";
  }
  t += "];\n";
  t += "  node [shape=box, style=\"rounded,filled\", fillcolor=\"#eef3fa\", color=\"#4a6fa5\", fontname=\"Helvetica\"];\n";
  t += "  edge [color=\"#4a6fa5\", arrowsize=0.7];\n";
  for (size_t i = 0; i < shown.size(); i++) {
    const site* s = shown[i];
    t += "  s" + std::to_string(i) + " [label=\"";
    labelname(&t, s, f.wrap);
    t += "\\n" + sharetext(g, s->count) + "\"";
    if (s == local) t += ", fillcolor=\"#ffd966\", color=\"#b8860b\", penwidth=2.5, peripheries=2";
    t += "];\n";
  }
  // Links between shown sites, busiest first: the target sent what the
  // source received.
  std::vector<linkref> links;
  for (const site* s : shown)
    for (const link* l = s->links; l != nullptr; l = l->next)
      if (id.count(l->site) != 0) links.push_back(linkref{s, l});
  sortlinks(&links);
  for (const linkref& r : links) {
    t += "  s" + std::to_string(id[r.l->site]) + " -> s" + std::to_string(id[r.from]) + " [penwidth=" +
         penwidth(r.l->count) + ", tooltip=\"" + std::to_string(r.l->count) + "\"";
    // The links the report would leave out (at most a hundredth of the
    // articles) are drawn faint and do not shape the layout, so that the
    // feeds that carry the traffic stand out.
    if (!exceeds(g, r.l->count, 100)) t += ", color=\"#c8d3e0\", constraint=false";
    t += "];\n";
  }
  t += "}\n";
  put(o, t.data(), t.size());
}

}  // namespace wendrel
