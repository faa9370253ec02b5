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

// How many reports a run found, by what became of them.
struct addcounts {
  int64_t stored = 0;    // new reports counted in the survey
  int64_t already = 0;   // reports the survey had already (same host, same text)
  int64_t rejected = 0;  // reports that failed a check, kept with the reason
  int64_t messages = 0;
  int64_t refused = 0;   // messages not read (mailmessage::refused)
};

struct addoptions {
  bool dated = false;  // -date given: every report gets `date`
  int64_t date = 0;
};

// A report that failed a check, as the sender should hear of it; it is
// kept in the survey all the same.
struct rejection {
  std::string place;   // where its message was (placeof)
  std::string host;    // empty when none could be read
  std::string reason;
  // The whole message was refused unread (mailmessage::refused), and the
  // reason says why; it has no report and no host.
  bool unread = false;
};

// What became of one source.
struct sourceresult {
  std::string name;                 // as named; "-" for standard input
  std::vector<rejection> rejected;  // in the order found
  int64_t reports = 0;              // reports found in it and stored, already there or rejected
  bool complete = false;            // read to its end and every message added
  std::string unread;               // "PATH: why" when it could not be read (from some point on)
};

// What a run of addsources() came to: the counts of all its sources, and
// each source it began, in order.
struct addresult {
  addcounts counts;
  std::vector<sourceresult> sources;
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
// syncsurvey has run), adds them to *c and appends those rejected to
// *rejected; a report dated before 1970 or more than kdateahead after
// now() (surveytime.h) is rejected with its date in the reason, and a
// message refused unread is one rejection of its own. A report counts
// only as `policy` allows it (signreason in reportsign.h), judged by the
// signature of the text it was found in (m.signatures); one that it does
// not allow is rejected and kept with the reason. Without a policy, the
// survey's own is read. False, with why in *err, when the database could
// not store it, or the message's signatures could not be checked (GnuPG
// cannot be run); nothing of the message is then stored or counted.
bool addmessage(survey* s, const mailmessage& m, const addoptions& o, addcounts* c, std::vector<rejection>* rejected,
                std::string* err, const signpolicy* policy = nullptr);

// Reads each source (mailsource.h) and adds its messages, and then makes
// what it stored durable on disk (syncsurvey). A source that cannot be
// read is noted in its result, and the next is read. False, with why in
// *err, at once when the database could not store a message (or make
// what was stored durable): the sources in *r are then those begun, the
// last one not complete.
bool addsources(survey* s, const std::vector<std::string>& sources, const addoptions& o, addresult* r,
                std::string* err);

// The SHA-256 of a report's text, in hex: what tells the same report
// delivered twice.
std::string texthash(const std::string& text);

}  // namespace wendrel

#endif
