#include "surveydb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "replacefile.h"
#include "surveytime.h"


namespace wendrel {

namespace {

int busywaitms = 60000;

constexpr char kschema[] = R"(
CREATE TABLE report(
  id INTEGER PRIMARY KEY,
  host TEXT NOT NULL,
  version TEXT NOT NULL,
  level INTEGER NOT NULL,
  articles INTEGER NOT NULL,
  meanage REAL NOT NULL,
  date INTEGER NOT NULL,
  month TEXT NOT NULL,
  source TEXT NOT NULL,
  byteoffset INTEGER,
  messageid TEXT,
  stored INTEGER NOT NULL,
  hash TEXT NOT NULL,
  text TEXT NOT NULL,
  UNIQUE(host, hash)
);
CREATE INDEX report_host ON report(host, month, date);
CREATE TABLE name(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE
);
CREATE TABLE site(
  report INTEGER NOT NULL,
  site INTEGER NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY(report, site)
) WITHOUT ROWID;
CREATE TABLE link(
  report INTEGER NOT NULL,
  receiver INTEGER NOT NULL,
  sender INTEGER NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY(report, receiver, sender)
) WITHOUT ROWID;
CREATE TABLE latest(
  month TEXT NOT NULL,
  host TEXT NOT NULL,
  report INTEGER NOT NULL,
  PRIMARY KEY(month, host)
) WITHOUT ROWID;
CREATE TABLE monthsite(
  month TEXT NOT NULL,
  site INTEGER NOT NULL,
  servers INTEGER NOT NULL,
  score INTEGER NOT NULL,
  articles INTEGER NOT NULL,
  PRIMARY KEY(month, site)
) WITHOUT ROWID;
CREATE TABLE monthlink(
  month TEXT NOT NULL,
  receiver INTEGER NOT NULL,
  sender INTEGER NOT NULL,
  servers INTEGER NOT NULL,
  score INTEGER NOT NULL,
  articles INTEGER NOT NULL,
  PRIMARY KEY(month, receiver, sender)
) WITHOUT ROWID;
CREATE VIEW reportsite AS
  SELECT s.report AS report, n.name AS name, s.count AS count FROM site AS s JOIN name AS n ON n.id = s.site;
CREATE VIEW reportlink AS
  SELECT l.report AS report, r.name AS receiver, e.name AS sender, l.count AS count
  FROM link AS l JOIN name AS r ON r.id = l.receiver JOIN name AS e ON e.id = l.sender;
CREATE TABLE rejected(
  id INTEGER PRIMARY KEY,
  host TEXT,
  reason TEXT NOT NULL,
  source TEXT NOT NULL,
  byteoffset INTEGER,
  messageid TEXT,
  date INTEGER NOT NULL,
  month TEXT NOT NULL,
  stored INTEGER NOT NULL,
  hash TEXT NOT NULL UNIQUE,
  text TEXT NOT NULL
);
CREATE INDEX rejected_host ON rejected(host, month);
)";

// A month of the text form ("YYYY-MM", as strftime writes the year) as
// the number the files of version 4 on keep.
#define MONTHNUMBER \
  "(CAST(substr(month, 1, length(month) - 3) AS INTEGER) * 12 + CAST(substr(month, -2) AS INTEGER) - 1)"

// What each version added to the one before: kupgrades[v - 2] takes a
// file of version v - 1 to version v. A new file is made by the first
// schema above and every step after it, so that an upgraded file and a
// new one are the same.
constexpr const char* kupgrades[] = {
    // 2: the From address of a rejected report's message.
    "ALTER TABLE rejected ADD COLUMN sender TEXT;",
    // 3: signed reports.
    R"(
ALTER TABLE report ADD COLUMN verified TEXT;
CREATE TABLE key(
  host TEXT PRIMARY KEY,
  fingerprint TEXT NOT NULL UNIQUE,
  enrolled INTEGER NOT NULL,
  data BLOB NOT NULL
);
CREATE TABLE setting(
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)",
    // 4: months as numbers (year * 12 + month - 1), not text: the month
    // leads the keys of the sums, which every stored report searches
    // thousands of times, and a number compares in a fraction of the
    // time. SQLite changes no column's type in place: each table with a
    // month is made anew and its rows copied, in the order of its key.
    R"(
ALTER TABLE report RENAME TO report3;
CREATE TABLE report(
  id INTEGER PRIMARY KEY,
  host TEXT NOT NULL,
  version TEXT NOT NULL,
  level INTEGER NOT NULL,
  articles INTEGER NOT NULL,
  meanage REAL NOT NULL,
  date INTEGER NOT NULL,
  month INTEGER NOT NULL,
  source TEXT NOT NULL,
  byteoffset INTEGER,
  messageid TEXT,
  stored INTEGER NOT NULL,
  hash TEXT NOT NULL,
  text TEXT NOT NULL,
  verified TEXT,
  UNIQUE(host, hash)
);
INSERT INTO report SELECT id, host, version, level, articles, meanage, date, )" MONTHNUMBER R"(, source, byteoffset,
  messageid, stored, hash, text, verified FROM report3 ORDER BY id;
DROP TABLE report3;
CREATE INDEX report_host ON report(host, month, date);
ALTER TABLE latest RENAME TO latest3;
CREATE TABLE latest(
  month INTEGER NOT NULL,
  host TEXT NOT NULL,
  report INTEGER NOT NULL,
  PRIMARY KEY(month, host)
) WITHOUT ROWID;
INSERT INTO latest SELECT )" MONTHNUMBER R"( AS m, host, report FROM latest3 ORDER BY m, host;
DROP TABLE latest3;
ALTER TABLE monthsite RENAME TO monthsite3;
CREATE TABLE monthsite(
  month INTEGER NOT NULL,
  site INTEGER NOT NULL,
  servers INTEGER NOT NULL,
  score INTEGER NOT NULL,
  articles INTEGER NOT NULL,
  PRIMARY KEY(month, site)
) WITHOUT ROWID;
INSERT INTO monthsite SELECT )" MONTHNUMBER R"( AS m, site, servers, score, articles FROM monthsite3 ORDER BY m, site;
DROP TABLE monthsite3;
ALTER TABLE monthlink RENAME TO monthlink3;
CREATE TABLE monthlink(
  month INTEGER NOT NULL,
  receiver INTEGER NOT NULL,
  sender INTEGER NOT NULL,
  servers INTEGER NOT NULL,
  score INTEGER NOT NULL,
  articles INTEGER NOT NULL,
  PRIMARY KEY(month, receiver, sender)
) WITHOUT ROWID;
INSERT INTO monthlink SELECT )" MONTHNUMBER R"( AS m, receiver, sender, servers, score, articles FROM monthlink3
  ORDER BY m, receiver, sender;
DROP TABLE monthlink3;
ALTER TABLE rejected RENAME TO rejected3;
CREATE TABLE rejected(
  id INTEGER PRIMARY KEY,
  host TEXT,
  reason TEXT NOT NULL,
  source TEXT NOT NULL,
  byteoffset INTEGER,
  messageid TEXT,
  date INTEGER NOT NULL,
  month INTEGER NOT NULL,
  stored INTEGER NOT NULL,
  hash TEXT NOT NULL UNIQUE,
  text TEXT NOT NULL,
  sender TEXT
);
INSERT INTO rejected SELECT id, host, reason, source, byteoffset, messageid, date, )" MONTHNUMBER R"(, stored, hash,
  text, sender FROM rejected3 ORDER BY id;
DROP TABLE rejected3;
CREATE INDEX rejected_host ON rejected(host, month);
)",
};
static_assert(sizeof kupgrades / sizeof kupgrades[0] == kschemaversion - 1, "one upgrade step per version");
#undef MONTHNUMBER

