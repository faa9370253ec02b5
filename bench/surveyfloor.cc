// The floor under wendrel-survey add: the rows a finished survey holds
// (every table: the reports, names, sites and links, and the month sums
// and latest reports add keeps up to date), read into memory from it and
// then inserted into a new database of the same tables in one
// transaction, the way SQLite takes them fastest (prepared statements,
// each table in its key's order, the same WAL journal and synchronous
// setting as the survey). Prints the seconds the inserts and the commit
// took, so that bench/survey.sh can set add's time beside it.
//   surveyfloor SURVEY.db NEW.db
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

void die(sqlite3* db, const char* what) {
  std::fprintf(stderr, "surveyfloor: %s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

struct cell {
  int type = SQLITE_NULL;
  sqlite3_int64 i = 0;
  double r = 0;
  std::string t;
};
using row = std::vector<cell>;

std::vector<row> readrows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(db, sql.c_str());
  std::vector<row> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    row r(static_cast<size_t>(sqlite3_column_count(st)));
    for (size_t c = 0; c < r.size(); c++) {
      int k = static_cast<int>(c);
      r[c].type = sqlite3_column_type(st, k);
      if (r[c].type == SQLITE_INTEGER) r[c].i = sqlite3_column_int64(st, k);
      if (r[c].type == SQLITE_FLOAT) r[c].r = sqlite3_column_double(st, k);
      if (r[c].type == SQLITE_TEXT || r[c].type == SQLITE_BLOB)
        r[c].t.assign(static_cast<const char*>(sqlite3_column_blob(st, k)),
                      static_cast<size_t>(sqlite3_column_bytes(st, k)));
    }
    rows.push_back(std::move(r));
  }
  sqlite3_finalize(st);
  return rows;
}

void insertrows(sqlite3* db, const std::string& table, const std::vector<row>& rows) {
  if (rows.empty()) return;
  std::string sql = "INSERT INTO " + table + " VALUES(";
  for (size_t c = 0; c < rows[0].size(); c++) sql += c == 0 ? "?" : ",?";
  sql += ")";
  sqlite3_stmt* st;
  if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
    die(db, sql.c_str());
  for (const row& r : rows) {
    for (size_t c = 0; c < r.size(); c++) {
      int k = static_cast<int>(c + 1);
      switch (r[c].type) {
        case SQLITE_INTEGER: sqlite3_bind_int64(st, k, r[c].i); break;
        case SQLITE_FLOAT: sqlite3_bind_double(st, k, r[c].r); break;
        case SQLITE_TEXT: sqlite3_bind_text64(st, k, r[c].t.data(), r[c].t.size(), SQLITE_STATIC, SQLITE_UTF8); break;
        case SQLITE_BLOB: sqlite3_bind_blob64(st, k, r[c].t.data(), r[c].t.size(), SQLITE_STATIC); break;
        default: sqlite3_bind_null(st, k);
      }
    }
    if (sqlite3_step(st) != SQLITE_DONE) die(db, table.c_str());
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: surveyfloor SURVEY.db NEW.db\n");
    return 2;
  }
  sqlite3* from;
  if (sqlite3_open_v2(argv[1], &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die(from, argv[1]);
  std::vector<std::string> tables;
  for (const row& r : readrows(from, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY rootpage"))
    tables.push_back(r[0].t);
  std::vector<std::string> schema;
  // Tables before the indexes and views on them: a table made anew by an
  // upgrade may have a root page after theirs.
  for (const row& r : readrows(from, "SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL "
                                     "ORDER BY type != 'table', rootpage"))
    schema.push_back(r[0].t);
  std::vector<std::vector<row>> rows;
  // In each table's key order, as add's rows go in.
  for (const std::string& t : tables) rows.push_back(readrows(from, "SELECT * FROM " + t + " ORDER BY 1, 2"));
  sqlite3_close(from);

  sqlite3* to;
  if (sqlite3_open(argv[2], &to) != SQLITE_OK) die(to, argv[2]);
  if (sqlite3_exec(to, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK)
    die(to, "pragmas");
  for (const std::string& sql : schema)
    if (sqlite3_exec(to, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die(to, sql.c_str());
  auto start = std::chrono::steady_clock::now();
  if (sqlite3_exec(to, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) die(to, "BEGIN");
  for (size_t i = 0; i < rows.size(); i++) insertrows(to, tables[i], rows[i]);
  if (sqlite3_exec(to, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die(to, "COMMIT");
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  sqlite3_close(to);
  std::printf("%.2f\n", took.count());
  return 0;
}
