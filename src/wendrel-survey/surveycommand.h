// wendrel-survey: the receiving end of the reports that wendrel prints to
// be mailed. It cuts the reports out of mail, checks them, keeps them in
// one SQLite database and lists what it holds.
#ifndef WENDREL_SURVEYCOMMAND_H
#define WENDREL_SURVEYCOMMAND_H

namespace wendrel {

// Printed for a command line it cannot use (on standard error, exit 2), or
// asked for with -h or --help (on standard output, exit 0).
inline constexpr char surveyusage[] =
    "Usage: wendrel-survey [-d FILE] add [-date YYYY-MM-DD] [SOURCE...]\n"
    "       wendrel-survey [-d FILE] servers [-month YYYY-MM]\n"
    "       wendrel-survey [-d FILE] rejected\n"
    "       wendrel-survey [-d FILE] show [-month YYYY-MM] HOST\n"
    "       wendrel-survey [-d FILE] rank [-month YYYY-MM] [-top N] [-links] [-tsv]\n"
    "       wendrel-survey [-d FILE] trend [-months K] [-tsv] SITE...\n"
    "       wendrel-survey [-d FILE] page [-month YYYY-MM] [-top N] > survey.html\n"
    "       wendrel-survey -h | --help | --version\n"
    "A SOURCE is an mbox, a Maildir, a message or a plain report file; - (the\n"
    "default) is a message on standard input. The survey is survey.db in the\n"
    "working directory unless -d names another file.\n";

// One whole run of wendrel-survey; returns its exit status.
int runsurvey(int argc, char** argv);

}  // namespace wendrel

#endif
