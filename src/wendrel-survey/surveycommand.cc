#include "surveycommand.h"

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"
#include "cmdline.h"
#include "message.h"
#include "outbuf.h"
#include "stdfiles.h"
#include "surveyadd.h"
#include "surveydb.h"
#include "surveyinit.h"
#include "surveykeys.h"
#include "surveylist.h"
#include "surveypage.h"
#include "surveytables.h"
#include "surveytime.h"

namespace wendrel {

namespace {

constexpr char kprogram[] = "wendrel-survey";

enum { odb = 1, odate, omonth, omonths, otop, otsv, olinks, ogroup, ohelp, oversion };
constexpr option options[] = {
    {"d", required_argument, nullptr, odb},
    {"date", required_argument, nullptr, odate},
    {"month", required_argument, nullptr, omonth},
    {"months", required_argument, nullptr, omonths},
    {"top", required_argument, nullptr, otop},
    {"tsv", no_argument, nullptr, otsv},
    {"links", no_argument, nullptr, olinks},
    {"group", required_argument, nullptr, ogroup},
    {"h", no_argument, nullptr, ohelp},
    {"help", no_argument, nullptr, ohelp},
    {"version", no_argument, nullptr, oversion},
    {nullptr, 0, nullptr, 0},
};

constexpr unsigned bit(int id) { return 1u << id; }

struct commandline {
  std::string db = kdefaultsurvey;
  std::vector<std::string> names;
  addoptions add;
  std::string month;
  size_t top = 0;
  int months = ktrendmonths;
  bool tsv = false;
  bool links = false;
  bool grouped = false;  // -group given, naming gid
  gid_t gid = 0;
};

// Writes what `list` lists on standard output. Returns kexitok, or
// kexitfailed after saying why the listing or its output failed; a reader
// that stops early only ends the output.
template <typename List>
int listing(List list) {
  std::string err;
  bool listed = true;
  int status = writestdout(kprogram, [&](outbuf* o) { listed = list(o, &err); });
  if (listed) return status;
  say("%s\n", err.c_str());
  return kexitfailed;
}

const char* shown(const std::string& source) { return source == "-" ? "standard input" : source.c_str(); }

// What became of each source, in the order it happened; the counts on
// standard output, whether or not they can be written (the status tells
// what was stored, the message what was not printed).
int runadd(survey* s, const commandline& c) {
  std::vector<std::string> sources = c.names;
  if (sources.empty()) sources.push_back("-");
  addresult r;
  std::string err;
  bool stored = addsources(s, sources, c.add, &r, &err);
  bool unread = false;
  for (const sourceresult& src : r.sources) {
    for (const rejection& j : src.rejected) {
      if (j.unread)
        say("%s: %s\n", j.place.c_str(), j.reason.c_str());
      else
        say("%s: report from %s: %s\n", j.place.c_str(), j.host.empty() ? "(unknown)" : j.host.c_str(),
            j.reason.c_str());
    }
    if (!src.unread.empty()) say("%s\n", src.unread.c_str());
    unread = unread || !src.unread.empty();
    if (src.complete && src.reports == 0 && src.rejected.empty()) say("%s: no report\n", shown(src.name));
  }
  if (!stored) say("%s\n", err.c_str());
  const addcounts& n = r.counts;
  std::string line = std::to_string(n.stored) + " stored, " + std::to_string(n.already) + " already in the survey, " +
                     std::to_string(n.rejected) + " rejected\n";
  writestdout(kprogram, [&](outbuf* o) { putstr(o, line.c_str()); });
  // Whatever stops the database from storing is the collector's to mend,
  // and the MTA keeps the message until then; a message whose every
  // report was refused goes back to its sender with the reasons.
  if (!stored) return kexittempfail;
  if (unread) return kexitnoinput;
  if (n.stored + n.already == 0) return kexitdata;
  return kexitok;
}

int runinit(survey*, const commandline& c) {
  std::string err;
  if (initsurvey(c.db, c.grouped, c.gid, &err)) return kexitok;
  say("%s\n", err.c_str());
  return kexitfailed;
}

int runservers(survey* s, const commandline& c) {
  return listing([&](outbuf* o, std::string* err) { return writeservers(s, c.month, o, err); });
}

int runrejected(survey* s, const commandline&) {
  return listing([&](outbuf* o, std::string* err) { return writerejected(s, o, err); });
}

int runshow(survey* s, const commandline& c) {
  return listing([&](outbuf* o, std::string* err) { return writeshow(s, c.names[0], c.month, o, err); });
}

int runrank(survey* s, const commandline& c) {
  rankoptions r;
  r.month = c.month;
  r.top = c.top != 0 ? c.top : kranktop;
  r.links = c.links;
  r.tsv = c.tsv;
  return listing([&](outbuf* o, std::string* err) { return writerank(s, r, o, err); });
}

int runtrend(survey* s, const commandline& c) {
  return listing([&](outbuf* o, std::string* err) { return writetrend(s, c.names, c.months, c.tsv, o, err); });
}

int runpage(survey* s, const commandline& c) {
  surveypageinput in;
  in.month = c.month;
  in.top = c.top != 0 ? c.top : kpagetop;
  in.made = now();
  surveypage p;
  std::string err;
  if (!gathersurveypage(s, in, &p, &err)) {
    say("%s\n", err.c_str());
    return kexitfailed;
  }
  return writestdout(kprogram, [&](outbuf* o) { writesurveypage(o, p); });
}

// keys add HOST KEYFILE, keys list, keys remove HOST.
int runkeys(survey* s, const commandline& c) {
  const std::string& word = c.names[0];
  if (word == "list") return listing([&](outbuf* o, std::string* err) { return writekeys(s, o, err); });
  const std::string& host = c.names[1];
  std::string err;
  if (word == "remove") {
    bool found = false;
    int rc = writetransaction(s, [&]() { return removekey(s, host, &found); });
    if (rc != SQLITE_OK) {
      sqlfailure(s, rc, &err);
      say("%s\n", err.c_str());
      return kexitfailed;
    }
    if (!found) {
      say("%s: no key for %s\n", s->path.c_str(), host.c_str());
      return kexitfailed;
    }
    return writestdout(kprogram, [&](outbuf* o) { putstr(o, (host + ": key removed\n").c_str()); });
  }
  enrolledkey key;
  key.host = host;
  if (!loadkeyfile(c.names[2], &key, &err)) {
    say("%s\n", err.c_str());
    return kexitfailed;
  }
  std::string replaced, other;
  int rc = writetransaction(s, [&]() { return enrolkey(s, key, &replaced, &other); });
  if (!other.empty()) {
    say("%s: the key %s is enrolled for %s already\n", c.names[2].c_str(), key.fingerprint.c_str(), other.c_str());
    return kexitfailed;
  }
  if (rc != SQLITE_OK) {
    sqlfailure(s, rc, &err);
    say("%s\n", err.c_str());
    return kexitfailed;
  }
  std::string line = host + ": key " + key.fingerprint + " enrolled";
  if (!replaced.empty() && replaced != key.fingerprint) line += " in place of " + replaced;
  line += "\n";
  return writestdout(kprogram, [&](outbuf* o) { putstr(o, line.c_str()); });
}

// require signed, require any, and require alone, which says which.
int runrequire(survey* s, const commandline& c) {
  std::string err;
  int rc;
  bool yes = false;
  if (c.names.empty())
    rc = requiresigned(s, &yes);
  else
    rc = writetransaction(s, [&]() { return setrequiresigned(s, c.names[0] == "signed"); });
  if (rc != SQLITE_OK) {
    sqlfailure(s, rc, &err);
    say("%s\n", err.c_str());
    return kexitfailed;
  }
  if (!c.names.empty()) return kexitok;
  return writestdout(kprogram, [&](outbuf* o) { putstr(o, yes ? "signed\n" : "any\n"); });
}

// What is wrong with the words after keys or require; nullptr when nothing.
const char* keywords(const commandline& c) {
  const std::vector<std::string>& n = c.names;
  bool fits = (n[0] == "add" && n.size() == 3) || (n[0] == "list" && n.size() == 1) ||
              (n[0] == "remove" && n.size() == 2);
  return fits ? nullptr : "keys needs add HOST KEYFILE, list, or remove HOST";
}
const char* requirewords(const commandline& c) {
  return c.names.empty() || c.names[0] == "signed" || c.names[0] == "any" ? nullptr
                                                                            : "require takes signed or any";
}

// Only keys add and remove, and require with a word, change the survey: a
// file of an older schema is upgraded by them and read as it is by the rest.
bool keyswrite(const commandline& c) { return c.names[0] != "list"; }
bool requirewrite(const commandline& c) { return !c.names.empty(); }

// How a verb has the survey opened before it runs: for reading, for
// writing, or not at all (init makes it).
enum class opening { read, write, none };

// A verb: the options it takes besides -d, its names, and what runs it on
// the survey, opened as it needs (or for writing when `writes`, if set,
// says so of its words; `wrong` says what is wrong with them).
struct verb {
  const char* name;
  unsigned options;  // bit() of each option id
  size_t minnames, maxnames;
  const char* needs;  // what it needs when it has too few names
  opening open;
  int (*run)(survey* s, const commandline& c);
  bool (*writes)(const commandline& c) = nullptr;
  const char* (*wrong)(const commandline& c) = nullptr;
};
constexpr verb verbs[] = {
    {"add", bit(odate), 0, SIZE_MAX, "", opening::write, runadd},
    {"init", bit(ogroup), 0, 0, "", opening::none, runinit},
    {"servers", bit(omonth), 0, 0, "", opening::read, runservers},
    {"rejected", 0, 0, 0, "", opening::read, runrejected},
    {"show", bit(omonth), 1, 1, "a host name", opening::read, runshow},
    {"rank", bit(omonth) | bit(otop) | bit(otsv) | bit(olinks), 0, 0, "", opening::read, runrank},
    {"trend", bit(omonths) | bit(otsv), 1, SIZE_MAX, "a site name", opening::read, runtrend},
    {"page", bit(omonth) | bit(otop), 0, 0, "", opening::read, runpage},
    {"keys", 0, 1, 3, "add, list or remove", opening::read, runkeys, keyswrite, keywords},
    {"require", 0, 0, 1, "", opening::read, runrequire, requirewrite, requirewords},
};

int usage(const std::string& why) { return usageerror(why.c_str(), surveyusage); }

// Takes the value of option `o` into *c. False after saying what is wrong.
bool takevalue(const foundoption& o, commandline* c) {
  const std::string val = o.value != nullptr ? o.value : "";
  const char* wants = nullptr;  // what a value that does not do should be
  long n;
  switch (o.id) {
    case odb:
      c->db = val;
      if (val.empty()) wants = "a file name";
      break;
    case odate:
      c->add.dated = true;
      if (!parseday(val, &c->add.date)) wants = "a day YYYY-MM-DD";
      break;
    case omonth:
      c->month = val;
      if (!parsemonth(val)) wants = "a month YYYY-MM";
      break;
    case otop:
      if (!readnumber(kprogram, o.name, o.value, 1, 1000000, &n)) return false;
      c->top = static_cast<size_t>(n);
      break;
    case omonths:
      if (!readnumber(kprogram, o.name, o.value, 1, 1200, &n)) return false;
      c->months = static_cast<int>(n);
      break;
    case otsv:
      c->tsv = true;
      break;
    case olinks:
      c->links = true;
      break;
    case ogroup:
      c->grouped = true;
      if (!findgroup(val, &c->gid)) wants = "a group's name or number";
      break;
  }
  if (wants == nullptr) return true;
  say("%s: option '-%s' needs %s, not '%s'\n", kprogram, o.name, wants, val.c_str());
  return false;
}

// Reads the command line into *c and the verb to run into *v. Returns -1
// when the verb is to run; otherwise the exit status the run ends with:
// after the help or the version, or after saying what is wrong.
int parse(int argc, char** argv, commandline* c, const verb** v) {
  if (argc < 2) return usage("");
  const std::string prog = kprogram;
  commandargs a;
  if (!readoptions(argc, argv, options, kprogram, &a)) return usage("");
  for (const foundoption& o : a.options) {
    if (o.id != ohelp && o.id != oversion) continue;
    // Only alone: "wendrel-survey add --help" would otherwise answer
    // where a delivery was meant.
    if (argc != 2) return usage(prog + ": option '-" + o.name + "' stands alone\n");
    return answerhelp(a, ohelp, oversion, kprogram, surveyusage);
  }
  if (a.operands.empty()) return usage(prog + ": a verb is needed: " + verbnames(verbs) + "\n");
  *v = findverb(verbs, a.operands[0]);
  if (*v == nullptr) return usage(prog + ": unknown verb '" + a.operands[0] + "'\n");
  const verb& r = **v;
  for (const foundoption& o : a.options) {
    if (o.id != odb && (r.options & bit(o.id)) == 0)
      return usage(prog + ": option '-" + o.name + "' is not for " + r.name + "\n");
    if (!takevalue(o, c)) return usage("");
  }
  for (size_t i = 1; i < a.operands.size(); i++) c->names.push_back(a.operands[i]);
  if (c->names.size() < r.minnames) return usage(prog + ": " + r.name + " needs " + r.needs + "\n");
  if (c->names.size() > r.maxnames)
    return usage(prog + ": unexpected argument '" + c->names[r.maxnames] + "'\n");
  if (r.wrong != nullptr)
    if (const char* why = r.wrong(*c)) return usage(prog + ": " + why + "\n");
  return -1;
}

}  // namespace

int runsurvey(int argc, char** argv) {
  openstdfiles();
  commandline c;
  const verb* v = nullptr;
  if (int status = parse(argc, argv, &c, &v); status >= 0) return status;
  // A reader that goes away is a write error, which ends the output
  // quietly, not a killed run.
  std::signal(SIGPIPE, SIG_IGN);
  if (v->open == opening::none) return v->run(nullptr, c);
  survey s;
  std::string err;
  int status;
  if (opensurvey(&s, c.db, v->writes != nullptr ? v->writes(c) : v->open == opening::write, &err)) {
    status = v->run(&s, c);
  } else {
    say("%s\n", err.c_str());
    // A delivery the collector cannot take now stays with the MTA.
    status = v->open == opening::write ? kexittempfail : kexitfailed;
  }
  closesurvey(&s);
  return status;
}

}  // namespace wendrel

int main(int argc, char** argv) { return wendrel::runsurvey(argc, argv); }
