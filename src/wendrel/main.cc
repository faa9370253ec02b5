#include "main.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "clock.h"
#include "cmdline.h"
#include "dumpplace.h"
#include "instream.h"
#include "keptstates.h"
#include "message.h"
#include "countpool.h"
#include "replacefile.h"
#include "report.h"
#include "sitegraph.h"
#include "stdfiles.h"

namespace wendrel {

namespace {

// The dump every run writes, in the working directory; its name holds no
// time conversion, so it is also the file's name.
constexpr char kdumpfile[] = "wendrel.dump";

constexpr char kprogram[] = "wendrel";

enum { ohost = 1, oreaddump, okeep, ohelp, oversion };
constexpr option options[] = {
    {"host", required_argument, nullptr, ohost},
    {"readdump", required_argument, nullptr, oreaddump},
    {"keep", required_argument, nullptr, okeep},
    {"h", no_argument, nullptr, ohelp},
    {"help", no_argument, nullptr, ohelp},
    {"version", no_argument, nullptr, oversion},
    {nullptr, 0, nullptr, 0},
};

int usage(const std::string& why) { return usageerror(why.c_str(), usagetext); }

}  // namespace

int runwendrel(int argc, char** argv) {
  openstdfiles();
  commandargs args;
  if (!readoptions(argc, argv, options, kprogram, &args)) return usage("");
  if (int status = answerhelp(args, ohelp, oversion, kprogram, usagetext); status >= 0) return status;
  std::string host;
  std::string dump;
  bool hashost = false;
  long keep = 0;
  for (const foundoption& o : args.options) {
    switch (o.id) {
      case ohost:
        host = o.value;
        hashost = true;
        break;
      case oreaddump:
        dump = o.value;
        break;
      case okeep:
        if (!readnumber(kprogram, o.name, o.value, 0, kmaxkept, &keep)) return usage("");
        break;
    }
  }
  if (!args.operands.empty()) return usage(std::string(kprogram) + ": unexpected argument '" + args.operands[0] + "'\n");
  if (!hashost) return usage(std::string(kprogram) + ": option '-host' is required\n");
  if (host.empty()) return usage(std::string(kprogram) + ": option '-host' needs a site name, not ''\n");

  // A reader that goes away must not kill the run: the dump is already
  // safe on disk by the time the report is out, and the lost report is
  // told by the exit status. A file size limit must surface as a write
  // error, so that the dump writer can clean up and keep the old dump.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);

  graphptr g = makegraph(now());
  instream in;
  if (g == nullptr || !openinstream(&in, 0)) {
    erroutofmemory();
    return kexitfailed;
  }
  // One writer of the dump at a time: a run that merges it holds the lock
  // from before the merge until its own dump is in place, so no other run
  // can replace the dump in between and lose this run's counts or its own.
  // A run that merges nothing needs it for the write alone.
  dirlock lock;
  if (!dump.empty()) writelock(&lock, kdumpfile, kdumpfile);
  // With "-readdump -" the path reader goes on in the same buffered
  // stream exactly where the dump reader stopped. A dump that is not
  // there (the first night) merges nothing, but damages nothing either.
  std::string err;
  bool missing = false;
  bool unmerged = !dump.empty() && !readdumpfile(dump.c_str(), &in, g.get(), &err, &missing);
  if (unmerged) say("%s\n", err.c_str());
  bool failed = unmerged && !missing;
  // A night whose input could not be read to its end (memory that ran
  // out, or a read error, which the stream has said) is not all counted.
  if (!readinput(&in, g.get(), &err)) {
    say("%s\n", err.c_str());
    failed = true;
  }
  if (in.failed) failed = true;
  // However a reader went on after it, a record that memory could not
  // hold is a count this night's dump lacks.
  if (g->starved) failed = true;
  closeinstream(&in);
  if (dump.empty() && g->narticles != 0) writelock(&lock, kdumpfile, kdumpfile);
  // After a failed merge the dump file may be the only copy of the
  // history: it is replaced only once its bytes are safe under another name.
  bool replace = !unmerged || g->narticles == 0 || keepunmerged(dump.c_str(), kdumpfile, &err);
  if (!replace) say("%s\n", err.c_str());
  // A night that failed keeps no state: its dump is not the next state of
  // the history, and the kept ones must still say where it stood.
  if (!writedumpfile(g.get(), kdumpfile, replace ? dumpplace::replace : dumpplace::beside, failed ? 0 : static_cast<int>(keep)))
    failed = true;
  unlockdir(&lock);
  if (!report(*g, host.c_str(), 1, &err)) {
    say("%s\n", err.c_str());
    failed = true;
  }
  if (!closestdout(&err)) {
    say("report: %s\n", err.c_str());
    failed = true;
  }
  return failed ? kexitfailed : kexitok;
}

}  // namespace wendrel

int main(int argc, char** argv) { return wendrel::runwendrel(argc, argv); }
