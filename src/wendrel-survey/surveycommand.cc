/*
 * Runs one command from argument list to exit status. The arguments are parsed into a single
 * structure and checked against a table of verbs before the database is opened, so a bad command
 * line never touches it. The chosen verb then either adds mail or writes a listing through a
 * shared output wrapper. The later code relies on the parser's checks, for instance that a verb is
 * known and has the right number of names.
 */
#include "surveycommand.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "cmdline.h"
#include "message.h"
#include "outbuf.h"
#include "surveyadd.h"
#include "surveydb.h"
#include "surveylist.h"
#include "surveypage.h"
#include "surveytables.h"
#include "surveytime.h"
#include "version.h"

namespace wendrel {

namespace {

// One bit for each option, so that the options given can be compared with those a verb takes in
// one operation.
enum option : unsigned {
  optdb = 1 << 0,
  optdate = 1 << 1,
  optmonth = 1 << 2,
  opttop = 1 << 3,
  opttsv = 1 << 4,
  optlinks = 1 << 5,
  optmonths = 1 << 6,
};

struct commandline {
  std::string db = kdefaultsurvey;
  std::string verb;
  std::vector<std::string> names;
  unsigned given = 0;
  addoptions add;
  std::string month;
  // 0 means -top was not given, as the parser accepts nothing below 1; rank and page then each put
  // in their own default.
  size_t top = 0;
  int months = ktrendmonths;
};

// What each verb takes besides -d, and how many names.
struct verbrule {
  const char* name;
  unsigned options;
  size_t minnames, maxnames;
};
// A new verb needs a row here and a branch in runsurvey(), whose last branch takes whatever the
// others do not name.
constexpr verbrule verbs[] = {
    {"add", optdate, 0, SIZE_MAX},
    {"servers", optmonth, 0, 0},
    {"rejected", 0, 0, 0},
    {"show", optmonth, 1, 1},
    {"rank", optmonth | opttop | opttsv | optlinks, 0, 0},
    {"trend", optmonths | opttsv, 1, SIZE_MAX},
    {"page", optmonth | opttop, 0, 0},
};

// A whole number from `lo` to `hi`.
bool number(const char* s, long lo, long hi, long* v) {
  char* end;
  errno = 0;
  *v = std::strtol(s, &end, 10);
  // The test for an empty string is needed because strtol() would return 0 with nothing left over;
  // errno catches values too large for a long.
  return *s != '\0' && *end == '\0' && errno == 0 && *v >= lo && *v <= hi;
}

int usage() { return usageerror("", surveyusage); }

enum class parsed { run, help, version, bad };

parsed parse(int argc, char** argv, commandline* c) {
  // The short options use their own letters, and the long ones start at 256 to stay clear of any
  // character getopt can return.
  enum { kd = 'd', kh = 'h', kdate = 256, kmonth, kversionopt, khelp, ktop, ktsv, klinks, kmonths };
  static const struct ::option longopts[] = {
      {"d", required_argument, nullptr, kd},
      {"date", required_argument, nullptr, kdate},
      {"month", required_argument, nullptr, kmonth},
      {"months", required_argument, nullptr, kmonths},
      {"top", required_argument, nullptr, ktop},
      {"tsv", no_argument, nullptr, ktsv},
      {"links", no_argument, nullptr, klinks},
      {"help", no_argument, nullptr, khelp},
      {"version", no_argument, nullptr, kversionopt},
      {nullptr, 0, nullptr, 0},
  };
  // getopt's own messages are turned off, since every bad command line gets the usage text
  // instead.
  opterr = 0;
  optind = 1;
  bool help = false, version = false;
  int ch;
  // The long_only form lets long options be written with one dash, as in -month. An exact name
  // wins over a longer one, so -month is not confused with -months.
  while ((ch = getopt_long_only(argc, argv, "d:h", longopts, nullptr)) != -1) {
    switch (ch) {
      case kd:
        c->db = optarg;
        c->given |= optdb;
        break;
      case kdate:
        if (!parseday(optarg, &c->add.date)) return parsed::bad;
        c->add.dated = true;
        c->given |= optdate;
        break;
      case kmonth:
        if (!parsemonth(optarg)) return parsed::bad;
        c->month = optarg;
        c->given |= optmonth;
        break;
      case ktop: {
        long n;
        if (!number(optarg, 1, 1000000, &n)) return parsed::bad;
        c->top = static_cast<size_t>(n);
        c->given |= opttop;
        break;
      }
      case kmonths: {
        long n;
        if (!number(optarg, 1, 1200, &n)) return parsed::bad;
        c->months = static_cast<int>(n);
        c->given |= optmonths;
        break;
      }
      case ktsv: c->given |= opttsv; break;
      case klinks: c->given |= optlinks; break;
      case kh:
      case khelp: help = true; break;
      case kversionopt: version = true; break;
      default: return parsed::bad;
    }
  }
  // Help and version count only as the sole argument; "rank -h" has an argc of 3 and is refused.
  if (help || version) return argc == 2 ? (help ? parsed::help : parsed::version) : parsed::bad;
  if (optind >= argc) return parsed::bad;
  c->verb = argv[optind];
  for (int i = optind + 1; i < argc; i++) c->names.push_back(argv[i]);
  for (const auto& v : verbs) {
    if (c->verb != v.name) continue;
    // Any bit outside the verb's set refuses the command. For rank the allowed bits are 4 + 8 + 16
    // + 32, plus 1 for -d, so -date (2) is left over and fails.
    if ((c->given & ~(v.options | optdb)) != 0) return parsed::bad;
    if (c->names.size() < v.minnames || c->names.size() > v.maxnames) return parsed::bad;
    if (c->db.empty()) return parsed::bad;
    return parsed::run;
  }
  return parsed::bad;
}

template <typename Write>
int writeout(Write write) {
  outbuf o;
  if (!openstdout(&o)) return kexitfailed;
  int status = write(&o);
  // Output may still be buffered, so a full disk can show up as late as the close; that failure
  // replaces the status the writer returned.
  if (closeoutbuf(&o) != 0) {
    saysys("wendrel-survey: write", o.err);
    return kexitfailed;
  }
  return status;
}

int doadd(survey* s, const commandline& c) {
  std::vector<std::string> sources = c.names;
  if (sources.empty()) sources.push_back("-");
  addtally t;
  int status = addsources(s, sources, c.add, &t);
  // The counts are printed whatever the status, because messages stored before a failure stay in
  // the survey.
  std::printf("%lld stored, %lld already in the survey, %lld rejected\n", static_cast<long long>(t.stored),
              static_cast<long long>(t.already), static_cast<long long>(t.rejected));
  return status;
}

}  // namespace

int runsurvey(int argc, char** argv) {
  commandline c;
  switch (parse(argc, argv, &c)) {
    case parsed::bad: return usage();
    case parsed::help: return printandclose("wendrel-survey", surveyusage);
    case parsed::version: return printversion("wendrel-survey");
    case parsed::run: break;
  }
  // With SIGPIPE ignored, a reader that closes early causes a write error instead of killing the
  // process, so closesurvey() is still reached.
  std::signal(SIGPIPE, SIG_IGN);
  survey s;
  // The last argument is true for add alone, the one verb here that stores reports.
  int status = opensurvey(&s, c.db, c.verb == "add");
  if (status == kexitok) {
    if (c.verb == "add") {
      status = doadd(&s, c);
    } else if (c.verb == "servers") {
      status = writeout([&](outbuf* o) { return writeservers(&s, c.month, o); });
    } else if (c.verb == "rejected") {
      status = writeout([&](outbuf* o) { return writerejected(&s, o); });
    } else if (c.verb == "rank") {
      rankoptions r;
      r.month = c.month;
      r.top = c.top != 0 ? c.top : kranktop;
      r.links = (c.given & optlinks) != 0;
      r.tsv = (c.given & opttsv) != 0;
      status = writeout([&](outbuf* o) { return writerank(&s, r, o); });
    } else if (c.verb == "trend") {
      status = writeout([&](outbuf* o) { return writetrend(&s, c.names, c.months, (c.given & opttsv) != 0, o); });
    } else if (c.verb == "page") {
      surveypageinput p;
      p.month = c.month;
      p.top = c.top != 0 ? c.top : kpagetop;
      p.made = now();
      status = writeout([&](outbuf* o) { return writesurveypage(&s, p, o); });
    } else {
      // Only show is left at this point, and the verb table guarantees it exactly one name, so
      // names[0] exists.
      status = writeout([&](outbuf* o) { return writeshow(&s, c.names[0], c.month, o); });
    }
  }
  // Reached also when opening failed, so closesurvey() has to cope with a survey that was not
  // fully opened.
  closesurvey(&s);
  return status;
}

}  // namespace wendrel

int main(int argc, char** argv) { return wendrel::runsurvey(argc, argv); }
