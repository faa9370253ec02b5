/*
 * Shared helpers for the survey tests: they run the programs, make reports, look into the survey's
 * database and keep a GnuPG home for test keys. A report's text goes through readreport and its
 * stored rows through storedreport, and both give the same sorted strings, so a test can compare
 * them directly. The database is opened read-only by sqlrows, on which the other database helpers
 * are built. For signatures, makekey comes first, and the fingerprint it returns is what the
 * exporting, signing and revoking calls take. Failures are recorded through GoogleTest, mostly
 * without stopping the caller.
 */
#include "survey_testutil.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "surveyadd.h"

namespace wendrel {

// EXPECT is used because ASSERT needs a function returning void; after a failed run the caller
// still gets whatever was printed.
std::string wendrelreport(const std::string& paths, const std::string& host) {
  scratchdir d;
  runresult r = runwendrelbin({"-host", host}, paths, d.path);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::string examplereport(const std::string& host) {
  return wendrelreport(readfile(sourcepath("examples/paths.txt")), host);
}

// Returns an empty vector when there is no data file, which lets a test skip itself.
std::vector<std::string> realparts(size_t n) {
  std::string file = realpathsfile();
  if (file.empty()) return {};
  std::vector<std::string> lines = splitlines(readfile(file));
  std::vector<std::string> parts(n);
  for (size_t i = 0; i < lines.size(); i++) parts[i * n / lines.size()] += lines[i] + "\n";
  return parts;
}

void makemail(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> a{sourcepath("tests/survey_mail.py")};
  a.insert(a.end(), args.begin(), args.end());
  runresult r = runbin("/usr/bin/python3", a, "", dir);
  // ASSERT leaves only this function; the calling test goes on unless it checks for the failure
  // itself.
  ASSERT_EQ(r.status, 0) << r.err;
}

// The exit status is left unchecked, since many tests expect a failure such as 2 for wrong usage.
runresult surveyrun(const std::string& dir, const std::vector<std::string>& args, const std::string& input,
                 const std::string& stdinpath) {
  return runbin(WENDREL_SURVEY_BIN, args, input, dir, stdinpath);
}

// Gives each row as its columns joined by '|'. A NULL column becomes empty text, so the two look
// alike to the caller.
std::vector<std::string> sqlrows(const std::string& db, const std::string& sql, const std::vector<std::string>& params) {
  std::vector<std::string> rows;
  sqlite3* h = nullptr;
  // Read-only mode also means that a missing database is a failure and is not created as an empty
  // one.
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << db << ": " << sqlite3_errmsg(h);
    // SQLite can hand out a handle even when opening fails, and it has to be closed as well.
    sqlite3_close(h);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(h);
    sqlite3_close(h);
    return rows;
  }
  // Parameters are numbered from 1 in SQL, so params[0] fills ?1. All are bound as text.
  for (size_t i = 0; i < params.size(); i++)
    sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(st); c++) {
      if (c > 0) row += '|';
      const unsigned char* t = sqlite3_column_text(st, c);
      if (t != nullptr) row.append(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, c)));
    }
    rows.push_back(row);
  }
  // The loop also stops on an error in the middle of the rows; only SQLITE_DONE means that the
  // result is complete.
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(h);
  sqlite3_finalize(st);
  sqlite3_close(h);
  return rows;
}

// No row and a first row with an empty value both give an empty string.
std::string sqlvalue(const std::string& db, const std::string& sql, const std::vector<std::string>& params) {
  std::vector<std::string> r = sqlrows(db, sql, params);
  return r.empty() ? std::string() : r[0];
}

reportlines readreport(const std::string& text) {
  reportlines r;
  int section = 0;
  for (const std::string& line : splitlines(text)) {
    if (line.rfind("ZCZC ", 0) == 0) {
      // Only begin lines advance the counter: 1 is the site section, 2 the link section. The text
      // must therefore hold a single report.
      section += line.rfind("ZCZC begin", 0) == 0;
      continue;
    }
    std::istringstream in(line);
    if (section == 1) {
      std::string count, name;
      std::getline(in, count, '\t');
      std::getline(in, name);
      // The count comes first in the text but last here, as in the stored rows: "4\ta" becomes "a
      // 4".
      r.sites.push_back(name + " " + count);
    } else if (section == 2) {
      // Each link takes four words after the receiver and H. "a H 2 Z c U 2 Z b U" gives "a c 2"
      // and "a b 2", and a line without senders gives nothing. Continuation lines need no special
      // care, as they repeat the receiver.
      std::string receiver, h, count, z, sender, u;
      in >> receiver >> h;
      while (in >> count >> z >> sender >> u) r.links.push_back(receiver + " " + sender + " " + count);
    }
  }
  std::sort(r.sites.begin(), r.sites.end());
  std::sort(r.links.begin(), r.links.end());
  return r;
}

