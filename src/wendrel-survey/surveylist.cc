/*
 * Runs the survey's listing queries and turns their rows into plain text on an outbuf. The two
 * tables, of servers and of keys, gather their rows in a rowtable and write it once the query has
 * ended, so a database failure leaves no half table behind. Rejected reports go out line by line
 * as they are read, and a stored report is copied out as it stands. Where a query depends on what
 * the file's schema holds, s->schema chooses it before it is prepared.
 */
#include "surveylist.h"

#include "escape.h"
#include "mailsource.h"
#include "rowtable.h"
#include "surveytime.h"

namespace wendrel {

bool writeservers(survey* s, const std::string& month, outbuf* o, std::string* err) {
// The column is spliced in as SQL text because a query naming a column the file lacks could not be
// prepared. UNION merges a host found in both tables into one row, and k = 1 picks its latest
// report, the higher id among equal dates. The count of months ignores ?1 on purpose of the
// listing: it spans the whole survey.
#define SERVERS(verified)                                                                                    \
  "WITH hosts AS ("                                                                                          \
  "  SELECT host FROM report WHERE ?1 IS NULL OR month = ?1"                                                    \
  "  UNION SELECT host FROM rejected WHERE host IS NOT NULL AND (?1 IS NULL OR month = ?1)),"                   \
  " last AS ("                                                                                               \
  "  SELECT host, date, articles, " verified " AS verified,"                                                 \
  "  row_number() OVER (PARTITION BY host ORDER BY date DESC, id DESC) AS k"                                 \
  "  FROM report WHERE ?1 IS NULL OR month = ?1)"                                                               \
  " SELECT h.host, l.date, l.articles,"                                                                      \
  "  (SELECT count(DISTINCT month) FROM report AS r WHERE r.host = h.host),"                                 \
  "  (SELECT count(*) FROM rejected AS j WHERE j.host = h.host AND (?1 IS NULL OR j.month = ?1)), l.verified"   \
  " FROM hosts AS h LEFT JOIN last AS l ON l.host = h.host AND l.k = 1"                                      \
  " ORDER BY h.host"
  // A file of a schema before 3 is read as it is: none of its reports was verified.
  query q(s, s->schema >= 3 ? SERVERS("verified") : SERVERS("NULL"));
#undef SERVERS
  bindmonth(*s, &q, 1, month);
  // The cells pushed below must follow this order; the host comes first in the query but last in
  // the table.
  rowtable t{{"latest", "articles", "months", "rejected", "verified", "host"},
             {false, true, true, true, false, false},
             {}};
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    // The LEFT JOIN leaves the date NULL for a host with no report in the range. Its two counts
    // are still printed: a host with reports in four other months and one rejected in this one
    // shows "-", "-", 4, 1.
    bool reported = !q.null(1);
    t.rows.push_back({reported ? dayof(q.integer(1)) : "-", reported ? std::to_string(q.integer(2)) : "-",
                      std::to_string(q.integer(3)), std::to_string(q.integer(4)),
                      q.null(5) ? std::string("-") : std::string(q.text(5)), std::string(q.text(0))});
  }
  if (rc != SQLITE_DONE) return sqlfailure(s, rc, err);
  writetexttable(o, t);
  return true;
}

bool writekeys(survey* s, outbuf* o, std::string* err) {
  rowtable t{{"host", "fingerprint", "enrolled"}, {false, false, false}, {}};
  // A file of a schema before 3 has no keys, and is read as it is.
  if (s->schema >= 3) {
    query q(s, "SELECT host, fingerprint, enrolled FROM key ORDER BY host");
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
      t.rows.push_back({std::string(q.text(0)), std::string(q.text(1)), dayof(q.integer(2))});
    if (rc != SQLITE_DONE) return sqlfailure(s, rc, err);
  }
  writetexttable(o, t);
  return true;
}

// The older query selects NULL as its seventh column, so the column numbers used below hold for
// both.
bool writerejected(survey* s, outbuf* o, std::string* err) {
  // A survey of the first schema kept no From address.
  query q(s, s->schema >= 2 ? "SELECT date, source, byteoffset, messageid, host, reason, sender FROM rejected "
                              "ORDER BY stored DESC, id DESC"
                            : "SELECT date, source, byteoffset, messageid, host, reason, NULL FROM rejected "
                              "ORDER BY stored DESC, id DESC");
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    mailmessage m;
    m.source = q.text(1);
    // An offset of -1 stands for a row that recorded none, since 0 is a real position.
    m.offset = q.null(2) ? -1 : q.integer(2);
    m.messageid = q.text(3);
    m.from = q.text(6);
    // Where, from whom and why all come from the mail: escaped for the
    // terminal as the tables are.
    std::string said = fullplaceof(m) + ": report from " +
                       (q.null(4) ? std::string("(unknown)") : std::string(q.text(4))) + ": " + std::string(q.text(5));
    std::string line = dayof(q.integer(0)) + "  ";
    termescape(&line, said.data(), said.size());
    // Added after the escaping, which is meant for the mail's text and not for the line's own end.
    line += '\n';
    put(o, line.data(), line.size());
  }
  if (rc != SQLITE_DONE) return sqlfailure(s, rc, err);
  return true;
}

bool writeshow(survey* s, const std::string& host, const std::string& month, outbuf* o, std::string* err) {
  // The same order as in writeservers(), so the text is that of the report whose date is listed
  // there.
  query q(s, "SELECT text FROM report WHERE host = ?1 AND (?2 IS NULL OR month = ?2) ORDER BY date DESC, id DESC LIMIT 1");
  q.bind(1, host);
  bindmonth(*s, &q, 2, month);
  int rc = q.step();
  if (rc == SQLITE_DONE) {
    *err = s->path + ": no report from " + host + (month.empty() ? "" : " in " + month);
    return false;
  }
  if (rc != SQLITE_ROW) return sqlfailure(s, rc, err);
  // The view points into q's current row, so it is used up before q steps again or ends.
  std::string_view text = q.text(0);
  put(o, text.data(), text.size());
  return true;
}

}  // namespace wendrel
