#include "surveyadd.h"

#include <glib.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "clock.h"
#include "surveykeys.h"
#include "surveytime.h"

namespace wendrel {

namespace {

// One report's share of each of its sites and links is count / articles,
// rounded to the score's unit; its contributions to the month are added
// when it becomes its host's latest report of the month and taken off
// again when a later one replaces it.
//
// A transaction holds the sums of each month it touches in memory, read
// once when it first stores a report of the month and written once
// before it commits: a report adds to thousands of them, and a
// transaction stores many reports (one per message of an mbox), most of
// them to the same sums. Nothing else writes the sums meanwhile (the
// transaction holds the write lock), and nothing of them outlives it.
struct sum {
  int64_t servers = 0;
  int64_t score = 0;
  int64_t articles = 0;
  bool stored = false;   // a row of it is in the table
  bool changed = false;  // to be written
};

struct pairhash {
  size_t operator()(const std::pair<int64_t, int64_t>& k) const {
    return std::hash<int64_t>()(k.first * 1000003 ^ k.second);
  }
};

struct monthsums {
  int64_t month = 0;
  bool whole = false;  // every stored sum of the month is here
  std::unordered_map<int64_t, sum> sites;
  std::unordered_map<std::pair<int64_t, int64_t>, sum, pairhash> links;
};

// A transaction of a few reports looks up the sums they touch one by one;
// of more, it reads their months whole, which takes as long as the
// lookups of a few reports.
constexpr size_t kwholemonth = 4;

struct pendingsums {
  bool whole = false;  // months are read whole
  std::map<int64_t, monthsums> months;
  // The sums the report being stored changed, as they were before, so
  // that a report refused for its sums leaves them as it found them.
  std::vector<std::pair<sum*, sum>> undo;
};

int64_t shareof(int64_t count, int64_t articles) { return (count * kscoreunit + articles / 2) / articles; }

// findreports takes no count above INT32_MAX (nor a report of more
// articles), so that a share fits in the multiplication.
static_assert(INT32_MAX < INT64_MAX / kscoreunit, "a report's share cannot overflow");
static_assert(kmaxsum < INT64_MAX - kscoreunit, "a sum can be rounded for printing");

// Adds `sign` (1 or -1) times a report's row to sum `e`; false when the
// sum would pass kmaxsum (then `e` is as it was).
bool change(pendingsums* p, sum* e, int sign, int64_t count, int64_t articles) {
  int64_t share = shareof(count, articles);
  if (sign > 0 && (e->score > kmaxsum - share || e->articles > kmaxsum - count)) return false;
  p->undo.emplace_back(e, *e);
  e->servers += sign;
  e->score += sign * share;
  e->articles += sign * count;
  // A sum of no report is gone, as if it had never been.
  if (e->servers == 0) e->score = e->articles = 0;
  e->changed = true;
  return true;
}

// The sums of `month` that the transaction has met, all of them read from
// the tables when it first meets the month if it reads months whole.
int sumsofmonth(survey* s, pendingsums* p, int64_t month, monthsums** out) {
  auto it = p->months.find(month);
  if (it != p->months.end()) {
    *out = &it->second;
    return SQLITE_OK;
  }
  monthsums& m = p->months[month];
  *out = &m;
  m.month = month;
  m.whole = p->whole;
  if (!m.whole) return SQLITE_OK;
  int rc;
  {
    query q(s, "SELECT site, servers, score, articles FROM monthsite WHERE month = ?1");
    q.bind(1, month);
    while ((rc = q.step()) == SQLITE_ROW)
      m.sites.emplace(q.integer(0), sum{q.integer(1), q.integer(2), q.integer(3), true, false});
    if (rc != SQLITE_DONE) return rc;
  }
  query q(s, "SELECT receiver, sender, servers, score, articles FROM monthlink WHERE month = ?1");
  q.bind(1, month);
  while ((rc = q.step()) == SQLITE_ROW)
    m.links.emplace(std::make_pair(q.integer(0), q.integer(1)),
                    sum{q.integer(2), q.integer(3), q.integer(4), true, false});
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The sum of a site in *out: the one in memory, or the stored one looked
// up, or a new one of no report.
int siteof(survey* s, monthsums* m, int64_t site, sum** out) {
  auto [it, fresh] = m->sites.try_emplace(site);
  *out = &it->second;
  if (!fresh || m->whole) return SQLITE_OK;
  query q(s, "SELECT servers, score, articles FROM monthsite WHERE month = ?1 AND site = ?2");
  int rc = q.bind(1, m->month).bind(2, site).step();
  if (rc == SQLITE_ROW) **out = sum{q.integer(0), q.integer(1), q.integer(2), true, false};
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The same for the link from `key.second` to `key.first`.
int linkof(survey* s, monthsums* m, std::pair<int64_t, int64_t> key, sum** out) {
  auto [it, fresh] = m->links.try_emplace(key);
  *out = &it->second;
  if (!fresh || m->whole) return SQLITE_OK;
  query q(s, "SELECT servers, score, articles FROM monthlink WHERE month = ?1 AND receiver = ?2 AND sender = ?3");
  int rc = q.bind(1, m->month).bind(2, key.first).bind(3, key.second).step();
  if (rc == SQLITE_ROW) **out = sum{q.integer(0), q.integer(1), q.integer(2), true, false};
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Takes the stored report `old` of `articles` articles off the month's sums.
int takeoff(survey* s, pendingsums* p, monthsums* m, int64_t old, int64_t articles) {
  int rc;
  sum* e;
  {
    query q(s, "SELECT site, count FROM site WHERE report = ?1");
    q.bind(1, old);
    while ((rc = q.step()) == SQLITE_ROW) {
      int r = siteof(s, m, q.integer(0), &e);
      if (r != SQLITE_OK) return r;
      change(p, e, -1, q.integer(1), articles);
    }
    if (rc != SQLITE_DONE) return rc;
  }
  query q(s, "SELECT receiver, sender, count FROM link WHERE report = ?1");
  q.bind(1, old);
  while ((rc = q.step()) == SQLITE_ROW) {
    int r = linkof(s, m, std::make_pair(q.integer(0), q.integer(1)), &e);
    if (r != SQLITE_OK) return r;
    change(p, e, -1, q.integer(2), articles);
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Writes the sums the transaction changed, each table in its key's order.
int writesums(survey* s, pendingsums* p) {
  std::vector<std::pair<std::pair<int64_t, int64_t>, const sum*>> order;
  for (auto& [month, m] : p->months) {
    for (int table = 0; table < 2; table++) {
      order.clear();
      if (table == 0) {
        for (const auto& [site, e] : m.sites)
          if (e.changed) order.push_back({{site, 0}, &e});
      } else {
        for (const auto& [key, e] : m.links)
          if (e.changed) order.push_back({key, &e});
      }
      std::sort(order.begin(), order.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [key, e] : order) {
        const char* sql;
        if (e->servers == 0 && !e->stored) continue;
        if (table == 0)
          sql = e->servers == 0 ? "DELETE FROM monthsite WHERE month = ?1 AND site = ?2"
                : e->stored     ? "UPDATE monthsite SET servers = ?4, score = ?5, articles = ?6 "
                                  "WHERE month = ?1 AND site = ?2"
                                : "INSERT INTO monthsite(month, site, servers, score, articles) "
                                  "VALUES(?1, ?2, ?4, ?5, ?6)";
        else
          sql = e->servers == 0 ? "DELETE FROM monthlink WHERE month = ?1 AND receiver = ?2 AND sender = ?3"
                : e->stored     ? "UPDATE monthlink SET servers = ?4, score = ?5, articles = ?6 "
                                  "WHERE month = ?1 AND receiver = ?2 AND sender = ?3"
                                : "INSERT INTO monthlink(month, receiver, sender, servers, score, articles) "
                                  "VALUES(?1, ?2, ?3, ?4, ?5, ?6)";
        query q(s, sql);
        q.bind(1, month).bind(2, key.first);
        if (table == 1) q.bind(3, key.second);
        if (e->servers != 0) q.bind(4, e->servers).bind(5, e->score).bind(6, e->articles);
        int rc = q.run();
        if (rc != SQLITE_OK) return rc;
      }
    }
  }
  p->months.clear();
  return SQLITE_OK;
}

// Makes `id` the report of its host's month that the ranking uses when it
// is the latest one: the later date wins, and of one date the later
// stored. *overflow when its shares would carry a sum past kmaxsum: the
// sums are then as they were, and the caller takes the report back.
int becomelatest(survey* s, pendingsums* p, const surveyreport& r, int64_t month, int64_t date, int64_t id,
                 bool* overflow) {
  int64_t old = -1, olddate = 0, oldarticles = 0;
  {
    query q(s, "SELECT l.report, r.date, r.articles FROM latest AS l JOIN report AS r ON r.id = l.report "
               "WHERE l.month = ?1 AND l.host = ?2");
    q.bind(1, month).bind(2, r.host);
    int rc = q.step();
    if (rc == SQLITE_ROW) {
      old = q.integer(0);
      olddate = q.integer(1);
      oldarticles = q.integer(2);
    } else if (rc != SQLITE_DONE) {
      return rc;
    }
  }
  if (old >= 0 && date < olddate) return SQLITE_OK;
  monthsums* m;
  int rc = sumsofmonth(s, p, month, &m);
  if (rc != SQLITE_OK) return rc;
  p->undo.clear();
  if (old >= 0 && (rc = takeoff(s, p, m, old, oldarticles)) != SQLITE_OK) return rc;
  *overflow = false;
  sum* e;
  for (const keyrow& k : s->siterows) {
    if ((rc = siteof(s, m, k.a, &e)) != SQLITE_OK) return rc;
    if (!change(p, e, 1, k.count, r.articles)) *overflow = true;
  }
  for (const keyrow& k : s->linkrows) {
    if ((rc = linkof(s, m, std::make_pair(k.a, k.b), &e)) != SQLITE_OK) return rc;
    if (!*overflow && !change(p, e, 1, k.count, r.articles)) *overflow = true;
  }
  if (*overflow) {
    for (auto u = p->undo.rbegin(); u != p->undo.rend(); ++u) *u->first = u->second;
    return SQLITE_OK;
  }
  query q(s, "INSERT INTO latest(month, host, report) VALUES(?1, ?2, ?3) "
             "ON CONFLICT(month, host) DO UPDATE SET report = excluded.report");
  return q.bind(1, month).bind(2, r.host).bind(3, id).run();
}

// The number of a site name in the names table, numbered when it is new.
// Rows keyed by numbers are several times quicker to write and compare than
// rows keyed by names, and a name is kept once however many reports hold it.
int nameid(survey* s, std::string_view name, int64_t* id) {
  auto it = s->names.find(name);
  if (it != s->names.end()) {
    *id = it->second;
    return SQLITE_OK;
  }
  query find(s, "SELECT id FROM name WHERE name = ?1");
  find.bind(1, name);
  int rc = find.step();
  if (rc == SQLITE_ROW) {
    *id = find.integer(0);
  } else if (rc != SQLITE_DONE) {
    return rc;
  } else {
    query add(s, "INSERT INTO name(name) VALUES(?1)");
    if ((rc = add.bind(1, name).run()) != SQLITE_OK) return rc;
    *id = sqlite3_last_insert_rowid(s->db);
    s->freshnames.emplace_back(name);
  }
  s->names.emplace(std::string(name), *id);
  return SQLITE_OK;
}

// Rows a batched insert takes at once.
constexpr size_t kbatch = 100;

// "<head>(?,?,?),(?,?,?),..." for `rows` rows of `columns` values.
std::string rowsof(const char* head, int columns, size_t rows) {
  std::string sql = head;
  for (size_t r = 0; r < rows; r++) {
    sql += r == 0 ? "(" : ",(";
    for (int c = 0; c < columns; c++) sql += c == 0 ? "?" : ",?";
    sql += ")";
  }
  return sql;
}

// Binds one row of `columns` (3: report, a, count; 4: report, a, b,
// count) from the parameter after `at`.
void bindrow(query* q, int at, int columns, int64_t report, const keyrow& k) {
  q->bind(at + 1, report).bind(at + 2, k.a);
  if (columns == 4) q->bind(at + 3, k.b);
  q->bind(at + columns, k.count);
}

// Inserts the rows of one report, `kbatch` to a statement (starting a
// statement costs more than a row), the rest one at a time.
int insertrows(survey* s, const char* batch, const char* one, int columns, int64_t report,
               const std::vector<keyrow>& rows) {
  size_t i = 0;
  for (; i + kbatch <= rows.size(); i += kbatch) {
    query q(s, batch);
    for (size_t k = 0; k < kbatch; k++) bindrow(&q, static_cast<int>(columns * k), columns, report, rows[i + k]);
    int rc = q.run();
    if (rc != SQLITE_OK) return rc;
  }
  query q(s, one);
  for (; i < rows.size(); i++) {
    bindrow(&q, 0, columns, report, rows[i]);
    int rc = q.run();
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

void bindplace(query* q, int at, const mailmessage& m) {
  q->bind(at, m.source);
  if (m.offset >= 0) q->bind(at + 1, m.offset); else q->bindnull(at + 1);
  if (!m.messageid.empty()) q->bind(at + 2, m.messageid); else q->bindnull(at + 2);
}

// Stores one report that passed, with the fingerprint that verified it
// (empty: none); *isnew is false when it was there, *overflow true when
// its shares would carry a month's sums past kmaxsum (its rows are then
// for the caller to take back).
int storereport(survey* s, pendingsums* p, const surveyreport& r, const std::string& verified, const mailmessage& m,
                int64_t date, bool* isnew, bool* overflow) {
  int64_t month = monthnumberof(date);
  int64_t id;
  {
    query q(s, "INSERT INTO report(host, version, level, articles, meanage, date, month, source, byteoffset, "
               "messageid, stored, hash, text, verified) "
               "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
               "ON CONFLICT(host, hash) DO NOTHING");
    q.bind(1, r.host).bind(2, r.version).bind(3, r.level).bind(4, r.articles);
    q.bind(5, r.meanage).bind(6, date).bind(7, month);
    bindplace(&q, 8, m);
    q.bind(11, static_cast<int64_t>(now())).bind(12, texthash(r.text)).bind(13, r.text);
    if (verified.empty()) q.bindnull(14); else q.bind(14, verified);
    int rc = q.run();
    if (rc != SQLITE_OK) return rc;
    *isnew = sqlite3_changes(s->db) == 1;
    if (!*isnew) return SQLITE_OK;
    id = sqlite3_last_insert_rowid(s->db);
  }
  // Names are numbered in the report's order (so that a survey's numbers
  // do not depend on how its rows are written); the rows then go in in key
  // order, each at the end of the table's last page, where SQLite
  // appends without searching the tree.
  std::vector<keyrow>& sites = s->siterows;
  sites.clear();
  for (const reportsite& e : r.sites) {
    keyrow k{0, 0, e.count};
    int rc = nameid(s, r.name(e.name), &k.a);
    if (rc != SQLITE_OK) return rc;
    sites.push_back(k);
  }
  std::vector<keyrow>& links = s->linkrows;
  links.clear();
  for (const reportlink& e : r.links) {
    keyrow k{0, 0, e.count};
    int rc = nameid(s, r.name(e.receiver), &k.a);
    if (rc == SQLITE_OK) rc = nameid(s, r.name(e.sender), &k.b);
    if (rc != SQLITE_OK) return rc;
    links.push_back(k);
  }
  std::sort(sites.begin(), sites.end());
  std::sort(links.begin(), links.end());
  static const std::string sitebatch = rowsof("INSERT INTO site(report, site, count) VALUES", 3, kbatch);
  static const std::string linkbatch = rowsof("INSERT INTO link(report, receiver, sender, count) VALUES", 4, kbatch);
  int rc = insertrows(s, sitebatch.c_str(), "INSERT INTO site(report, site, count) VALUES(?1, ?2, ?3)", 3, id, sites);
  if (rc == SQLITE_OK)
    rc = insertrows(s, linkbatch.c_str(), "INSERT INTO link(report, receiver, sender, count) VALUES(?1, ?2, ?3, ?4)",
                    4, id, links);
  if (rc != SQLITE_OK) return rc;
  return becomelatest(s, p, r, month, date, id, overflow);
}

// Stores a report that passed, or finds that its shares would carry a
// month's sums past kmaxsum (*overflow): then nothing of it is kept, and
// the names it numbered are forgotten with the savepoint.
int storeorrefuse(survey* s, pendingsums* p, const surveyreport& r, const std::string& verified,
                  const mailmessage& m, int64_t date, bool* isnew, bool* overflow) {
  int rc = execsql(s, "SAVEPOINT report");
  if (rc != SQLITE_OK) return rc;
  size_t named = s->freshnames.size();
  *overflow = false;
  rc = storereport(s, p, r, verified, m, date, isnew, overflow);
  if (rc == SQLITE_OK && *overflow) {
    rc = execsql(s, "ROLLBACK TO report");
    for (size_t i = named; i < s->freshnames.size(); i++) s->names.erase(s->freshnames[i]);
    s->freshnames.resize(named);
  }
  // SQLite keeps an error's message only until the next statement, and a
  // failed report takes its whole transaction back: nothing more is run.
  if (rc != SQLITE_OK) {
    s->failure = sqlite3_errmsg(s->db);
    return rc;
  }
  return execsql(s, "RELEASE report");
}

// Why a report of `date` cannot be counted at `now`; empty when it can.
// The months of the survey run from 1970 to the day after the newest
// delivery, so that one report from the far future cannot stand for the
// last month of everyone's ranking.
void refuse(surveyreport* r, const std::string& reason) {
  r->reason = reason;
  r->sites.clear();
  r->links.clear();
}

std::string datereason(int64_t date, int64_t now) {
  if (date < 0) return "the date " + dayof(date) + " is before 1970";
  if (date > now + kdateahead) return "the date " + dayof(date) + " is more than a day after it was received";
  return "";
}

int storerejected(survey* s, const surveyreport& r, const mailmessage& m, int64_t date) {
  query q(s, "INSERT INTO rejected(host, reason, source, byteoffset, messageid, date, month, stored, hash, text, sender) "
             "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(hash) DO NOTHING");
  if (m.from.empty()) q.bindnull(11); else q.bind(11, m.from);
  if (r.host.empty()) q.bindnull(1); else q.bind(1, r.host);
  q.bind(2, r.reason);
  bindplace(&q, 3, m);
  q.bind(6, date).bind(7, monthnumberof(date)).bind(8, static_cast<int64_t>(now()));
  q.bind(9, texthash(r.reason + '\n' + r.text)).bind(10, r.text);
  return q.run();
}

}  // namespace

std::string texthash(const std::string& text) {
  gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(text.data()), text.size());
  std::string h = hex;
  g_free(hex);
  return h;
}

int loadpolicy(survey* s, signpolicy* p) {
  int rc = loadkeys(s, &p->verifier.keys);
  if (rc == SQLITE_OK) rc = requiresigned(s, &p->requiresigned);
  return rc;
}

namespace {

// A message read and judged, waiting to be stored with the others of its
// transaction: its reports, each with the fingerprint that verified it.
struct judged {
  mailmessage m;
  std::vector<surveyreport> reports;
  std::vector<std::string> verified;
  int64_t date = 0;
};

// Cuts a message into its reports and judges each by the policy and the
// date, counting it among the messages (and the refused) in *c.
void judge(mailmessage&& m, const addoptions& o, const signpolicy& policy, addcounts* c, judged* j) {
  c->messages++;
  j->m = std::move(m);
  j->reports.clear();
  j->verified.clear();
  if (!j->m.refused.empty()) {
    c->refused++;
    return;
  }
  for (size_t i = 0; i < j->m.texts.size(); i++) {
    signcheck none;
    const signcheck& sign = i < j->m.signatures.size() ? j->m.signatures[i] : none;
    for (surveyreport& r : findreports(j->m.texts[i])) {
      std::string by;
      std::string why = signreason(sign, r.host, policy.verifier.keys, policy.requiresigned, &by);
      // What the signature says goes first: a text changed or forged
      // after signing is not worth checking line by line.
      if (!why.empty()) r.reason = why;
      j->verified.push_back(r.reason.empty() ? by : std::string());
      j->reports.push_back(std::move(r));
    }
  }
  // The reports hold their own texts.
  j->m.texts.clear();
  j->date = o.dated ? o.date : j->m.date;
  std::string late = datereason(j->date, now());
  for (surveyreport& r : j->reports)
    if (r.reason.empty() && !late.empty()) refuse(&r, late);
}

// Stores the reports of `batch` in one transaction, whole or not at all,
// adds them to *c and appends the rejections to *rejected in the
// messages' order (those of messages refused unread also when the
// transaction failed). False, with why in *err, when it failed.
bool storebatch(survey* s, std::vector<judged>* batch, addcounts* c, std::vector<rejection>* rejected,
                std::string* err) {
  addcounts here;
  bool any = false;
  for (const judged& j : *batch) any = any || !j.reports.empty();
  size_t passed = 0;
  for (const judged& j : *batch)
    for (const surveyreport& r : j.reports) passed += r.reason.empty();
  int rc = SQLITE_OK;
  if (any) {
    pendingsums sums;
    sums.whole = passed > kwholemonth;
    rc = writetransaction(s, [&]() {
      here = addcounts{};
      sums.months.clear();
      for (judged& j : *batch)
        for (size_t i = 0; i < j.reports.size(); i++) {
          surveyreport& r = j.reports[i];
          int e = SQLITE_OK;
          bool overflow = false;
          if (r.reason.empty()) {
            bool isnew = false;
            e = storeorrefuse(s, &sums, r, j.verified[i], j.m, j.date, &isnew, &overflow);
            // A report found too large for the sums stays refused if the
            // transaction is tried again.
            if (overflow) refuse(&r, "its counts would carry the month's score sums out of range");
            else (isnew ? here.stored : here.already)++;
          }
          if (e == SQLITE_OK && !r.reason.empty()) {
            e = storerejected(s, r, j.m, j.date);
            here.rejected++;
          }
          if (e != SQLITE_OK) return e;
        }
      return writesums(s, &sums);
    });
  }
  if (rc == SQLITE_OK) {
    c->stored += here.stored;
    c->already += here.already;
    c->rejected += here.rejected;
  }
  // Handed on once the messages are stored, so that a retried transaction
  // does not name them twice.
  for (const judged& j : *batch) {
    std::string place = placeof(j.m);
    if (!j.m.refused.empty()) {
      rejection u;
      u.place = place;
      u.reason = j.m.refused;
      u.unread = true;
      rejected->push_back(std::move(u));
    }
    if (rc == SQLITE_OK)
      for (const surveyreport& r : j.reports)
        if (!r.reason.empty()) rejected->push_back(rejection{place, r.host, r.reason, false});
  }
  batch->clear();
  return rc == SQLITE_OK || sqlfailure(s, rc, err);
}

// Why GnuPG could not check a message's signatures, as the error of add.
bool signfailed(const mailmessage& m, std::string* err) {
  // GnuPG that cannot be run is the collector's to mend, as a database
  // it cannot write: the message is to be tried again.
  *err = placeof(m) + ": cannot check signatures: " + m.signfailure;
  return false;
}

}  // namespace

bool addmessage(survey* s, const mailmessage& m, const addoptions& o, addcounts* c, std::vector<rejection>* rejected,
                std::string* err, const signpolicy* policy) {
  signpolicy own;
  if (policy == nullptr) {
    int rc = loadpolicy(s, &own);
    if (rc != SQLITE_OK) return sqlfailure(s, rc, err);
    policy = &own;
  }
  if (!m.signfailure.empty()) return signfailed(m, err);
  std::vector<judged> batch(1);
  judge(mailmessage(m), o, *policy, c, &batch[0]);
  return storebatch(s, &batch, c, rejected, err);
}

namespace {

// The messages of one source stored in one transaction: the month sums
// are written once for them all. At most so many, or reports of so many
// bytes: the writer holds the survey's write lock meanwhile (deliveries
// beside wait for it), and the messages wait in memory.
constexpr size_t kbatchmessages = 256;
constexpr size_t kbatchbytes = 16 << 20;

bool addall(survey* s, const std::vector<std::string>& sources, const addoptions& o, addresult* r, std::string* err,
            signpolicy* p) {
  // Without a key or the need of one, no signature changes anything, and
  // GnuPG is not asked.
  signverifier* verifier = p->verifier.keys.empty() && !p->requiresigned ? nullptr : &p->verifier;
  std::vector<judged> batch;
  batch.reserve(kbatchmessages);
  for (const std::string& name : sources) {
    r->sources.push_back(sourceresult{});
    sourceresult& here = r->sources.back();
    here.name = name;
    bool stored = true;
    size_t bytes = 0;
    int64_t before = r->counts.stored + r->counts.already + r->counts.rejected;
    bool read = readsource(
        name,
        [&](mailmessage& m) {
          if (!m.signfailure.empty()) {
            // What came before it is stored first.
            stored = storebatch(s, &batch, &r->counts, &here.rejected, err) && signfailed(m, err);
            return false;
          }
          batch.emplace_back();
          judge(std::move(m), o, *p, &r->counts, &batch.back());
          for (const surveyreport& k : batch.back().reports) bytes += k.text.size();
          if (batch.size() < kbatchmessages && bytes < kbatchbytes) return true;
          bytes = 0;
          return stored = storebatch(s, &batch, &r->counts, &here.rejected, err);
        },
        &here.unread, verifier);
    if (stored) stored = storebatch(s, &batch, &r->counts, &here.rejected, err);
    batch.clear();
    here.reports = r->counts.stored + r->counts.already + r->counts.rejected - before;
    if (!stored) return false;
    here.complete = read;
  }
  return true;
}

}  // namespace

bool addsources(survey* s, const std::vector<std::string>& sources, const addoptions& o, addresult* r,
                std::string* err) {
  signpolicy p;
  int rc = loadpolicy(s, &p);
  if (rc != SQLITE_OK) return sqlfailure(s, rc, err);
  bool stored = addall(s, sources, o, r, err, &p);
  closeverifier(&p.verifier);
  // What was stored is made durable before any status says so, and also
  // when a later message failed: what went before need not wait for the
  // retry.
  // After a failure to store, that failure is the one to tell.
  rc = syncsurvey(s);
  if (rc != SQLITE_OK && stored) return sqlfailure(s, rc, err);
  return stored;
}

}  // namespace wendrel