reportlines storedreport(const std::string& db, const std::string& host, const std::string& text) {
  // With an empty text this picks the host's report with the lowest id, otherwise the one whose
  // hash matches. If there is none the subquery is NULL, which equals nothing, and both lists come
  // back empty.
  std::string which = "(SELECT id FROM report WHERE host = ?1 AND (?2 = '' OR hash = ?2) ORDER BY id LIMIT 1)";
  std::string hash = text.empty() ? "" : texthash(text);
  reportlines r;
  r.sites = sqlrows(db, "SELECT name || ' ' || count FROM reportsite WHERE report = " + which, {host, hash});
  r.links = sqlrows(db, "SELECT receiver || ' ' || sender || ' ' || count FROM reportlink WHERE report = " + which, {host, hash});
  std::sort(r.sites.begin(), r.sites.end());
  std::sort(r.links.begin(), r.links.end());
  return r;
}

// Recomputes the monthly tables from the stored reports and returns one line per disagreement, or
// an empty string when all checks hold.
std::string surveyconsistency(const std::string& db) {
  // Scores are whole billionths, rounded half up for each report before summing, so the order of
  // summing cannot matter. 16 of 24 articles gives (16000000000 + 12) / 24 = 666666667.
  const std::string sums =
      "SELECT l.month, s.site, count(*), sum((s.count * 1000000000 + r.articles / 2) / r.articles), sum(s.count) "
      "FROM latest AS l JOIN report AS r ON r.id = l.report JOIN site AS s ON s.report = r.id GROUP BY l.month, s.site";
  const std::string linksums =
      "SELECT l.month, k.receiver, k.sender, count(*), sum((k.count * 1000000000 + r.articles / 2) / r.articles), "
      "sum(k.count) FROM latest AS l JOIN report AS r ON r.id = l.report JOIN link AS k ON k.report = r.id "
      "GROUP BY l.month, k.receiver, k.sender";
  std::string why;
  // Each query selects violations, so every row it returns is a complaint. A query that fails
  // returns no rows here, but sqlrows has then recorded a test failure.
  auto none = [&](const std::string& what, const std::string& sql) {
    for (const std::string& row : sqlrows(db, sql)) why += what + ": " + row + "\n";
  };
  // EXCEPT finds only rows missing on its right side, so each comparison is made in both
  // directions.
  none("aggregate not summed", "SELECT * FROM monthsite EXCEPT " + sums);
  none("sum not aggregated", sums + " EXCEPT SELECT * FROM monthsite");
  none("link aggregate not summed", "SELECT * FROM monthlink EXCEPT " + linksums);
  none("link sum not aggregated", linksums + " EXCEPT SELECT * FROM monthlink");
  none("latest of another host or month",
       "SELECT l.month, l.host FROM latest AS l JOIN report AS r ON r.id = l.report "
       "WHERE r.host != l.host OR r.month != l.month");
  // The checks on either side start from the rows of latest and could not notice one that is
  // absent.
  none("host month without latest",
       "SELECT DISTINCT month, host FROM report EXCEPT SELECT month, host FROM latest");
  // A report is outdated if the same host and month has one of a later date, or one of the same
  // date with a higher id.
  none("not the latest",
       "SELECT l.month, l.host FROM latest AS l JOIN report AS r ON r.id = l.report JOIN report AS o "
       "ON o.host = l.host AND o.month = l.month AND (o.date > r.date OR (o.date = r.date AND o.id > r.id))");
  none("integrity", "SELECT * FROM pragma_integrity_check WHERE integrity_check != 'ok'");
  // Every report has as many site rows as its text has first-section lines.
  for (const std::string& row : sqlrows(db, "SELECT id, text, (SELECT count(*) FROM site WHERE report = id), "
                                            "(SELECT count(*) FROM link WHERE report = id) FROM report")) {
    // The text may contain '|' itself, so the id is split off at the first one and the two counts
    // at the last two.
    size_t a = row.find('|'), c = row.rfind('|'), b = row.rfind('|', c - 1);
    reportlines l = readreport(row.substr(a + 1, b - a - 1));
    std::string have = row.substr(b + 1);
    std::string want = std::to_string(l.sites.size()) + "|" + std::to_string(l.links.size());
    if (have != want) why += "report " + row.substr(0, a) + " has " + have + " rows, its text " + want + "\n";
  }
  return why;
}

