// What the survey holds, listed: the reporting servers, the rejected
// reports, and the stored text of a report.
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
int writeservers(survey* s, const std::string& month, outbuf* o);

// A header line, then one line per enrolled key, by host: the host, the
// key's fingerprint and the day it was enrolled.
int writekeys(survey* s, outbuf* o);

// One line per rejected report, newest first: the date it carried, where
// it was, its host and why it was rejected.
int writerejected(survey* s, outbuf* o);

// The text of the latest report of `host` (in `month` when it is not
// empty), as stored. kexitfailed after saying so when there is none.
int writeshow(survey* s, const std::string& host, const std::string& month, outbuf* o);

}  // namespace wendrel

#endif
