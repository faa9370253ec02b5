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

}  // namespace wendrel

#endif
