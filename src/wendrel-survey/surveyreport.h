// Reports as the survey receives them: cut out of a mail's text and
// checked line by line before anything of them is stored.
#ifndef WENDREL_SURVEYREPORT_H
#define WENDREL_SURVEYREPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wendrel {

// A stretch of a report's text: a site name, say.
struct textspan {
  uint32_t at = 0;
  uint32_t len = 0;
};

struct reportsite {
  textspan name;
  int64_t count = 0;
};

// The receiver got `count` articles from the sender (the name right of it
// in the paths): one "count Z sender U" of the receiver's line.
struct reportlink {
  textspan receiver;
  textspan sender;
  int64_t count = 0;
};

struct surveyreport {
  // From the first section's begin line through the second's end line
  // and its newline, with CRLF line ends made LF: what the reporting
  // server printed, and what the survey stores.
  std::string text;
  size_t offset = 0;  // where the report began in the text it was cut from
  std::string version;
  std::string host;  // from the first begin line; empty when it has none
  int64_t level = 0;
  int64_t articles = 0;
  std::string meanage;  // as printed, "%3.1f"
  std::vector<reportsite> sites;
  std::vector<reportlink> links;
  // Why the report cannot be counted; empty when it passed every check.
  std::string reason;

  std::string_view name(textspan s) const { return std::string_view(text).substr(s.at, s.len); }
};

// The most a count may be for each of a report's articles: a path line
// is at most 1,023 bytes and every name in it takes at least two (one of
// its own and a '!'), so no article names a site, or holds a link, more
// than 511 times. A larger count is no count of these articles, and it
// would carry the month's score sums out of their range.
constexpr int64_t kmaxperarticle = 1023 / 2;

// Every report in `part` (the text of one mail part, transfer encoding
// undone; LF or CRLF line ends), in order. A report starts at each
// "ZCZC begin tarnivo" line; its first section runs to the "ZCZC end
// tarnivo" line, which the "ZCZC begin wendrel" line must follow at once,
// and its second section to the "ZCZC end wendrel" line. Text outside
// reports is skipped. A report that breaks a rule comes back with the
// reason set and whatever of it could be read (a count above
// kmaxperarticle times the articles breaks a rule); one without a complete
// frame ends where the next begin line or the text's end cut it short.
std::vector<surveyreport> findreports(std::string_view part);

}  // namespace wendrel

#endif
