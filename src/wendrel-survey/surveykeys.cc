/*
 * Turns OpenPGP key files into enrolled keys and keeps them in the survey's database, one per
 * host, beside the setting that says whether reports must be signed. A file's bytes pass through a
 * GnuPG home opened for that one call, where they are imported, listed, checked and exported
 * again. The functions that take a file return false with a line in *err; those that take a survey
 * return SQLite result codes.
 */
#include "surveykeys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"

namespace wendrel {

// Fills only the fingerprint and the data; the host and the time of enrolment are left as they
// were.
bool readkeyfile(std::string_view data, enrolledkey* key, std::string* err) {
  gnupghome h;
  if (!opengnupghome(&h, err)) return false;
  importcount n;
  std::vector<pgpkeyinfo> keys;
  bool ok = importkeys(&h, data, &n, err) && listkeys(&h, &keys, err);
  // Tested before the number of keys, so a file with a secret key gets this message however many
  // keys it holds.
  if (ok && n.secret > 0) {
    *err = "a secret key in it; enrol the public key (gpg --export)";
    ok = false;
  } else if (ok && keys.empty()) {
    *err = "no OpenPGP key in it";
    ok = false;
  } else if (ok && keys.size() > 1) {
    *err = std::to_string(keys.size()) + " keys in it; a host is enrolled with exactly one";
    ok = false;
  }
  // Stored as GnuPG exports it again: the public key alone, whatever else
  // the file held, and without third parties' signatures, which nothing
  // here looks at.
  if (ok) {
    key->fingerprint = keys[0].fingerprint;
    ok = exportkey(&h, key->fingerprint, &key->data, err);
  }
  // Reached after a failed check too, so an opened home is closed on every path.
  closegnupghome(&h);
  return ok;
}

bool loadkeyfile(const std::string& path, enrolledkey* key, std::string* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string data;
  bool ok = fd >= 0;
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  // Kept before close, which may change errno.
  int e = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    *err = path + ": " + std::strerror(e);
    return false;
  }
  if (!readkeyfile(data, key, err)) {
    *err = path + ": " + *err;
    return false;
  }
  return true;
}

// On an error the rows read before it stay in *keys.
int loadkeys(survey* s, std::vector<enrolledkey>* keys) {
  keys->clear();
  // A file of a schema before 3 is read as it is, and has no keys.
  if (s->schema < 3) return SQLITE_OK;
  query q(s, "SELECT host, fingerprint, enrolled, data FROM key ORDER BY host");
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    enrolledkey k;
    k.host = q.text(0);
    k.fingerprint = q.text(1);
    k.enrolled = q.integer(2);
    k.data = q.blob(3);
    keys->push_back(std::move(k));
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// SQLITE_CONSTRAINT with *other set means another host holds this key. Enrolling a host's own key
// again passes that test, puts the same fingerprint in *replaced and renews the time. The two
// lookups and the insert hold together only within one write transaction.
int enrolkey(survey* s, const enrolledkey& key, std::string* replaced, std::string* other) {
  replaced->clear();
  other->clear();
  {
    query q(s, "SELECT host FROM key WHERE fingerprint = ?1 AND host <> ?2");
    int rc = q.bind(1, key.fingerprint).bind(2, key.host).step();
    if (rc == SQLITE_ROW) {
      *other = q.text(0);
      return SQLITE_CONSTRAINT;
    }
    if (rc != SQLITE_DONE) return rc;
  }
  {
    query q(s, "SELECT fingerprint FROM key WHERE host = ?1");
    int rc = q.bind(1, key.host).step();
    if (rc == SQLITE_ROW) *replaced = q.text(0);
    else if (rc != SQLITE_DONE) return rc;
  }
  query q(s, "INSERT INTO key(host, fingerprint, enrolled, data) VALUES(?1, ?2, ?3, ?4) "
             "ON CONFLICT(host) DO UPDATE SET fingerprint = excluded.fingerprint, enrolled = excluded.enrolled, "
             "data = excluded.data");
  return q.bind(1, key.host).bind(2, key.fingerprint).bind(3, static_cast<int64_t>(now())).bindblob(4, key.data).run();
}

// An unknown host is no error: SQLITE_OK with *found false.
int removekey(survey* s, const std::string& host, bool* found) {
  query q(s, "DELETE FROM key WHERE host = ?1");
  int rc = q.bind(1, host).run();
  *found = rc == SQLITE_OK && sqlite3_changes(s->db) > 0;
  return rc;
}

// A missing row, or a value other than "signed", reads as false.
int requiresigned(survey* s, bool* yes) {
  *yes = false;
  if (s->schema < 3) return SQLITE_OK;
  query q(s, "SELECT value FROM setting WHERE name = 'require'");
  int rc = q.step();
  if (rc == SQLITE_ROW) *yes = q.text(0) == "signed";
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int setrequiresigned(survey* s, bool yes) {
  query q(s, "INSERT INTO setting(name, value) VALUES('require', ?1) "
             "ON CONFLICT(name) DO UPDATE SET value = excluded.value");
  return q.bind(1, std::string_view(yes ? "signed" : "any")).run();
}

}  // namespace wendrel
