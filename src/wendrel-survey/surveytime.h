// Days and months of the survey, all in UTC: a report belongs to the
// calendar month of its date.
#ifndef WENDREL_SURVEYTIME_H
#define WENDREL_SURVEYTIME_H

#include <cstdint>
#include <string>
#include <string_view>

namespace wendrel {

// "YYYY-MM-DD" (a real day of the years 1970 to 9999) as the seconds of
// its midnight since 1970-01-01 00:00 UTC; false for anything else.
bool parseday(std::string_view s, int64_t* t);

// "YYYY-MM" (1970-01 to 9999-12); false for anything else.
bool parsemonth(std::string_view s);

// The UTC month ("YYYY-MM") and day ("YYYY-MM-DD") of a time.
std::string monthof(int64_t t);
std::string dayof(int64_t t);

// The month `k` months after `month` ("YYYY-MM"; k may be negative).
std::string addmonths(std::string_view month, int k);

// A month as a number that counts months (year * 12 + month - 1), so that
// ranges of months are counted, never compared as text ("10000-01" sorts
// before "9999-12"); false for a text that is not digits, '-' and two
// digits of a month. monthname() is the text of such a number.
bool monthnumber(std::string_view month, int64_t* n);
std::string monthname(int64_t n);
// The number of the UTC month of a time: monthnumber(monthof(t)).
int64_t monthnumberof(int64_t t);

// How far after the time of its delivery a report may be dated (a
// server's clock a little ahead, a time zone): one day. The survey's
// months end with the month of now + kdateahead.
constexpr int64_t kdateahead = 86400;

}  // namespace wendrel

#endif
