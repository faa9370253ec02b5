#include "surveyreport.h"

#include <cstdint>
#include <unordered_set>

namespace wendrel {

namespace {

constexpr std::string_view kbegin1 = "ZCZC begin tarnivo";
constexpr std::string_view kend1 = "ZCZC end tarnivo";
constexpr std::string_view kbegin2 = "ZCZC begin wendrel";
constexpr std::string_view kend2 = "ZCZC end wendrel";

// Counts are the reporting program's signed 32-bit numbers.
constexpr int64_t kmaxcount = INT32_MAX;

bool startswith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A frame line: the words alone, or followed by a space and more.
bool isframe(std::string_view line, std::string_view words) {
  return line == words || (startswith(line, words) && line[words.size()] == ' ');
}

// The lines of the text, with LF ends.
struct linecursor {
  std::string_view text;
  size_t at = 0;  // where the next line starts

  bool done() const { return at >= text.size(); }
  // The next line without its newline; `start` gets where it began.
  std::string_view peek(size_t* next) const {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    *next = nl == std::string_view::npos ? text.size() : nl + 1;
    return text.substr(at, end - at);
  }
};

// The words of a line split at single spaces; an empty word where two
// spaces meet.
std::vector<std::string_view> splitwords(std::string_view line) {
  std::vector<std::string_view> w;
  size_t at = 0;
  for (;;) {
    size_t sp = line.find(' ', at);
    if (sp == std::string_view::npos) {
      w.push_back(line.substr(at));
      return w;
    }
    w.push_back(line.substr(at, sp - at));
    at = sp + 1;
  }
}

// A decimal count of 1 or more; 0 when it is not digits alone, -1 when it
// is below 1 or beyond a count's range.
int64_t parsecount(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != s.npos) return 0;
  // Digits beyond a count's width are out of range, whatever they say.
  if (s.size() > 10) return -1;
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v >= 1 && v <= kmaxcount ? v : -1;
}

bool integer(std::string_view s, int64_t* v) {
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != s.npos) return false;
  int64_t n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  *v = neg ? -n : n;
  return true;
}

// "%3.1f" as printf writes it: digits, a point, one digit.
bool meanage(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  size_t dot = s.find('.');
  return dot != s.npos && dot > 0 && dot + 2 == s.size() && s.find_first_not_of("0123456789.") == s.npos &&
         s[dot + 1] >= '0' && s[dot + 1] <= '9' && s.substr(0, dot).find('.') == s.npos;
}

bool plainname(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return false;
  return true;
}

std::string quoted(std::string_view s) {
  std::string q = "\"";
  q.append(s);
  q.push_back('"');
  return q;
}

std::string online(size_t n, const std::string& what) { return "line " + std::to_string(n) + ": " + what; }

// The lines of a report whose frame was found, checked one by one.
struct reportlines {
  std::string_view begin1, end1, begin2, end2;
  std::vector<std::string_view> first, second;
};

// The begin line's five values: version, host, level, articles, age.
bool beginvalues(std::string_view line, std::string_view words_, std::vector<std::string_view>* v) {
  if (line.size() <= words_.size()) return false;
  *v = splitwords(line.substr(words_.size() + 1));
  if (v->size() != 5) return false;
  for (auto w : *v)
    if (w.empty()) return false;
  return true;
}

textspan span(const surveyreport& r, std::string_view s) {
  return textspan{static_cast<uint32_t>(s.data() - r.text.data()), static_cast<uint32_t>(s.size())};
}

