// Adding reports to the survey: every report of every message of the
// sources, checked, dated and stored, one transaction per message.
#ifndef WENDREL_SURVEYADD_H
#define WENDREL_SURVEYADD_H

#include <cstdint>
#include <string>
#include <vector>

#include "mailsource.h"
#include "surveydb.h"
#include "surveyreport.h"

namespace wendrel {

struct addtally {
  int64_t stored = 0;    // new reports counted in the survey
  int64_t already = 0;   // reports the survey had already (same host, same text)
  int64_t rejected = 0;  // reports that failed a check, kept with the reason
  int64_t messages = 0;
  int64_t refused = 0;   // messages not read (mailmessage::refused), said
};

struct addoptions {
  bool dated = false;  // -date given: every report gets `date`
  int64_t date = 0;
};

// Stores the reports of one message whole or not at all (durable once
// syncsurvey has run); one dated before 1970 or more than kdateahead
// after now() (surveytime.h) is rejected with its date in the reason.
// Then says
// "<place>: report from <host>: <reason>" for each that was rejected. A
// message that was refused unread is said as "<place>: <why>".
// Returns kexitok, or the exit status of the failure after saying it
// (kexittempfail when the database is busy, full or cannot be written).
int addmessage(survey* s, const mailmessage& m, const addoptions& o, addtally* t);

// Reads each source (mailsource.h) and adds its messages, and then makes
// what it stored durable on disk (syncsurvey). Returns kexitok when every
// report found was stored, already there or rejected and kept;
// kexittempfail (at once) when one could not be stored now; kexitnoinput
// when a source cannot be read; kexitdata when the sources hold no report.
int addsources(survey* s, const std::vector<std::string>& sources, const addoptions& o, addtally* t);

// The SHA-256 of a report's text, in hex: what tells the same report
// delivered twice.
std::string texthash(const std::string& text);

}  // namespace wendrel

#endif
