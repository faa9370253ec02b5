#include "main.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "clock.h"
#include "dumpfile.h"
#include "dumpplace.h"
#include "instream.h"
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

int usage() {
  std::fputs(usagetext, stdout);
  return 0;
}

}  // namespace

int runwendrel(int argc, char** argv) {
  openstdfiles();
  std::string host;
  std::string dump;
  for (int i = 1; i < argc; i++) {
    // An option in the last place has no value to take.
    if (std::strcmp(argv[i], "-host") == 0 && i + 1 < argc) {
      host = argv[++i];
    } else if (std::strcmp(argv[i], "-readdump") == 0 && i + 1 < argc) {
      dump = argv[++i];
    } else {
      return usage();
    }
  }
  if (host.empty()) return usage();

  // A reader that goes away must not kill the run: the exit status stays
  // 0 and the dump is already safe on disk by the time the report is out.
  // A file size limit must surface as a write error, so that the dump
  // writer can clean up and keep the old dump.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);

  graphptr g = makegraph(now());
  instream in;
  if (g == nullptr || !openinstream(&in, 0)) {
    erroutofmemory();
    return 0;
  }
  // One writer of the dump at a time: a run that merges it holds the lock
  // from before the merge until its own dump is in place, so no other run
  // can replace the dump in between and lose this run's counts or its own.
  // A run that merges nothing needs it for the write alone.
  dirlock lock;
  if (!dump.empty()) writelock(&lock, kdumpfile, kdumpfile);
  // With "-readdump -" the path reader goes on in the same buffered
  // stream exactly where the dump reader stopped.
  bool unmerged = !dump.empty() && readdumpfile(dump.c_str(), &in, g.get()) < 0;
  readinput(&in, g.get());
  closeinstream(&in);
  if (dump.empty() && g->narticles != 0) writelock(&lock, kdumpfile, kdumpfile);
  // After a failed merge the dump file may be the only copy of the
  // history: it is replaced only once its bytes are safe under another name.
  bool replace = !unmerged || g->narticles == 0 || keepunmerged(dump.c_str(), kdumpfile);
  // A dump that could not go where it belongs is not yet a failure of the
  // run: the exit status stays 0 whatever a stage reports.
  writedumpfile(g.get(), kdumpfile, replace ? dumpplace::replace : dumpplace::beside);
  unlockdir(&lock);
  report(*g, host.c_str(), 1);
  return 0;
}

}  // namespace wendrel

int main(int argc, char** argv) { return wendrel::runwendrel(argc, argv); }