std::string checkreport(surveyreport* r, const reportlines& l) {
  std::vector<std::string_view> b1, b2;
  bool ok1 = beginvalues(l.begin1, kbegin1, &b1);
  if (b1.size() >= 2 && !b1[1].empty()) r->host = std::string(b1[1]);
  if (!ok1) return "the first begin line is not \"ZCZC begin tarnivo version host level articles age\"";
  if (!beginvalues(l.begin2, kbegin2, &b2))
    return "the second begin line is not \"ZCZC begin wendrel version host level articles age\"";
  if (b1 != b2) return "the begin lines differ";
  r->version = std::string(b1[0]);
  if (!integer(b1[2], &r->level)) return "the level is not a number: " + quoted(b1[2]);
  if (!integer(b1[3], &r->articles)) return "the article count is not a number: " + quoted(b1[3]);
  if (r->articles < 1) return "the article count is below 1";
  if (r->articles > kmaxcount) return "the article count is out of range";
  if (!meanage(b1[4])) return "the mean age is not a number: " + quoted(b1[4]);
  r->meanage = std::string(b1[4]);
  if (l.end1.substr(kend1.size()) != " " + r->host) return "the first end line does not name " + r->host;
  if (l.end2.substr(kend2.size()) != " " + r->host) return "the second end line does not name " + r->host;

  size_t n = 1;  // the begin line's number
  std::unordered_set<std::string_view> seen;
  seen.reserve(l.first.size() * 2);
  for (std::string_view line : l.first) {
    n++;
    size_t tab = line.find('\t');
    std::string_view name = tab == line.npos ? std::string_view() : line.substr(tab + 1);
    int64_t c = tab == line.npos ? 0 : parsecount(line.substr(0, tab));
    if (c == 0 || !plainname(name)) return online(n, "not \"count<TAB>name\"");
    if (c < 0) return online(n, "the count of " + std::string(name) + " is below 1 or out of range");
    if (!seen.insert(name).second) return online(n, "site " + std::string(name) + " is listed twice");
    r->sites.push_back(reportsite{span(*r, name), c});
  }
  n += 2;  // the end and the begin line

  seen.clear();
  std::string_view current;       // the site whose line came last
  size_t currentlinks = 0;        // where its links start in r->links
  for (std::string_view line : l.second) {
    n++;
    std::vector<std::string_view> w = splitwords(line);
    // The program ends every line with a space; a mailer may have cut it.
    if (w.size() > 2 && w.back().empty()) w.pop_back();
    bool shape = w.size() >= 2 && (w.size() - 2) % 4 == 0 && plainname(w[0]) && w[1] == "H";
    for (size_t i = 2; shape && i < w.size(); i += 4)
      shape = parsecount(w[i]) != 0 && w[i + 1] == "Z" && plainname(w[i + 2]) && w[i + 3] == "U";
    if (!shape) return online(n, "not \"name H count Z name U ...\"");
    if (w[0] != current) {
      if (!seen.insert(w[0]).second) return online(n, "site " + std::string(w[0]) + " is listed twice");
      current = w[0];
      currentlinks = r->links.size();
    }
    for (size_t i = 2; i < w.size(); i += 4) {
      int64_t c = parsecount(w[i]);
      if (c < 0) return online(n, "the count of a link of " + std::string(w[0]) + " is below 1 or out of range");
      for (size_t k = currentlinks; k < r->links.size(); k++)
        if (r->name(r->links[k].sender) == w[i + 2])
          return online(n, "the link of " + std::string(w[0]) + " from " + std::string(w[i + 2]) + " is listed twice");
      r->links.push_back(reportlink{span(*r, w[0]), span(*r, w[i + 2]), c});
    }
  }
  return "";
}

}  // namespace

std::vector<surveyreport> findreports(std::string_view part) {
  std::string text;
  text.reserve(part.size());
  for (size_t i = 0; i < part.size(); i++)
    if (!(part[i] == '\r' && i + 1 < part.size() && part[i + 1] == '\n')) text.push_back(part[i]);

  std::vector<surveyreport> found;
  linecursor ls{text};
  while (!ls.done()) {
    size_t next;
    std::string_view line = ls.peek(&next);
    if (!isframe(line, kbegin1)) {
      ls.at = next;
      continue;
    }
    size_t start = ls.at;
    reportlines l;
    l.begin1 = line;
    ls.at = next;
    // Reads the lines of a section up to its end line; false when the
    // text ends or a new section begins first (left unread).
    auto section = [&](std::string_view end, std::vector<std::string_view>* body, std::string_view* endline) {
      while (!ls.done()) {
        std::string_view s = ls.peek(&next);
        if (isframe(s, end)) {
          *endline = s;
          ls.at = next;
          return true;
        }
        if (startswith(s, "ZCZC begin")) return false;
        body->push_back(s);
        ls.at = next;
      }
      return false;
    };
    std::string reason;
    if (!section(kend1, &l.first, &l.end1)) {
      reason = "the first section has no \"ZCZC end tarnivo\" line";
    } else if (ls.done() || !isframe(ls.peek(&next), kbegin2)) {
      reason = "no \"ZCZC begin wendrel\" section follows the first";
    } else {
      l.begin2 = ls.peek(&next);
      ls.at = next;
      if (!section(kend2, &l.second, &l.end2)) reason = "the second section has no \"ZCZC end wendrel\" line";
    }
    surveyreport r;
    r.offset = start;
    r.text.assign(text, start, ls.at - start);
    if (r.text.back() != '\n') r.text.push_back('\n');
    // The lines found point into the part's text; the report's copy has
    // them at the same distance from its start.
    auto rebase = [&](std::string_view s) {
      return s.data() == nullptr ? s : std::string_view(r.text.data() + (s.data() - text.data() - start), s.size());
    };
    l.begin1 = rebase(l.begin1);
    l.end1 = rebase(l.end1);
    l.begin2 = rebase(l.begin2);
    l.end2 = rebase(l.end2);
    for (auto& s : l.first) s = rebase(s);
    for (auto& s : l.second) s = rebase(s);
    if (reason.empty() && r.text.size() > INT32_MAX) reason = "the report is too long";
    if (reason.empty()) {
      reason = checkreport(&r, l);
    } else {
      std::vector<std::string_view> b1;
      beginvalues(l.begin1, kbegin1, &b1);
      if (b1.size() >= 2 && !b1[1].empty()) r.host = std::string(b1[1]);
    }
    if (!reason.empty()) {
      r.reason = reason;
      r.sites.clear();
      r.links.clear();
    }
    found.push_back(std::move(r));
  }
  return found;
}

}  // namespace wendrel
