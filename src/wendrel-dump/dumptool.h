// wendrel-dump: what news administrators do with dumps beyond one run.
// It reads dumps with wendrel's own reader, merges them into one site
// graph in the order given (exactly as "-readdump" merges one), and then
// writes the merge as a dump, prints the traffic report, draws the feed
// map, lists the sites or the links as tables, or makes a statistics page;
// or it writes, as a dump, what a history gained between two of its
// states (historydiff.h). Unlike wendrel it follows
// the Unix convention for its exit status.
#ifndef WENDREL_DUMPTOOL_H
#define WENDREL_DUMPTOOL_H

#include "cmdline.h"

namespace wendrel {

// Printed for a command line it cannot use (on standard error, after what
// is wrong, exit 2), or asked for with -h or --help (on standard output,
// exit 0). --version prints "wendrel-dump <version>".
inline constexpr char dumptoolusage[] =
    "Usage: wendrel-dump merge -o OUT DUMP...\n"
    "       wendrel-dump diff [-o OUT] OLD NEW\n"
    "       wendrel-dump report -host NAME DUMP...\n"
    "       wendrel-dump map [-host NAME] [-top N] DUMP...\n"
    "       wendrel-dump sites DUMP...\n"
    "       wendrel-dump links DUMP...\n"
    "       wendrel-dump html -host NAME [-top N] DUMP...\n"
    "       wendrel-dump html -host NAME [-top N] -nights DUMP KEPT...\n"
    "A DUMP of - is read from standard input; the OLD and NEW of diff are files.\n";

// One whole run of wendrel-dump; returns its exit status (cmdline.h):
// kexitfailed when a dump did not merge, OUT could not be written, or the
// output could not be written (a reader that went away is no failure).
int rundumptool(int argc, char** argv);

}  // namespace wendrel

#endif
