/*
 * Converts between UTC times, day and month texts, and a running count of months. The parsers
 * check length and digits before any arithmetic, so the small helpers need no error path. Month
 * arithmetic turns the text into a number, adds, and turns it back, so year ends need no special
 * case.
 */
#include "surveytime.h"

#include <cstdio>
#include <ctime>

#include "clock.h"

namespace wendrel {

namespace {

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// Expects digits alone, few enough for an int; the callers here pass two or four.
int decimal(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool yearmonth(std::string_view s, int* y, int* m) {
  if (s.size() != 7 || s[4] != '-' || !digits(s.substr(0, 4)) || !digits(s.substr(5, 2))) return false;
  *y = decimal(s.substr(0, 4));
  *m = decimal(s.substr(5, 2));
  return *y >= 1970 && *m >= 1 && *m <= 12;
}

}  // namespace

bool parseday(std::string_view s, int64_t* t) {
  int y, m;
  if (s.size() != 10 || s[7] != '-' || !yearmonth(s.substr(0, 7), &y, &m) || !digits(s.substr(8, 2))) return false;
  int d = decimal(s.substr(8, 2));
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  // timegm() also rewrites tm in place, which the check below relies on: 2023-04-31 leaves tm_mday
  // at 1 and the month at May.
  std::time_t v = timegm(&tm);
  // timegm carries a 31st of a short month into the next; such a day is
  // not one.
  if (d < 1 || tm.tm_mday != d || tm.tm_mon != m - 1) return false;
  *t = v;
  return true;
}

bool parsemonth(std::string_view s) {
  int y, m;
  return yearmonth(s, &y, &m);
}

std::string monthof(int64_t t) { return utctext(t, "%Y-%m"); }

int64_t monthnumberof(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return (static_cast<int64_t>(tm.tm_year) + 1900) * 12 + tm.tm_mon;
}

std::string dayof(int64_t t) { return utctext(t, "%Y-%m-%d"); }

// The month must be one that monthnumber() accepts. For example, 2024-01 is 24288; with k = -1 it
// is 24287, which is 2023 * 12 + 11, so "2023-12".
std::string addmonths(std::string_view month, int k) {
  int64_t n = 0;
  monthnumber(month, &n);
  return monthname(n + k);
}

bool monthnumber(std::string_view month, int64_t* n) {
  size_t dash = month.find('-');
  // Up to nine digits of a year: no product below overflows.
  if (dash == month.npos || dash > 9 || month.size() != dash + 3 || !digits(month.substr(0, dash)) ||
      !digits(month.substr(dash + 1)))
    return false;
  int64_t y = 0;
  for (char c : month.substr(0, dash)) y = y * 10 + (c - '0');
  int m = decimal(month.substr(dash + 1));
  if (m < 1 || m > 12) return false;
  *n = y * 12 + m - 1;
  return true;
}

std::string monthname(int64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d", static_cast<long long>(n / 12), static_cast<int>(n % 12 + 1));
  return buf;
}

}  // namespace wendrel
