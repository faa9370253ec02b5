// The survey's database: one SQLite file, its schema and its version,
// opened for reading or for writing, and the few ways of talking to it
// that every verb uses. Writers wait for each other (WAL mode, a busy
// timeout, whole transactions tried again), so that many deliveries at
// once are all stored; what cannot be stored now is a temporary failure
// for the caller (an MTA) to try again.
//
// A function here that fails returns false and puts one line in
// `std::string* err`: "PATH: why", the database's file in front.
#ifndef WENDREL_SURVEYDB_H
#define WENDREL_SURVEYDB_H

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wendrel {

// The schema version this program writes and reads (PRAGMA user_version),
// and the mark that tells its files from other SQLite files (PRAGMA
// application_id). Version 2 added the From address of a rejected
// report's message; version 3 the enrolled keys, the settings and the
// fingerprint that verified a report; version 4 keeps months as numbers
// (monthnumber) where they were "YYYY-MM" text. A file of an older
// version is read as it is and brought up to this one when it is opened
// for writing.
constexpr int kschemaversion = 4;
// The first version that keeps months as numbers.
constexpr int kmonthnumbers = 4;
constexpr int32_t ksurveyid = 0x57445256;

// Scores are kept as whole billionths, so that sums are exact whatever
// their order and a replaced report's share comes off again exactly.
constexpr int64_t kscoreunit = 1000000000;
// The largest sum a month keeps of a site's or a link's scores and
// articles; a report that would carry one past it is rejected.
constexpr int64_t kmaxsum = 9000000000000000000;

// The default database, in the working directory.
inline constexpr char kdefaultsurvey[] = "survey.db";

struct namehash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// A row of a report's sites (a: the site's number) or links (a: the
// receiver's, b: the sender's), in the order of the table's key.
struct keyrow {
  int64_t a = 0;
  int64_t b = 0;
  int64_t count = 0;
  bool operator<(const keyrow& o) const { return a != o.a ? a < o.a : b < o.b; }
};

struct survey {
  sqlite3* db = nullptr;
  std::string path;
  bool write = false;
  int64_t schema = kschemaversion;  // the file's schema version; an older one is read as it is
  std::string failure;  // SQLite's message for the error a rolled back transaction ended with
  std::unordered_map<const char*, sqlite3_stmt*> statements;  // by their SQL text's address
  // The ids of the names table this connection has met, and those of
  // them numbered by the transaction under way (forgotten if it fails).
  std::unordered_map<std::string, int64_t, namehash, std::equal_to<>> names;
  std::vector<std::string> freshnames;
  // The rows of the report being stored, kept for their room.
  std::vector<keyrow> siterows, linkrows;
  // A transaction was committed since the write-ahead log was last made
  // durable (syncsurvey).
  bool unsynced = false;
};

// Opens the survey at `path`. For writing it is created with its schema
// when it does not exist (or is an empty file). False, with why in *err,
// for a file that is not a survey database ("PATH: not a survey
// database"), one of a newer schema, something there that is not a
// regular file ("PATH: not a regular file (a FIFO)", refused before SQLite
// opens it, so that nothing is made beside it), one that is not there (for
// reading), or one that cannot be opened, created or set up now, with the
// system's error ("PATH: unable to open database file (Permission
// denied)"). A refused file is left as it was. One of an older schema is
// brought up to this one's when opened for writing, and read as it is.
bool opensurvey(survey* s, const std::string& path, bool write, std::string* err);
void closesurvey(survey* s);

// Puts "PATH: SQLite's message" for the SQLite result `rc` in *err, with
// the system's text after it in parentheses for the errors of opening,
// reading and writing files. Returns false, for its caller to return.
bool sqlfailure(survey* s, int rc, std::string* err);

// Runs `body` in one write transaction (BEGIN IMMEDIATE ... COMMIT) and
// tries it again from the start while the database is busy, for at most
// the busy wait. `body` returns SQLITE_OK or the SQLite error that stops
// it, after which everything it did is rolled back. Returns SQLITE_OK or
// the error. A committed transaction is whole (a crash or a power loss
// never leaves part of it), but it is durable only after syncsurvey.
int writetransaction(survey* s, const std::function<int()>& body);

// Makes every transaction this connection has committed durable on disk:
// one sync of the write-ahead log, however many were committed (what
// left the log before had been synced by the checkpoint that moved it).
// SQLITE_OK, at once when nothing was committed since the last call, or
// the error.
int syncsurvey(survey* s);

// One prepared statement of the survey, reset when the query goes. The
// statement is prepared once per connection and kept.
class query {
 public:
  query(survey* s, const char* sql);
  ~query();
  query(const query&) = delete;
  query& operator=(const query&) = delete;

  bool ok() const { return st_ != nullptr; }
  int error() const { return rc_; }  // the preparing error when !ok()
  query& bind(int i, int64_t v);
  query& bind(int i, std::string_view v);
  query& bindnull(int i);
  query& bindblob(int i, std::string_view v);
  // SQLITE_ROW, SQLITE_DONE or an error.
  int step();
  // Steps to the end and resets: SQLITE_OK or the error.
  int run();
  int64_t integer(int col);
  double real(int col);
  std::string_view text(int col);
  std::string_view blob(int col);
  bool null(int col);

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Binds the month `month` ("YYYY-MM") to parameter `i` in the form the
// file of `s` keeps months: its number from version kmonthnumbers on,
// the text before; NULL for an empty `month` (none asked for).
void bindmonth(const survey& s, query* q, int i, std::string_view month);

// Runs SQL without results (several statements); SQLITE_OK or the error.
int execsql(survey* s, const char* sql);

// Test seam: how long a writer waits for the database (milliseconds) before
// it gives up with a temporary failure. Returns the value it replaced.
int setbusywait(int ms);

}  // namespace wendrel

#endif
