#include "surveyrank.h"

#include <cstdio>

#include "clock.h"
#include "surveytime.h"

namespace wendrel {

namespace {

// The order of the ranking, in SQL: for the window functions and the
// listings alike.
#define RANKORDER "m.score DESC, m.servers DESC, n.name"

// SQLite takes a negative LIMIT as no limit, so a top of 0 means all rows.
int64_t limitof(size_t top) { return top == 0 ? -1 : static_cast<int64_t>(top); }

}  // namespace

namespace {

// The last month with a report up to the month of now() + kdateahead,
// in *month; false in *found when the survey has none.
bool lastmonth(survey* s, std::string* month, bool* found, std::string* err) {
  // A report dated beyond the newest delivery (stored before such dates
  // were rejected) does not stand for everyone's last month. Of a file
  // that keeps months as text, only those of four digits of a year
  // compare as months do.
  bool numbers = s->schema >= kmonthnumbers;
  query q(s, numbers ? "SELECT max(month) FROM latest WHERE month >= 1000 * 12 AND month <= ?1"
                     : "SELECT max(month) FROM latest WHERE length(month) = 7 AND month <= ?1");
  bindmonth(*s, &q, 1, monthof(static_cast<int64_t>(now()) + kdateahead));
  int rc = q.step();
  if (rc != SQLITE_ROW) return sqlfailure(s, rc, err);
  *found = !q.null(0);
  if (*found) *month = numbers ? monthname(q.integer(0)) : std::string(q.text(0));
  return true;
}

}  // namespace

bool monthtouse(survey* s, const std::string& asked, std::string* month, std::string* err) {
  if (!asked.empty()) {
    *month = asked;
    return true;
  }
  bool found = false;
  if (!lastmonth(s, month, &found, err)) return false;
  if (!found) *err = "no report in the survey";
  return found;
}

bool monthinfo(survey* s, const std::string& month, monthfacts* f, std::string* err) {
  *f = monthfacts{};
  f->month = month;
#define MONTHFACTS(verified)                                                                                 \
  "SELECT (SELECT count(*) FROM report WHERE month = ?1),"                                                   \
  " (SELECT count(*) FROM latest WHERE month = ?1),"                                                         \
  " (SELECT count(*) FROM monthsite WHERE month = ?1),"                                                      \
  " (SELECT count(*) FROM monthlink WHERE month = ?1),"                                                      \
  " (SELECT ifnull(sum(r.articles), 0) FROM latest AS l JOIN report AS r ON r.id = l.report WHERE l.month = ?1)," \
  verified
  // A file of a schema before 3 is read as it is: none of its reports was verified.
  query q(s, s->schema >= 3 ? MONTHFACTS(" (SELECT count(*) FROM latest AS l JOIN report AS r ON r.id = l.report"
                                          " WHERE l.month = ?1 AND r.verified IS NOT NULL)")
                             : MONTHFACTS(" 0"));
#undef MONTHFACTS
  bindmonth(*s, &q, 1, month);
  int rc = q.step();
  if (rc != SQLITE_ROW) return sqlfailure(s, rc, err);
  f->reports = q.integer(0);
  f->servers = q.integer(1);
  f->sites = q.integer(2);
  f->links = q.integer(3);
  f->articles = q.integer(4);
  f->verified = q.integer(5);
  return true;
}

bool rankedmonth(survey* s, const std::string& asked, std::string* month, monthfacts* f, std::string* err) {
  if (!monthtouse(s, asked, month, err) || !monthinfo(s, *month, f, err)) return false;
  if (f->servers == 0) {
    *err = "no report for " + *month;
    return false;
  }
  return true;
}

bool ranksites(survey* s, const std::string& month, size_t top, std::vector<rankedsite>* out, std::string* err) {
  query q(s, "SELECT n.name, m.score, m.servers, m.articles FROM monthsite AS m JOIN name AS n ON n.id = m.site "
             "WHERE m.month = ?1 ORDER BY " RANKORDER " LIMIT ?2");
  bindmonth(*s, &q, 1, month);
  q.bind(2, limitof(top));
  int rc;
  while ((rc = q.step()) == SQLITE_ROW)
    out->push_back(rankedsite{static_cast<int64_t>(out->size() + 1), std::string(q.text(0)), q.integer(1), q.integer(2),
                              q.integer(3)});
  return rc == SQLITE_DONE || sqlfailure(s, rc, err);
}

bool ranklinks(survey* s, const std::string& month, size_t top, std::vector<rankedlink>* out, std::string* err) {
  query q(s, "SELECT r.name, e.name, m.score, m.servers, m.articles FROM monthlink AS m "
             "JOIN name AS r ON r.id = m.receiver JOIN name AS e ON e.id = m.sender "
             "WHERE m.month = ?1 ORDER BY m.score DESC, m.servers DESC, r.name, e.name LIMIT ?2");
  bindmonth(*s, &q, 1, month);
  q.bind(2, limitof(top));
  int rc;
  while ((rc = q.step()) == SQLITE_ROW)
    out->push_back(rankedlink{static_cast<int64_t>(out->size() + 1), std::string(q.text(0)), std::string(q.text(1)),
                              q.integer(2), q.integer(3), q.integer(4)});
  return rc == SQLITE_DONE || sqlfailure(s, rc, err);
}

bool trendof(survey* s, const std::vector<std::string>& names, const std::string& first, const std::string& last,
             std::vector<std::vector<rankedsite>>* out, std::string* err) {
  std::vector<std::string> months;
  int64_t from = 0, to = -1;
  if (monthnumber(first, &from) && monthnumber(last, &to))
    for (int64_t n = from; n <= to; n++) months.push_back(monthname(n));
  out->assign(names.size(), std::vector<rankedsite>(months.size()));
  for (size_t i = 0; i < names.size(); i++)
    for (size_t k = 0; k < months.size(); k++) (*out)[i][k].name = names[i];
  // A site's rank in a month is one more than the sites ranked before it:
  // those of a higher score, or of its score and more servers, counted in
  // one pass over the month's sums; the name is looked at only when others
  // tie with it on both.
  for (size_t i = 0; i < names.size(); i++) {
    std::vector<rankedsite*> found;
    int64_t id = -1;
    {
      query q(s, "SELECT id FROM name WHERE name = ?1");
      int rc = q.bind(1, names[i]).step();
      if (rc == SQLITE_ROW) id = q.integer(0);
      else if (rc != SQLITE_DONE) return sqlfailure(s, rc, err);
    }
    // One lookup by key per month: the sums are keyed by month first.
    for (size_t k = 0; id >= 0 && k < months.size(); k++) {
      query q(s, "SELECT score, servers, articles FROM monthsite WHERE month = ?1 AND site = ?2");
      bindmonth(*s, &q, 1, months[k]);
      int rc = q.bind(2, id).step();
      if (rc == SQLITE_DONE) continue;
      if (rc != SQLITE_ROW) return sqlfailure(s, rc, err);
      rankedsite& r = (*out)[i][k];
      r.score = q.integer(0);
      r.servers = q.integer(1);
      r.articles = q.integer(2);
      found.push_back(&r);
    }
    for (rankedsite* r : found) {
      const std::string& month = months[static_cast<size_t>(r - (*out)[i].data())];
      // Only the few sites of at least its score are looked at twice.
      query before(s, "SELECT ifnull(sum(score > ?2 OR servers > ?3), 0), ifnull(sum(score = ?2 AND servers = ?3), 0) "
                      "FROM monthsite WHERE month = ?1 AND score >= ?2");
      bindmonth(*s, &before, 1, month);
      before.bind(2, r->score).bind(3, r->servers);
      int rc = before.step();
      if (rc != SQLITE_ROW) return sqlfailure(s, rc, err);
      r->rank = before.integer(0) + 1;
      if (before.integer(1) > 1) {
        query ties(s, "SELECT count(*) FROM monthsite AS o JOIN name AS n ON n.id = o.site "
                      "WHERE o.month = ?1 AND o.score = ?2 AND o.servers = ?3 AND n.name < ?4");
        bindmonth(*s, &ties, 1, month);
        ties.bind(2, r->score).bind(3, r->servers).bind(4, names[i]);
        if ((rc = ties.step()) != SQLITE_ROW) return sqlfailure(s, rc, err);
        r->rank += ties.integer(0);
      }
    }
  }
  return true;
}

bool neverranked(survey* s, const std::vector<std::string>& names, std::vector<std::string>* never, std::string* err) {
  // One lookup by the sums' key for each month that has a ranking.
  query q(s, "SELECT EXISTS(SELECT 1 FROM (SELECT DISTINCT month FROM latest) AS l JOIN monthsite AS m "
             "ON m.month = l.month AND m.site = (SELECT id FROM name WHERE name = ?1))");
  for (const std::string& name : names) {
    int rc = q.bind(1, name).step();
    if (rc != SQLITE_ROW) return sqlfailure(s, rc, err);
    if (q.integer(0) == 0) never->push_back(name);
    if ((rc = q.run()) != SQLITE_OK) return sqlfailure(s, rc, err);
  }
  return true;
}

bool reportsused(survey* s, const std::string& month, std::vector<usedreport>* out, std::string* err) {
#define USED(verified)                                                                              \
  "SELECT r.host, r.date, r.articles, r.meanage, " verified " FROM latest AS l JOIN report AS r " \
  "ON r.id = l.report WHERE l.month = ?1 ORDER BY r.host"
  query q(s, s->schema >= 3 ? USED("r.verified") : USED("NULL"));
#undef USED
  bindmonth(*s, &q, 1, month);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW)
    out->push_back(usedreport{std::string(q.text(0)), q.integer(1), q.integer(2), q.real(3), std::string(q.text(4))});
  return rc == SQLITE_DONE || sqlfailure(s, rc, err);
}

std::string scoretext(int64_t score) {
  // Rounds to the nearest hundredth before splitting, so that a carry reaches the whole part:
  // 1995000000 becomes 200 and prints 2.00, while 1994999999 becomes 199 and prints 1.99.
  int64_t hundredths = (score + kscoreunit / 200) / (kscoreunit / 100);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%02lld", static_cast<long long>(hundredths / 100),
                static_cast<long long>(hundredths % 100));
  return buf;
}

std::string exactscore(int64_t score) {
  char buf[40];
  // Integer division and remainder lose nothing, and the padding to nine digits keeps the places
  // right: a score of 5 prints 0.000000005.
  std::snprintf(buf, sizeof buf, "%lld.%09lld", static_cast<long long>(score / kscoreunit),
                static_cast<long long>(score % kscoreunit));
  return buf;
}

}  // namespace wendrel
