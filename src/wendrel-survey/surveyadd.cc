#include "surveyadd.h"

#include <glib.h>

#include <algorithm>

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
// A sum that would pass kmaxsum becomes NULL, which the NOT NULL columns
// refuse (SQLITE_CONSTRAINT_NOTNULL): SQLite itself would turn it into a
// floating-point number without a word. The test subtracts from the
// bound, so that it cannot overflow itself.
#define CHECKEDSUM(col) \
  #col " = CASE WHEN " #col " > 9000000000000000000 - excluded." #col " THEN NULL ELSE " #col " + excluded." #col " END"
constexpr char kaddsites[] =
    "INSERT INTO monthsite(month, site, servers, score, articles) "
    "SELECT ?1, site, 1, (count * 1000000000 + ?3 / 2) / ?3, count FROM site WHERE report = ?2 "
    "ON CONFLICT(month, site) DO UPDATE SET servers = servers + 1, " CHECKEDSUM(score) ", " CHECKEDSUM(articles);
constexpr char ktakesites[] =
    "UPDATE monthsite SET servers = servers - 1, score = score - (s.count * 1000000000 + ?3 / 2) / ?3, "
    "articles = monthsite.articles - s.count FROM site AS s "
    "WHERE s.report = ?2 AND monthsite.month = ?1 AND monthsite.site = s.site";
constexpr char kdropsites[] = "DELETE FROM monthsite WHERE month = ?1 AND servers = 0";
constexpr char kaddlinks[] =
    "INSERT INTO monthlink(month, receiver, sender, servers, score, articles) "
    "SELECT ?1, receiver, sender, 1, (count * 1000000000 + ?3 / 2) / ?3, count FROM link WHERE report = ?2 "
    "ON CONFLICT(month, receiver, sender) DO UPDATE SET servers = servers + 1, " CHECKEDSUM(score) ", "
    CHECKEDSUM(articles);
constexpr char ktakelinks[] =
    "UPDATE monthlink SET servers = servers - 1, score = score - (l.count * 1000000000 + ?3 / 2) / ?3, "
    "articles = monthlink.articles - l.count FROM link AS l "
    "WHERE l.report = ?2 AND monthlink.month = ?1 AND monthlink.receiver = l.receiver "
    "AND monthlink.sender = l.sender";
constexpr char kdroplinks[] = "DELETE FROM monthlink WHERE month = ?1 AND servers = 0";

static_assert(kscoreunit == 1000000000, "the statements above spell the score's unit out");
static_assert(kmaxsum == 9000000000000000000, "the statements above spell the largest sum out");
static_assert(kmaxsum < INT64_MAX - kscoreunit, "a sum can be rounded for printing");

// Runs one of the statements above, which change the month sums by a report.
int changesums(survey* s, const char* sql, int64_t month, int64_t report, int64_t articles) {
  query q(s, sql);
  return q.bind(1, month).bind(2, report).bind(3, articles).run();
}

