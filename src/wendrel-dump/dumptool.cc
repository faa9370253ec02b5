#include "dumptool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "cmdline.h"
#include "dumpread.h"
#include "dumpwrite.h"
#include "dumpplace.h"
#include "feedmap.h"
#include "graphviz.h"
#include "historydiff.h"
#include "htmlpage.h"
#include "instream.h"
#include "message.h"
#include "outbuf.h"
#include "rank.h"
#include "replacefile.h"
#include "report.h"
#include "samefile.h"
#include "sitegraph.h"
#include "stdfiles.h"
#include "tables.h"

namespace wendrel {

namespace {

struct commandline {
  std::string verb;
  std::string out;
  std::string host;
  bool hashost = false;
  size_t top = 0;
  bool twice = false;  // a dump named more than once is merged as often
  bool nights = false; // the dumps are one history's states, newest first
  std::vector<std::string> dumps;
};

constexpr char kprogram[] = "wendrel-dump";

int usage(const std::string& why) { return usageerror(why.c_str(), dumptoolusage); }

enum { oout = 1, ohost, otop, otwice, onights, ohelp, oversion };
constexpr option options[] = {
    {"o", required_argument, nullptr, oout},
    {"host", required_argument, nullptr, ohost},
    {"top", required_argument, nullptr, otop},
    {"twice", no_argument, nullptr, otwice},
    {"nights", no_argument, nullptr, onights},
    {"h", no_argument, nullptr, ohelp},
    {"help", no_argument, nullptr, ohelp},
    {"version", no_argument, nullptr, oversion},
    {nullptr, 0, nullptr, 0},
};

// False, after saying which, when a dump is named twice: under one name or
// two (a link, a copy), its counts would be merged twice, and every
// count it holds doubled.
bool distinctdumps(const std::vector<std::string>& dumps) {
  auto shown = [](const std::string& name) { return name == "-" ? std::string("standard input") : name; };
  for (size_t j = 1; j < dumps.size(); j++) {
    for (size_t i = 0; i < j; i++) {
      sameness same = comparefiles(dumps[i], dumps[j]);
      if (same == sameness::different) continue;
      std::string what = dumps[i] == dumps[j]      ? shown(dumps[i]) + " is named twice"
                         : same == sameness::samefile ? shown(dumps[j]) + " is the same file as " + shown(dumps[i])
                                                      : shown(dumps[j]) + " holds the same bytes as " + shown(dumps[i]);
      say("%s: %s; merged twice, its counts would double (-twice merges it all the same)\n", kprogram, what.c_str());
      return false;
    }
  }
  return true;
}

// Merges the dumps in order into `g`, emptied first. False, after the
// reader's failure said with the file's name in front ("standard input"
// for "-"), so that a merge of many says which one is damaged.
bool mergedumps(const std::vector<std::string>& dumps, graph* g) {
  initgraph(g, now());
  instream in;
  if (!openinstream(&in, STDIN_FILENO)) {
    erroutofmemory();
    return false;
  }
  bool ok = true;
  for (const auto& name : dumps) {
    // A dump named here must be there: no file is no merge.
    std::string err;
    if (!readdumpfile(name.c_str(), &in, g, &err)) {
      say("%s: %s\n", name == "-" ? "standard input" : name.c_str(), err.c_str());
      ok = false;
      break;
    }
  }
  closeinstream(&in);
  return ok;
}

// What `write` writes through an output buffer, collected in *text. False
// when the buffer cannot be had.
template <typename Write>
bool tostring(std::string* text, Write write) {
  outbuf o;
  if (!openoutbuf(&o, -1, text)) return false;
  write(&o);
  closeoutbuf(&o);
  return true;
}

// The merge as wendrel would hold it after reading the merge back from its
// dump: the dump keeps whole seconds of the mean time and its reader
// creates the records in the dump's order, so the merge goes through a
// dump in memory first. The report then says what wendrel's report of the
// merged dump would.
bool mergeasread(const std::vector<std::string>& dumps, graph* g) {
  if (!mergedumps(dumps, g)) return false;
  // A night without traffic has no totals to round, and no dump of its own.
  if (g->narticles == 0) return true;
  std::string dump;
  if (!tostring(&dump, [&](outbuf* o) { writedump(o, g); })) {
    erroutofmemory();
    return false;
  }
  initgraph(g, now());
  instream in;
  if (!openmemstream(&in, dump.data(), dump.size())) {
    erroutofmemory();
    return false;
  }
  // A dump just written reads back; only memory can fail it.
  std::string err;
  if (!readdump(&in, g, &err)) say("%s\n", err.c_str());
  closeinstream(&in);
  return true;
}

int domerge(const commandline& c, graph* g) {
  const bool tostdout = c.out == "-";
  // A merge that writes where wendrel runs must not cross a nightly run.
  dirlock lock;
  struct stat dir;
  // A directory that is not there cannot be written to; the writer says so.
  if (!tostdout && ::stat(dirof(finaltarget(c.out)).c_str(), &dir) == 0) writelock(&lock, c.out, c.out);
  if (!mergedumps(c.dumps, g)) return kexitfailed;
  if (g->narticles == 0) {
    say("%s: the dumps hold no article; nothing written\n", tostdout ? "standard output" : c.out.c_str());
    return kexitfailed;
  }
  if (tostdout) return writestdout(kprogram, [&](outbuf* o) { writedump(o, g); });
  return savedump(g, c.out, dumpplace::replace, false, c.out.c_str()) ? kexitok : kexitfailed;
}

int dodiff(const commandline& c, graph* night) {
  const std::string& oldname = c.dumps[0];
  const std::string& newname = c.dumps[1];
  const bool tostdout = c.out.empty() || c.out == "-";
  // The night written over a state of the history would put one night in
  // the place of the whole.
  for (const auto& state : c.dumps) {
    if (!tostdout && comparefiles(c.out, state) == sameness::samefile) {
      say("%s: %s is %s, which diff reads; the night is not written over it\n", kprogram, c.out.c_str(), state.c_str());
      return kexitfailed;
    }
  }
  dirlock lock;
  struct stat dir;
  if (!tostdout && ::stat(dirof(finaltarget(c.out)).c_str(), &dir) == 0) writelock(&lock, c.out, c.out);
  nighttimes t;
  std::string err;
  switch (diffdumpfiles(oldname, newname, night, &t, &err)) {
    case nightfrom::states:
      break;
    case nightfrom::onestate: {
      // One state against itself: nothing happened in between.
      const bool one = comparefiles(oldname, newname) == sameness::samefile;
      say("%s: %s %s %s; no traffic between them\n", kprogram, newname.c_str(),
          one ? "is the same file as" : "holds the same bytes as", oldname.c_str());
      break;
    }
    case nightfrom::notlater:
      say("%s: %s\n", kprogram, err.c_str());
      return kexitfailed;
    case nightfrom::unreadable:
    case nightfrom::nomemory:
      say("%s\n", err.c_str());
      return kexitfailed;
  }
  if (tostdout) return writestdout(kprogram, [&](outbuf* o) { writedump(o, night, true); });
  return savedump(night, c.out, dumpplace::replace, false, c.out.c_str(), true) ? kexitok : kexitfailed;
}

int doreport(const commandline& c, graph* g) {
  if (!mergeasread(c.dumps, g)) return kexitfailed;
  return writestdout(kprogram, [&](outbuf* o) { report(o, *g, c.host.c_str(), 1); });
}

// The night between two files, said as diff says it on failure.
bool readnight(const std::string& oldname, const std::string& newname, graph* night, nighttimes* t) {
  std::string err;
  switch (diffdumpfiles(oldname, newname, night, t, &err)) {
    case nightfrom::states:
    case nightfrom::onestate:
      return true;
    case nightfrom::notlater:
      say("%s: %s\n", kprogram, err.c_str());
      return false;
    case nightfrom::unreadable:
    case nightfrom::nomemory:
      break;
  }
  say("%s\n", err.c_str());
  return false;
}

// The nights between the states `states` of one history, newest first,
// into *n: the tables of the last night against the one before, and the
// chart of them all. Two nights and one more are held at a time.
bool readnights(const std::vector<std::string>& states, nightsinput* n) {
  graphptr last = makegraph(now()), before = makegraph(now()), other = makegraph(now());
  if (last == nullptr || before == nullptr || other == nullptr) {
    erroutofmemory();
    return false;
  }
  std::vector<int64_t> articles;
  std::vector<uint32_t> ends;
  std::vector<std::vector<int64_t>> counts;
  for (size_t k = 0; k + 1 < states.size(); k++) {
    graph* night = k == 0 ? last.get() : k == 1 ? before.get() : other.get();
    nighttimes t;
    if (!readnight(states[k + 1], states[k], night, &t)) return false;
    if (k == 0) {
      n->start = t.start;
      n->end = t.end;
      n->articles = night->narticles;
      for (const site* s : topsites(*night, knightlines)) n->lines.push_back(nightline{std::string(s->name, s->len), {}});
    } else if (k == 1) {
      n->hasbefore = true;
      n->articlesbefore = night->narticles;
    }
    ends.push_back(t.end);
    articles.push_back(night->narticles);
    for (nightline& l : n->lines) {
      const site* s = findsite(*night, l.name.data(), l.name.size());
      l.count.push_back(s != nullptr ? s->count : 0);
    }
  }
  nighttables(*last, n->hasbefore ? before.get() : nullptr, knightrows, n);
  // The chart runs from the oldest night to the last.
  n->ends.assign(ends.rbegin(), ends.rend());
  n->articlesbynight.assign(articles.rbegin(), articles.rend());
  for (nightline& l : n->lines) std::reverse(l.count.begin(), l.count.end());
  n->shown = true;
  return true;
}

int dohtml(const commandline& c, graph* g) {
  // The tables are in rank order, so only the mean age needs to be what
  // wendrel's report of the merged dump says; the dump's rounding of the
  // time totals gives it without writing and reading the dump. With the
  // nights, the first dump is the history, and the others its earlier
  // states.
  if (!mergedumps(c.nights ? std::vector<std::string>{c.dumps[0]} : c.dumps, g)) return kexitfailed;
  pageinput page;
  if (c.nights && !readnights(c.dumps, &page.nights)) return kexitfailed;
  page.made = now();
  roundtotals(g, page.made);
  page.host = c.host;
  page.top = c.top != 0 ? c.top : kpagerows;
  // The map of the map verb and its narrower forms; a page without them
  // is still a page. A form with as many sites as an earlier one of its
  // kind that already showed them all would be drawn the same.
  const int64_t named = g->nsites - g->nunnamed;
  for (const mapform& f : pagemapforms()) {
    bool same = false;
    for (const pagemap& m : page.maps)
      same = same || (m.form.topdown == f.topdown && m.form.wrap == f.wrap && m.form.titled == f.titled &&
                      static_cast<int64_t>(m.form.top) >= named && static_cast<int64_t>(f.top) >= named);
    if (same) continue;
    std::string dot, svg;
    tostring(&dot, [&](outbuf* o) { writefeedmap(o, *g, c.host.c_str(), f); });
    if (!rendersvg(dot, &svg, &page.nomap)) break;
    page.maps.push_back(pagemap{f, svg});
  }
  return writestdout(kprogram, [&](outbuf* o) { writepage(o, *g, page); });
}

template <typename Write>
int tostdout(const commandline& c, graph* g, Write write) {
  if (!mergedumps(c.dumps, g)) return kexitfailed;
  return writestdout(kprogram, [&](outbuf* o) { write(o, *g); });
}

int domap(const commandline& c, graph* g) {
  return tostdout(c, g, [&](outbuf* o, const graph& m) {
    writefeedmap(o, m, c.hashost ? c.host.c_str() : nullptr, c.top ? c.top : kmapsites);
  });
}

int dosites(const commandline& c, graph* g) { return tostdout(c, g, writesites); }

int dolinks(const commandline& c, graph* g) { return tostdout(c, g, writelinks); }

// A verb: what it takes besides its dumps, and what runs it on the
// program's graph.
struct verboptions {
  const char* name;
  bool out;       // -o OUT
  bool needout;   // ... required
  bool host;      // -host NAME
  bool needhost;  // ... required
  bool top;       // -top N
  int (*run)(const commandline& c, graph* g);
};
constexpr verboptions verbs[] = {
    {"merge", true, true, false, false, false, domerge},     {"diff", true, false, false, false, false, dodiff},
    {"report", false, false, true, true, false, doreport},   {"map", false, false, true, false, true, domap},
    {"sites", false, false, false, false, false, dosites},   {"links", false, false, false, false, false, dolinks},
    {"html", false, false, true, true, true, dohtml},
};

bool takes(const verboptions& v, int id) {
  // Two states of one history are not merged: -twice means nothing there.
  return (id == oout && v.out) || (id == ohost && v.host) || (id == otop && v.top) ||
         (id == onights && v.run == dohtml) || (id == otwice && v.run != dodiff);
}

// Reads the command line into *c. Returns -1 when the verb is to run;
// otherwise the exit status the run ends with: after the help or the
// version, or after saying what is wrong with the command line.
int parse(int argc, char** argv, commandline* c, const verboptions** verb) {
  if (argc < 2) return usage("");
  const std::string prog = kprogram;
  // The verb comes first; without one only the help and the version make sense.
  const bool hasverb = argv[1][0] != '-';
  commandargs a;
  if (!readoptions(hasverb ? argc - 1 : argc, hasverb ? argv + 1 : argv, options, kprogram, &a)) return usage("");
  if (int status = answerhelp(a, ohelp, oversion, kprogram, dumptoolusage); status >= 0) return status;
  if (!hasverb) return usage(prog + ": the verb comes first: " + verbnames(verbs) + "\n");
  c->verb = argv[1];
  const verboptions* v = findverb(verbs, argv[1]);
  if (v == nullptr) return usage(prog + ": unknown verb '" + c->verb + "'\n");
  *verb = v;
  for (const foundoption& o : a.options) {
    if (!takes(*v, o.id)) return usage(prog + ": option '-" + o.name + "' is not for " + c->verb + "\n");
    const std::string val = o.value != nullptr ? o.value : "";
    if (o.id == oout) {
      if (val.empty()) return usage(prog + ": option '-o' needs a file name, not ''\n");
      c->out = val;
    } else if (o.id == ohost) {
      if (val.empty()) return usage(prog + ": option '-host' needs a site name, not ''\n");
      c->host = val;
      c->hashost = true;
    } else if (o.id == otwice) {
      c->twice = true;
    } else if (o.id == onights) {
      c->nights = true;
    } else if (o.id == otop) {
      long n;
      if (!readnumber(kprogram, o.name, o.value, 1, 1000000, &n)) return usage("");
      c->top = static_cast<size_t>(n);
    }
  }
  if (v->needout && c->out.empty()) return usage(prog + ": " + c->verb + " needs option '-o'\n");
  if (v->needhost && !c->hashost) return usage(prog + ": " + c->verb + " needs option '-host'\n");
  for (const char* d : a.operands) c->dumps.push_back(d);
  if (c->dumps.empty()) return usage(prog + ": " + c->verb + " needs a dump to read\n");
  if (c->nights) {
    if (c->dumps.size() < 2) return usage(prog + ": html -nights needs the dump and at least one kept state of it\n");
    for (const auto& d : c->dumps)
      if (d == "-") return usage(prog + ": html -nights reads the states from files, not from standard input\n");
  }
  if (v->run == dodiff) {
    if (c->dumps.size() != 2) return usage(prog + ": diff needs two dumps, OLD and NEW\n");
    // Each is read twice, its header and then the whole.
    for (const auto& d : c->dumps)
      if (d == "-") return usage(prog + ": diff reads OLD and NEW from files, not from standard input\n");
  }
  return -1;
}

}  // namespace

int rundumptool(int argc, char** argv) {
  openstdfiles();
  commandline c;
  const verboptions* verb = nullptr;
  if (int status = parse(argc, argv, &c, &verb); status >= 0) return status;
  // The states of one history are diffed, not merged.
  if (!c.twice && !c.nights && c.verb != "diff" && !distinctdumps(c.dumps)) return kexitfailed;
  // A reader that goes away is a write error, which ends the output
  // quietly, not a killed run; a file size limit is a write error the
  // writer cleans up after.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  graphptr g = makegraph(now());
  if (g == nullptr) {
    erroutofmemory();
    return kexitfailed;
  }
  return verb->run(c, g.get());
}

}  // namespace wendrel

int main(int argc, char** argv) { return wendrel::rundumptool(argc, argv); }