int64_t monotonicms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool isbusy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

struct identity {
  int64_t app = 0;
  int64_t version = 0;
  int64_t objects = 0;
};

int readidentity(survey* s, identity* id);

// The three are read in one transaction: a first delivery creating the
// schema beside must not be seen half made (no mark yet, but tables).
int readidentityonce(survey* s, identity* id) {
  bool own = sqlite3_get_autocommit(s->db) != 0;
  int rc = own ? execsql(s, "BEGIN") : SQLITE_OK;
  if (rc != SQLITE_OK) return rc;
  rc = readidentity(s, id);
  if (own) {
    if (rc == SQLITE_OK) rc = execsql(s, "COMMIT");
    if (rc != SQLITE_OK && !sqlite3_get_autocommit(s->db)) execsql(s, "ROLLBACK");
  }
  return rc;
}

int readidentity(survey* s, identity* id) {
  int rc;
  {
    query a(s, "PRAGMA application_id");
    if (!a.ok()) return a.error();
    if ((rc = a.step()) != SQLITE_ROW) return rc;
    id->app = a.integer(0);
  }
  {
    query v(s, "PRAGMA user_version");
    if ((rc = v.step()) != SQLITE_ROW) return rc;
    id->version = v.integer(0);
  }
  query o(s, "SELECT count(*) FROM sqlite_schema");
  if (!o.ok()) return o.error();
  if ((rc = o.step()) != SQLITE_ROW) return rc;
  id->objects = o.integer(0);
  return SQLITE_OK;
}

