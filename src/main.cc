#include "main.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "clock.h"
#include "instream.h"
#include "pathinput.h"
#include "report.h"
#include "sitegraph.h"

namespace wendrel {

namespace {

int usage() {
  std::fputs(usagetext, stdout);
  return 0;
}

}  // namespace

int runwendrel(int argc, char** argv) {
  initgraph(now());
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
  std::signal(SIGPIPE, SIG_IGN);

  instream in;
  if (!openinstream(&in, 0)) {
    std::fputs("error: out of memory\n", stderr);
    return 0;
  }
  readinput(&in);
  closeinstream(&in);
  report(host.c_str(), 1);
  return 0;
}

}  // namespace wendrel

int main(int argc, char** argv) { return wendrel::runwendrel(argc, argv); }
