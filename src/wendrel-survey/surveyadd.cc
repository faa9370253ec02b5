#include "surveyadd.h"

#include <glib.h>

#include "clock.h"
#include "message.h"
#include "surveytime.h"

namespace wendrel {

namespace {

// One report's share of each of its sites and links is count / articles,
// rounded to the score's unit; its contributions to the month are added
// when it becomes its host's latest report of the month and taken off
// again when a later one replaces it.
constexpr char kaddsites[] =
    "INSERT INTO monthsite(month, site, servers, score, articles) "
    "SELECT ?1, site, 1, (count * 1000000000 + ?3 / 2) / ?3, count FROM site WHERE report = ?2 "
    "ON CONFLICT(month, site) DO UPDATE SET servers = servers + 1, score = score + excluded.score, "
    "articles = articles + excluded.articles";
constexpr char ktakesites[] =
    "UPDATE monthsite SET servers = servers - 1, score = score - (s.count * 1000000000 + ?3 / 2) / ?3, "
    "articles = monthsite.articles - s.count FROM site AS s "
    "WHERE s.report = ?2 AND monthsite.month = ?1 AND monthsite.site = s.site";
constexpr char kdropsites[] = "DELETE FROM monthsite WHERE month = ?1 AND servers = 0";
constexpr char kaddlinks[] =
    "INSERT INTO monthlink(month, receiver, sender, servers, score, articles) "
    "SELECT ?1, receiver, sender, 1, (count * 1000000000 + ?3 / 2) / ?3, count FROM link WHERE report = ?2 "
    "ON CONFLICT(month, receiver, sender) DO UPDATE SET servers = servers + 1, score = score + excluded.score, "
    "articles = articles + excluded.articles";
constexpr char ktakelinks[] =
    "UPDATE monthlink SET servers = servers - 1, score = score - (l.count * 1000000000 + ?3 / 2) / ?3, "
    "articles = monthlink.articles - l.count FROM link AS l "
    "WHERE l.report = ?2 AND monthlink.month = ?1 AND monthlink.receiver = l.receiver "
    "AND monthlink.sender = l.sender";
constexpr char kdroplinks[] = "DELETE FROM monthlink WHERE month = ?1 AND servers = 0";

static_assert(kscoreunit == 1000000000, "the statements above spell the score's unit out");

int monthly(survey* s, const char* sql, const std::string& month, int64_t report, int64_t articles) {
  query q(s, sql);
  return q.bind(1, month).bind(2, report).bind(3, articles).run();
}

// Makes `id` the report of its host's month that the ranking uses when it
// is the latest one: the later date wins, and of one date the later
// stored.
int becomelatest(survey* s, const surveyreport& r, const std::string& month, int64_t date, int64_t id) {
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
    if ((rc = monthly(s, ktakesites, month, old, oldarticles)) != SQLITE_OK) return rc;
    if ((rc = monthly(s, kdropsites, month, old, oldarticles)) != SQLITE_OK) return rc;
    if ((rc = monthly(s, ktakelinks, month, old, oldarticles)) != SQLITE_OK) return rc;
    if ((rc = monthly(s, kdroplinks, month, old, oldarticles)) != SQLITE_OK) return rc;
  }
  if ((rc = monthly(s, kaddsites, month, id, r.articles)) != SQLITE_OK) return rc;
  if ((rc = monthly(s, kaddlinks, month, id, r.articles)) != SQLITE_OK) return rc;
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

void bindplace(query* q, int at, const mailmessage& m) {
  q->bind(at, m.source);
  if (m.offset >= 0) q->bind(at + 1, m.offset); else q->bindnull(at + 1);
  if (!m.messageid.empty()) q->bind(at + 2, m.messageid); else q->bindnull(at + 2);
}

// Stores one report that passed; *isnew is false when it was there.
int storereport(survey* s, const surveyreport& r, const mailmessage& m, int64_t date, bool* isnew) {
  std::string month = monthof(date);
  int64_t id;
  {
    query q(s, "INSERT INTO report(host, version, level, articles, meanage, date, month, source, byteoffset, "
               "messageid, stored, hash, text) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
               "ON CONFLICT(host, hash) DO NOTHING");
    q.bind(1, r.host).bind(2, r.version).bind(3, r.level).bind(4, r.articles);
    q.bind(5, r.meanage).bind(6, date).bind(7, month);
    bindplace(&q, 8, m);
    q.bind(11, static_cast<int64_t>(now())).bind(12, texthash(r.text)).bind(13, r.text);
    int rc = q.run();
    if (rc != SQLITE_OK) return rc;
    *isnew = sqlite3_changes(s->db) == 1;
    if (!*isnew) return SQLITE_OK;
    id = sqlite3_last_insert_rowid(s->db);
  }
  {
    // The rows go in a batch to a statement: one statement per row would
    // cost more in starting it than in the row.
    static const std::string batch = rowsof("INSERT INTO site(report, site, count) VALUES", 3, kbatch);
    size_t i = 0;
    for (; i + kbatch <= r.sites.size(); i += kbatch) {
      query q(s, batch.c_str());
      for (size_t k = 0; k < kbatch; k++) {
        int64_t site;
        int rc = nameid(s, r.name(r.sites[i + k].name), &site);
        if (rc != SQLITE_OK) return rc;
        int at = static_cast<int>(3 * k);
        q.bind(at + 1, id).bind(at + 2, site).bind(at + 3, r.sites[i + k].count);
      }
      int rc = q.run();
      if (rc != SQLITE_OK) return rc;
    }
    query q(s, "INSERT INTO site(report, site, count) VALUES(?1, ?2, ?3)");
    for (; i < r.sites.size(); i++) {
      int64_t site;
      int rc = nameid(s, r.name(r.sites[i].name), &site);
      if (rc == SQLITE_OK) rc = q.bind(1, id).bind(2, site).bind(3, r.sites[i].count).run();
      if (rc != SQLITE_OK) return rc;
    }
  }
  {
    query q(s, "INSERT INTO link(report, receiver, sender, count) VALUES(?1, ?2, ?3, ?4)");
    for (const reportlink& e : r.links) {
      int64_t receiver, sender;
      int rc = nameid(s, r.name(e.receiver), &receiver);
      if (rc == SQLITE_OK) rc = nameid(s, r.name(e.sender), &sender);
      if (rc == SQLITE_OK) rc = q.bind(1, id).bind(2, receiver).bind(3, sender).bind(4, e.count).run();
      if (rc != SQLITE_OK) return rc;
    }
  }
  return becomelatest(s, r, month, date, id);
}

int storerejected(survey* s, const surveyreport& r, const mailmessage& m, int64_t date) {
  query q(s, "INSERT INTO rejected(host, reason, source, byteoffset, messageid, date, month, stored, hash, text) "
             "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(hash) DO NOTHING");
  if (r.host.empty()) q.bindnull(1); else q.bind(1, r.host);
  q.bind(2, r.reason);
  bindplace(&q, 3, m);
  q.bind(6, date).bind(7, monthof(date)).bind(8, static_cast<int64_t>(now()));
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

int addmessage(survey* s, const mailmessage& m, const addoptions& o, addtally* t) {
  std::vector<surveyreport> reports;
  for (const std::string& text : m.texts)
    for (surveyreport& r : findreports(text)) reports.push_back(std::move(r));
  t->messages++;
  if (reports.empty()) return kexitok;
  int64_t date = o.dated ? o.date : m.date;
  addtally here;
  int rc = writetransaction(s, [&]() {
    here = addtally{};
    for (const surveyreport& r : reports) {
      int e;
      if (!r.reason.empty()) {
        e = storerejected(s, r, m, date);
        here.rejected++;
      } else {
        bool isnew = false;
        e = storereport(s, r, m, date, &isnew);
        (isnew ? here.stored : here.already)++;
      }
      if (e != SQLITE_OK) return e;
    }
    return SQLITE_OK;
  });
  if (rc != SQLITE_OK) return sqlfailure(s, rc);
  t->stored += here.stored;
  t->already += here.already;
  t->rejected += here.rejected;
  // Said once the message is stored, so that a retried transaction does
  // not say it twice.
  std::string place = placeof(m);
  for (const surveyreport& r : reports)
    if (!r.reason.empty())
      say("%s: report from %s: %s\n", place.c_str(), r.host.empty() ? "(unknown)" : r.host.c_str(), r.reason.c_str());
  return kexitok;
}

int addsources(survey* s, const std::vector<std::string>& sources, const addoptions& o, addtally* t) {
  bool unread = false;
  for (const std::string& src : sources) {
    int status = kexitok;
    int64_t before = t->stored + t->already + t->rejected;
    int r = readsource(src, [&](mailmessage& m) {
      status = addmessage(s, m, o, t);
      return status == kexitok;
    });
    if (status != kexitok) return status;
    if (r < 0) {
      unread = true;
      continue;
    }
    if (t->stored + t->already + t->rejected == before)
      say("%s: no report\n", src == "-" ? "standard input" : src.c_str());
  }
  if (unread) return kexitnoinput;
  if (t->stored + t->already + t->rejected == 0) return kexitdata;
  return kexitok;
}

}  // namespace wendrel