// Why a database cannot be used, in *err; false when it can. A fresh one
// (no mark, no version, no table) can be, for writing.
bool refused(survey* s, const identity& id, std::string* err) {
  bool fresh = id.app == 0 && id.version == 0 && id.objects == 0;
  if (fresh && s->write) return false;
  if (fresh || id.app != ksurveyid) {
    *err = s->path + ": not a survey database";
  } else if (id.version > kschemaversion) {
    *err = s->path + ": made by a newer wendrel-survey (schema version " + std::to_string(id.version) +
           "; this one knows " + std::to_string(kschemaversion) + "); not touched";
  } else {
    return false;
  }
  return true;
}

// WAL lets readers go on while one writer writes. NORMAL keeps every
// commit whole through a crash or a power loss but leaves its sync to the
// next checkpoint: a run syncs the log once at its end (syncsurvey)
// instead of once per message, before the MTA is told anything is stored.
int walmode(survey* s) {
  int64_t deadline = monotonicms() + busywaitms;
  for (;;) {
    std::string mode;
    int rc;
    {
      query q(s, "PRAGMA journal_mode=WAL");
      rc = q.step();
      if (rc == SQLITE_ROW) mode = q.text(0);
    }
    // A file system that cannot share the log's index leaves the file in
    // its rollback journal, whose commits must each be synced.
    if (rc == SQLITE_ROW && mode == "wal") {
      // The log and its index stay when the last connection closes: made
      // once (by initsurvey, with the group of the survey's users), never
      // made anew by whoever comes next, with only that user's rights.
      // The log is cut back to 64 MiB then, and whenever it starts again.
      int persist = 1;
      sqlite3_file_control(s->db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
      return execsql(s, "PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit=67108864");
    }
    if (rc == SQLITE_ROW) return execsql(s, "PRAGMA synchronous=FULL");
    if (!isbusy(rc) || monotonicms() > deadline) return rc;
    sqlite3_sleep(10);
  }
}

}  // namespace

int setbusywait(int ms) {
  int old = busywaitms;
  busywaitms = ms;
  return old;
}

void bindmonth(const survey& s, query* q, int i, std::string_view month) {
  int64_t n;
  if (month.empty()) q->bindnull(i);
  else if (s.schema >= kmonthnumbers && monthnumber(month, &n)) q->bind(i, n);
  else q->bind(i, month);
}

int execsql(survey* s, const char* sql) { return sqlite3_exec(s->db, sql, nullptr, nullptr, nullptr); }

