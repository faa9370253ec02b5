// What the survey holds, listed: the reporting servers, the rejected
// reports, and the stored text of a report. Each returns false with why
// in *err when the database fails (surveydb.h).
#ifndef WENDREL_SURVEYLIST_H
#define WENDREL_SURVEYLIST_H

#include <string>

#include "outbuf.h"
#include "surveydb.h"

namespace wendrel {

// A header line, then one line per host that reported (in `month` when it
// is not empty), by name: the date of its latest report, that report's
// articles, the number of months it reported in, its rejected reports
// (in that month), and the fingerprint of the key that verified the
// latest report; a host whose reports were all rejected, or whose latest
// report was not verified, shows "-".
bool writeservers(survey* s, const std::string& month, outbuf* o, std::string* err);

// A header line, then one line per enrolled key, by host: the host, the
// key's fingerprint and the day it was enrolled.
bool writekeys(survey* s, outbuf* o, std::string* err);

// One line per rejected report, newest first: the date it carried, where
// it was and what names its message (fullplaceof), its host and why it
// was rejected.
bool writerejected(survey* s, outbuf* o, std::string* err);

// The text of the latest report of `host` (in `month` when it is not
// empty), as stored. False, with "PATH: no report from HOST" (or "... in
// MONTH") in *err, when there is none.
bool writeshow(survey* s, const std::string& host, const std::string& month, outbuf* o, std::string* err);

}  // namespace wendrel

#endif
