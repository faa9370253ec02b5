// Adding reports to the survey: every report of every message of the
// sources, checked, dated and stored, one transaction per message.
#ifndef WENDREL_SURVEYADD_H
#define WENDREL_SURVEYADD_H

#include <cstdint>
#include <string>
#include <vector>

#include "mailsource.h"
#include "reportsign.h"
#include "surveydb.h"
#include "surveyreport.h"

namespace wendrel {

struct addtally {
  int64_t stored = 0;    // new reports counted in the survey
  int64_t already = 0;   // reports the survey had already (same host, same text)
  int64_t rejected = 0;  // reports that failed a check, kept with the reason
  int64_t messages = 0;
};

struct addoptions {
  bool dated = false;  // -date given: every report gets `date`
  int64_t date = 0;
};

// What signatures a run asks for: the enrolled keys (held by the
// verifier, which checks the messages' signatures as they are read) and
// whether every report must be signed.
struct signpolicy {
  signverifier verifier;
  bool requiresigned = false;
};

// Reads the survey's keys and policy. SQLITE_OK or the error.
int loadpolicy(survey* s, signpolicy* p);

// Stores the reports of one message whole or not at all (durable once
// syncsurvey has run), and then says
// "<place>: report from <host>: <reason>" for each that was rejected.
// A report counts only as `policy` allows it (signreason in
// reportsign.h), judged by the signature of the text it was found in
// (m.signatures); one that it does not allow is rejected and kept with
// the reason. Without a policy, the survey's own is read. Returns
// kexitok, or the exit status of the failure after saying it
// (kexittempfail when the database is busy, full or cannot be written,
// or when the message's signatures could not be checked).
int addmessage(survey* s, const mailmessage& m, const addoptions& o, addtally* t,
               const signpolicy* policy = nullptr);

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