// gpg complains about a home directory that others can access.
testgnupg::testgnupg() { ::chmod(d_.path.c_str(), 0700); }

// gpg starts an agent in the background for this home, which would otherwise outlive the test.
testgnupg::~testgnupg() {
  runbin("/usr/bin/gpgconf", {"--homedir", d_.path, "--kill", "all"}, "", d_.path);
}

// The options keep gpg from asking anything, as no one is there to answer.
std::string testgnupg::gpg(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> a{"--homedir", d_.path, "--batch", "--yes", "--no-tty"};
  a.insert(a.end(), args.begin(), args.end());
  runresult r = runbin("/usr/bin/gpg", a, input, d_.path);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::string testgnupg::makekey(const std::string& uid, const std::string& expire, const std::string& faketime) {
  // An empty passphrase given by loopback makes a key that can sign without a prompt.
  std::vector<std::string> a{"--passphrase", "", "--pinentry-mode", "loopback"};
  if (!faketime.empty()) a.insert(a.end(), {"--faked-system-time", faketime});
  a.insert(a.end(), {"--quick-gen-key", uid, "ed25519", "sign", expire});
  gpg(a);
  // The "=" asks for an exact match of the user ID, so a key whose ID merely contains uid is not
  // listed.
  std::string listed = gpg({"--with-colons", "--list-keys", "=" + uid});
  size_t at = listed.find("\nfpr:");
  EXPECT_NE(at, std::string::npos) << listed;
  if (at == std::string::npos) return "";
  size_t end = listed.find('\n', at + 1);
  std::string line = listed.substr(at + 1, end - at - 1);
  // fpr:::::::::FINGERPRINT:
  size_t last = line.rfind(':', line.size() - 2);
  // The record ends in a colon, so the search for the colon before the fingerprint starts one
  // character earlier. For "fpr:::::::::ABCD:", 17 characters long, last is 11, and 4 characters
  // from index 12 are returned.
  return line.substr(last + 1, line.size() - last - 2);
}

std::string testgnupg::exportkey(const std::string& fpr, bool armour) {
  std::vector<std::string> a;
  if (armour) a.push_back("--armor");
  a.insert(a.end(), {"--export", fpr});
  return gpg(a);
}

std::string testgnupg::clearsign(const std::string& fpr, const std::string& text, const std::string& faketime) {
  std::vector<std::string> a;
  if (!faketime.empty()) a.insert(a.end(), {"--faked-system-time", faketime});
  // The home may hold several keys, so the signer is named explicitly.
  a.insert(a.end(), {"--local-user", fpr, "--clearsign"});
  return gpg(a, text);
}

// Works for keys generated in this home, since gpg writes the certificate when it makes the key.
// Exports made afterwards carry the revocation.
void testgnupg::revoke(const std::string& fpr) {
  // gpg guards the certificate it keeps against an import by mistake
  // with a colon before its armour line.
  std::string cert = readfile(d_.path + "/openpgp-revocs.d/" + fpr + ".rev");
  cert = replaced(cert, ":-----BEGIN PGP PUBLIC KEY BLOCK-----", "-----BEGIN PGP PUBLIC KEY BLOCK-----");
  gpg({"--import"}, cert);
}

bool havegnupg() { return fileexists("/usr/bin/gpg") && fileexists("/usr/bin/gpgconf"); }

// Changes the first occurrence only. If there is none the test fails, so that it cannot go on
// unnoticed with unchanged text.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

}  // namespace wendrel