namespace {

// The system's error behind a file SQLite could not open or write, where
// SQLite has none or the wrong one: denied a file for writing, it tries
// it again read-only, and that retry's ENOENT (the file was to be
// created) stands in for the first error; a log it could not create
// beside the database makes the database read-only, with no error at
// all. The directory it may not create files in is then the cause.
int openerror(const survey* s, int sys) {
  if ((sys != ENOENT && sys != 0) || !s->write) return sys;
  std::string dir = dirof(s->path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return sys;
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  return sys;
}

// False, with why in *err, when something is at `path` that is not a
// regular file: SQLite would open it (a FIFO blocks its reader) and make
// its journal or log beside it. Nothing there is for SQLite to say.
bool regularorabsent(const std::string& path, std::string* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return true;
  const char* kind = filetypename(st.st_mode);
  if (kind == nullptr) return true;
  *err = path + ": not a regular file (" + kind + ")";
  return false;
}

// False, with why in *err, when the file SQLite opened for writing is one
// it could only read: SQLite falls back to reading it and would fail at
// the first write, without the system's word for it.
bool writable(survey* s, std::string* err) {
  if (sqlite3_db_readonly(s->db, "main") != 1) return true;
  int fd = ::open(s->path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  int e = fd < 0 ? errno : EROFS;
  if (fd >= 0) ::close(fd);
  *err = s->path + ": unable to open database file (" + std::strerror(e) + ")";
  return false;
}

// Takes the schema from version `from` to this program's, inside the
// caller's transaction: user_version lives in the file's header, which
// the transaction writes with the rest.
int upgradesteps(survey* s, int64_t from) {
  for (int64_t v = from + 1; v <= kschemaversion; v++) {
    int rc = execsql(s, kupgrades[v - 2]);
    if (rc != SQLITE_OK) return rc;
  }
  char pragmas[96];
  std::snprintf(pragmas, sizeof pragmas, "PRAGMA application_id=%d; PRAGMA user_version=%d", ksurveyid,
                kschemaversion);
  return execsql(s, pragmas);
}

// Brings a survey of an older schema up to this one's, all of it in one
// transaction or none.
bool upgrade(survey* s, std::string* err) {
  if (s->schema >= kschemaversion) return true;
  int rc = writetransaction(s, [&]() {
    identity id;
    int r = readidentity(s, &id);
    // Another writer may have brought it up since it was looked at.
    if (r != SQLITE_OK || id.version >= kschemaversion) return r;
    return upgradesteps(s, id.version);
  });
  if (rc != SQLITE_OK) return sqlfailure(s, rc, err);
  s->schema = kschemaversion;
  return true;
}

}  // namespace

bool sqlfailure(survey* s, int rc, std::string* err) {
  const char* what = s->db != nullptr && sqlite3_extended_errcode(s->db) == rc ? sqlite3_errmsg(s->db)
                     : !s->failure.empty()                                      ? s->failure.c_str()
                                                                                : sqlite3_errstr(rc);
  int sys = s->db != nullptr ? sqlite3_system_errno(s->db) : 0;
  int base = rc & 0xff;
  if (base == SQLITE_CANTOPEN || base == SQLITE_READONLY) sys = openerror(s, sys);
  *err = s->path + ": " + what;
  if ((base == SQLITE_CANTOPEN || base == SQLITE_READONLY || base == SQLITE_IOERR || base == SQLITE_FULL) && sys != 0)
    *err += std::string(" (") + std::strerror(sys) + ")";
  return false;
}

bool opensurvey(survey* s, const std::string& path, bool write, std::string* err) {
  s->path = path;
  s->write = write;
  if (!regularorabsent(path, err)) return false;
  int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  int rc = sqlite3_open_v2(path.c_str(), &s->db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return sqlfailure(s, rc, err);
  sqlite3_extended_result_codes(s->db, 1);
  sqlite3_busy_timeout(s->db, busywaitms);
  if (write && !writable(s, err)) return false;

  // Look before touching: a foreign file must not even be turned to WAL.
  identity id;
  rc = readidentityonce(s, &id);
  if ((rc & 0xff) == SQLITE_NOTADB) {
    *err = path + ": not a survey database";
    return false;
  }
  if (rc != SQLITE_OK) return sqlfailure(s, rc, err);
  if (refused(s, id, err)) return false;
  if (id.app == ksurveyid) s->schema = id.version;
  if (!write) return true;
  if ((rc = walmode(s)) != SQLITE_OK) return sqlfailure(s, rc, err);
  // The journal of a savepoint (one for each report stored) in memory:
  // past its first 64 KiB SQLite writes it to a temporary file, page by
  // page, for every report.
  if ((rc = execsql(s, "PRAGMA temp_store=MEMORY")) != SQLITE_OK) return sqlfailure(s, rc, err);
  if (id.app == ksurveyid) return upgrade(s, err);

  // Many first deliveries may race to create it: the one that gets the
  // write lock first does, the others find it made.
  bool stop = false;
  rc = writetransaction(s, [&]() {
    int r = readidentity(s, &id);
    if (r != SQLITE_OK) return r;
    if (id.app == ksurveyid || id.objects != 0 || id.version != 0 || id.app != 0) {
      stop = refused(s, id, err);
      return SQLITE_OK;
    }
    if ((r = execsql(s, kschema)) != SQLITE_OK) return r;
    return upgradesteps(s, 1);
  });
  if (rc != SQLITE_OK) return sqlfailure(s, rc, err);
  return !stop;
}

void closesurvey(survey* s) {
  for (auto& [sql, st] : s->statements) sqlite3_finalize(st);
  s->statements.clear();
  if (s->db != nullptr) sqlite3_close(s->db);
  s->db = nullptr;
}

int writetransaction(survey* s, const std::function<int()>& body) {
  int64_t deadline = monotonicms() + busywaitms;
  for (;;) {
    // The busy timeout waits inside each statement; a busy result that
    // comes back anyway (a snapshot gone stale, a recovery under way, the
    // wait used up) starts the whole transaction again while time is left.
    s->failure.clear();
    int rc = execsql(s, "BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) {
      s->freshnames.clear();
      rc = body();
      if (rc == SQLITE_OK) rc = execsql(s, "COMMIT");
      if (rc == SQLITE_OK) {
        s->freshnames.clear();
        s->unsynced = true;
        return SQLITE_OK;
      }
      // The names this transaction numbered are gone with it.
      for (const std::string& n : s->freshnames) s->names.erase(n);
      s->freshnames.clear();
      // The rollback would replace the error's message with its own. A
      // message taken where the error arose stands: statements run after
      // it (a savepoint's release) have replaced SQLite's already.
      if (s->failure.empty()) s->failure = sqlite3_errmsg(s->db);
      if (!sqlite3_get_autocommit(s->db)) execsql(s, "ROLLBACK");
    }
    if (!isbusy(rc) || monotonicms() >= deadline) return rc;
    sqlite3_sleep(5);
  }
}

int syncsurvey(survey* s) {
  if (!s->unsynced) return SQLITE_OK;
  // The log's own handle: SQLite keeps it open as long as the connection
  // is in WAL mode, and syncs it as a commit under synchronous=FULL would
  // (the directory too, the first time, when the log is new). Frames that
  // a checkpoint has moved into the database were synced there by it
  // before the log could be started again.
  sqlite3_file* wal = nullptr;
  int rc = sqlite3_file_control(s->db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal);
  if (rc != SQLITE_OK) return rc;
  if (wal == nullptr || wal->pMethods == nullptr) {
    // No log open: the commits went through a rollback journal, which
    // syncs on commit.
    s->unsynced = false;
    return SQLITE_OK;
  }
  rc = wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL);
  if (rc != SQLITE_OK) {
    s->failure = std::string(sqlite3_errstr(rc)) + " while syncing the write-ahead log";
    return rc;
  }
  s->unsynced = false;
  return SQLITE_OK;
}

query::query(survey* s, const char* sql) {
  auto it = s->statements.find(sql);
  if (it != s->statements.end()) {
    st_ = it->second;
    return;
  }
  rc_ = sqlite3_prepare_v3(s->db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr);
  if (rc_ != SQLITE_OK) {
    st_ = nullptr;
    return;
  }
  s->statements.emplace(sql, st_);
}

query::~query() {
  if (st_ != nullptr) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
}

query& query::bind(int i, int64_t v) {
  if (st_ != nullptr) sqlite3_bind_int64(st_, i, v);
  return *this;
}

query& query::bind(int i, std::string_view v) {
  // SQLite keeps text as bytes: names that are not UTF-8 come back as they went in.
  if (st_ != nullptr) sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

query& query::bindblob(int i, std::string_view v) {
  if (st_ != nullptr) sqlite3_bind_blob64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT);
  return *this;
}

query& query::bindnull(int i) {
  if (st_ != nullptr) sqlite3_bind_null(st_, i);
  return *this;
}

int query::step() { return st_ == nullptr ? rc_ : sqlite3_step(st_); }

int query::run() {
  int rc;
  while ((rc = step()) == SQLITE_ROW) {
  }
  // Ready for the next bindings: a statement run to its end binds nothing
  // until it is reset.
  if (st_ != nullptr) sqlite3_reset(st_);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int64_t query::integer(int col) { return sqlite3_column_int64(st_, col); }

double query::real(int col) { return sqlite3_column_double(st_, col); }

std::string_view query::text(int col) {
  const unsigned char* p = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::string_view query::blob(int col) {
  const void* p = sqlite3_column_blob(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
}

bool query::null(int col) { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

}  // namespace wendrel
