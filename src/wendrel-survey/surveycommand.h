// wendrel-survey: the receiving end of the reports that wendrel prints to
// be mailed. It cuts the reports out of mail, checks them, keeps them in
// one SQLite database and lists what it holds.
#ifndef WENDREL_SURVEYCOMMAND_H
#define WENDREL_SURVEYCOMMAND_H

#include <sysexits.h>

namespace wendrel {

// Exit statuses of wendrel-survey besides the three every program has
// (cmdline.h: kexitok; kexitfailed, a listing that failed; kexitusage). add
// speaks to an MTA: whatever the collector can mend is a temporary
// failure, so that the MTA keeps the message; what the sender must mend
// is a data error, which the MTA bounces with the reasons.
constexpr int kexitdata = EX_DATAERR;      // no report in the input, or only rejected ones
constexpr int kexitnoinput = EX_NOINPUT;   // a source cannot be read
constexpr int kexittempfail = EX_TEMPFAIL; // the survey cannot store now: try later

// Printed for a command line it cannot use (on standard error, after what
// is wrong, exit 2), or
// asked for with -h or --help (on standard output, exit 0).
inline constexpr char surveyusage[] =
    "Usage: wendrel-survey [-d FILE] add [-date YYYY-MM-DD] [SOURCE...]\n"
    "       wendrel-survey [-d FILE] init [-group GROUP]\n"
    "       wendrel-survey [-d FILE] servers [-month YYYY-MM]\n"
    "       wendrel-survey [-d FILE] rejected\n"
    "       wendrel-survey [-d FILE] show [-month YYYY-MM] HOST\n"
    "       wendrel-survey [-d FILE] rank [-month YYYY-MM] [-top N] [-links] [-tsv]\n"
    "       wendrel-survey [-d FILE] trend [-months K] [-tsv] SITE...\n"
    "       wendrel-survey [-d FILE] page [-month YYYY-MM] [-top N] > survey.html\n"
    "       wendrel-survey [-d FILE] keys add HOST KEYFILE | keys list | keys remove HOST\n"
    "       wendrel-survey [-d FILE] require [signed | any]\n"
    "       wendrel-survey -h | --help | --version\n"
    "A SOURCE is an mbox, a Maildir, a message or a plain report file; - (the\n"
    "default) is a message on standard input. The survey is survey.db in the\n"
    "working directory unless -d names another file.\n";

// One whole run of wendrel-survey; returns its exit status. Options are
// whole words, before or after the verb; a later one replaces an earlier.
int runsurvey(int argc, char** argv);

}  // namespace wendrel

#endif
