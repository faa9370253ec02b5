// Helpers of the survey's tests: reports made by the real wendrel, mail
// made around them by Python's email package, the survey binary, and a
// look into the database once the program is done with it.
#ifndef WENDREL_SURVEY_TESTUTIL_H
#define WENDREL_SURVEY_TESTUTIL_H

#include <string>
#include <vector>

#include "testutil.h"

namespace wendrel {

// The report wendrel prints for `paths` with -host `host`.
std::string wendrelreport(const std::string& paths, const std::string& host);

// The report of the shipped example, for `host` (its own local host by
// default).
std::string examplereport(const std::string& host = "news.local.example.net");

// The real 1993 headers cut into `n` parts of whole lines; empty when the
// data is not there.
std::vector<std::string> realparts(size_t n);

// Runs tests/survey_mail.py with `args` in `dir`; fails the test when it
// does not succeed.
void makemail(const std::string& dir, const std::vector<std::string>& args);

// Runs wendrel-survey with `args` in `dir`.
runresult surveyrun(const std::string& dir, const std::vector<std::string>& args, const std::string& input = "",
                 const std::string& stdinpath = "");

// The rows of `sql` on the database file `db` (each row's columns joined
// by '|'), with `params` bound as text to ?1, ?2, ...
std::vector<std::string> sqlrows(const std::string& db, const std::string& sql,
                                 const std::vector<std::string>& params = {});
std::string sqlvalue(const std::string& db, const std::string& sql, const std::vector<std::string>& params = {});

// What a report says, read the simple way: "name count" per first-section
// line, and "receiver sender count" per link of the second section,
// continuation lines joined; each sorted.
struct reportlines {
  std::vector<std::string> sites;
  std::vector<std::string> links;
};
reportlines readreport(const std::string& text);

// The same from the database, for the report of `host` with `hash`'s text
// (any of the host's reports when `text` is empty).
reportlines storedreport(const std::string& db, const std::string& host, const std::string& text = "");

// Whether the month aggregates equal what the latest reports add up to,
// and every stored report has all of its rows; empty when so, else what
// differs.
std::string surveyconsistency(const std::string& db);

// A GnuPG home of the test's own, in which it makes keys and signs as a
// reporting server's administrator would (gpg --homedir, never the
// user's ~/.gnupg); the agent that making keys starts is stopped when the
// home goes.
class testgnupg {
 public:
  testgnupg();
  ~testgnupg();
  testgnupg(const testgnupg&) = delete;
  testgnupg& operator=(const testgnupg&) = delete;

  const std::string& home() const { return d_.path; }
  // gpg --homedir HOME --batch ARGS; fails the test unless it succeeds.
  std::string gpg(const std::vector<std::string>& args, const std::string& input = "");
  // Makes an ed25519 signing key without a passphrase for `uid` (expiring
  // `expire`, "never" by default; `faketime` makes it at that time, as
  // gpg's --faked-system-time takes it); returns its fingerprint.
  std::string makekey(const std::string& uid, const std::string& expire = "never", const std::string& faketime = "");
  // The public key, armoured or binary.
  std::string exportkey(const std::string& fpr, bool armour);
  // `text` signed by gpg --clearsign.
  std::string clearsign(const std::string& fpr, const std::string& text, const std::string& faketime = "");
  // Revokes the key with the certificate gpg made along with it.
  void revoke(const std::string& fpr);

 private:
  scratchdir d_;
};

// Whether gpg and gpgconf are here; the tests of signatures are skipped
// (with a message) where they are not.
bool havegnupg();

// Replaces the first `from` in `s` with `to`; fails the test when there is none.
std::string replaced(std::string s, const std::string& from, const std::string& to);

}  // namespace wendrel

#endif
