// The survey's report checker on arbitrary bytes: whatever a mail holds,
// every report it finds either has a reason or reads back from its own
// stored text to the same values, sites and links; names are never empty
// nor hold whitespace, counts are never below 1 nor beyond 511 per
// article. The same bytes taken as a message go through the MIME shape
// check, which never passes a message under tight limits that it refuses
// under wide ones, and refuses with one of its two reasons.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mimeshape.h"
#include "surveyreport.h"

using namespace wendrel;

namespace {

void plain(std::string_view name) {
  if (name.empty()) std::abort();
  for (char c : name)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') std::abort();
}

void same(const surveyreport& a, const surveyreport& b) {
  if (a.host != b.host || a.version != b.version || a.level != b.level || a.articles != b.articles ||
      a.meanage != b.meanage || a.sites.size() != b.sites.size() || a.links.size() != b.links.size())
    std::abort();
  for (size_t i = 0; i < a.sites.size(); i++)
    if (a.name(a.sites[i].name) != b.name(b.sites[i].name) || a.sites[i].count != b.sites[i].count) std::abort();
  for (size_t i = 0; i < a.links.size(); i++)
    if (a.name(a.links[i].receiver) != b.name(b.links[i].receiver) ||
        a.name(a.links[i].sender) != b.name(b.links[i].sender) || a.links[i].count != b.links[i].count)
      std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string narrow, wide;
  bool innarrow = mimewithin(text, 8, 3, &narrow);
  bool inwide = mimewithin(text, kmaxmimeparts, kmaxmimedepth, &wide);
  if (innarrow && !inwide) std::abort();
  for (const std::string* why : {&narrow, &wide})
    if (!why->empty() && why->rfind("more than ", 0) != 0 && why->rfind("MIME parts nested more than ", 0) != 0)
      std::abort();
  for (const surveyreport& r : findreports(text)) {
    if (r.text.empty() || r.text.back() != '\n') std::abort();
    if (!r.reason.empty()) {
      if (!r.sites.empty() || !r.links.empty()) std::abort();
      continue;
    }
    if (r.articles < 1 || r.articles > INT32_MAX) std::abort();
    for (const reportsite& s : r.sites) {
      plain(r.name(s.name));
      if (s.count < 1 || s.count > INT32_MAX || s.count > kmaxperarticle * r.articles) std::abort();
    }
    for (const reportlink& l : r.links) {
      plain(r.name(l.receiver));
      plain(r.name(l.sender));
      if (l.count < 1 || l.count > INT32_MAX || l.count > kmaxperarticle * r.articles) std::abort();
    }
    std::vector<surveyreport> again = findreports(r.text);
    if (again.size() != 1 || !again[0].reason.empty() || again[0].text != r.text) std::abort();
    same(r, again[0]);
  }
  return 0;
}