// Makes `id` the report of its host's month that the ranking uses when it
// is the latest one: the later date wins, and of one date the later
// stored.
int becomelatest(survey* s, const surveyreport& r, int64_t month, int64_t date, int64_t id) {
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
  int rc;
  if (old >= 0) {
    if ((rc = changesums(s, ktakesites, month, old, oldarticles)) != SQLITE_OK) return rc;
    if ((rc = changesums(s, kdropsites, month, old, oldarticles)) != SQLITE_OK) return rc;
    if ((rc = changesums(s, ktakelinks, month, old, oldarticles)) != SQLITE_OK) return rc;
    if ((rc = changesums(s, kdroplinks, month, old, oldarticles)) != SQLITE_OK) return rc;
  }
  if ((rc = changesums(s, kaddsites, month, id, r.articles)) != SQLITE_OK) return rc;
  if ((rc = changesums(s, kaddlinks, month, id, r.articles)) != SQLITE_OK) return rc;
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
// (empty: none); *isnew is false when it was there.
int storereport(survey* s, const surveyreport& r, const std::string& verified, const mailmessage& m, int64_t date,
                bool* isnew) {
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
  return becomelatest(s, r, month, date, id);
}

// Stores a report that passed, or finds that its shares would carry a
// month's sums past kmaxsum (*overflow): then nothing of it is kept, and
// the names it numbered are forgotten with the savepoint.
int storeorrefuse(survey* s, const surveyreport& r, const std::string& verified, const mailmessage& m, int64_t date,
                  bool* isnew, bool* overflow) {
  int rc = execsql(s, "SAVEPOINT report");
  if (rc != SQLITE_OK) return rc;
  size_t named = s->freshnames.size();
  rc = storereport(s, r, verified, m, date, isnew);
  *overflow = rc == SQLITE_CONSTRAINT_NOTNULL;
  if (*overflow) {
    rc = execsql(s, "ROLLBACK TO report");
    for (size_t i = named; i < s->freshnames.size(); i++) s->names.erase(s->freshnames[i]);
    s->freshnames.resize(named);
  }
  int released = execsql(s, "RELEASE report");
  return rc != SQLITE_OK ? rc : released;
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

bool addmessage(survey* s, const mailmessage& m, const addoptions& o, addcounts* c, std::vector<rejection>* rejected,
                std::string* err, const signpolicy* policy) {
  signpolicy own;
  if (policy == nullptr) {
    int rc = loadpolicy(s, &own);
    if (rc != SQLITE_OK) return sqlfailure(s, rc, err);
    policy = &own;
  }
  if (!m.signfailure.empty()) {
    // GnuPG that cannot be run is the collector's to mend, as a database
    // it cannot write: the message is to be tried again.
    *err = placeof(m) + ": cannot check signatures: " + m.signfailure;
    return false;
  }
  c->messages++;
  if (!m.refused.empty()) {
    c->refused++;
    rejection j;
    j.place = placeof(m);
    j.reason = m.refused;
    j.unread = true;
    rejected->push_back(std::move(j));
    return true;
  }
  std::vector<surveyreport> reports;
  std::vector<std::string> verified;
  for (size_t i = 0; i < m.texts.size(); i++) {
    signcheck none;
    const signcheck& sign = i < m.signatures.size() ? m.signatures[i] : none;
    for (surveyreport& r : findreports(m.texts[i])) {
      std::string by;
      std::string why = signreason(sign, r.host, policy->verifier.keys, policy->requiresigned, &by);
      // What the signature says goes first: a text changed or forged
      // after signing is not worth checking line by line.
      if (!why.empty()) r.reason = why;
      verified.push_back(r.reason.empty() ? by : std::string());
      reports.push_back(std::move(r));
    }
  }
  if (reports.empty()) return true;
  int64_t date = o.dated ? o.date : m.date;
  std::string late = datereason(date, now());
  for (surveyreport& r : reports)
    if (r.reason.empty() && !late.empty()) refuse(&r, late);
  addcounts here;
  int rc = writetransaction(s, [&]() {
    here = addcounts{};
    for (size_t i = 0; i < reports.size(); i++) {
      surveyreport& r = reports[i];
      int e = SQLITE_OK;
      bool overflow = false;
      if (r.reason.empty()) {
        bool isnew = false;
        e = storeorrefuse(s, r, verified[i], m, date, &isnew, &overflow);
        // A report found too large for the sums stays refused if the
        // transaction is tried again.
        if (overflow) refuse(&r, "its counts would carry the month's score sums out of range");
        else (isnew ? here.stored : here.already)++;
      }
      if (e == SQLITE_OK && !r.reason.empty()) {
        e = storerejected(s, r, m, date);
        here.rejected++;
      }
      if (e != SQLITE_OK) return e;
    }
    return SQLITE_OK;
  });
  if (rc != SQLITE_OK) return sqlfailure(s, rc, err);
  c->stored += here.stored;
  c->already += here.already;
  c->rejected += here.rejected;
  // Handed on once the message is stored, so that a retried transaction
  // does not name them twice.
  std::string place = placeof(m);
  for (const surveyreport& r : reports)
    if (!r.reason.empty()) rejected->push_back(rejection{place, r.host, r.reason, false});
  return true;
}

namespace {

bool addall(survey* s, const std::vector<std::string>& sources, const addoptions& o, addresult* r, std::string* err,
            signpolicy* p) {
  // Without a key or the need of one, no signature changes anything, and
  // GnuPG is not asked.
  signverifier* verifier = p->verifier.keys.empty() && !p->requiresigned ? nullptr : &p->verifier;
  for (const std::string& name : sources) {
    r->sources.push_back(sourceresult{});
    sourceresult& here = r->sources.back();
    here.name = name;
    bool stored = true;
    int64_t before = r->counts.stored + r->counts.already + r->counts.rejected;
    bool read = readsource(
        name, [&](mailmessage& m) { return stored = addmessage(s, m, o, &r->counts, &here.rejected, err, p); },
        &here.unread, verifier);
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
