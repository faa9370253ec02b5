// The driver: the command line and the fixed order of one run.
#ifndef WENDREL_MAIN_H
#define WENDREL_MAIN_H

namespace wendrel {

// Printed on standard error, after what is wrong, for a command line it
// cannot use; on standard output for -h or --help.
inline constexpr char usagetext[] = "Usage: wendrel <inputfile -host your.host [-readdump wendrel.dump] [-keep N]\n";

// One whole run: reads "-host NAME" (required, non-empty) and
// "-readdump FILE" (optional; "-" is standard input) and "-keep N" (0 to
// kmaxkept, default 0), merges the named dump, counts the Path lines on
// standard input, writes "wendrel.dump", keeping its last N states beside
// it as "wendrel.dump.1" .. "wendrel.dump.N" (a night that failed before
// its dump was written keeps none), and prints the report. A later option replaces an earlier one. No
// stage's failure stops the run; each reports on standard error. Returns
// the exit status: kexitok when the dump is in place and the report
// written (also when nothing was counted, and when the dump to merge does
// not exist); kexitfailed when this run's counts are not where the next
// run looks for them, a named dump did not merge, the input could not be
// read to its end, or the report could not be written; kexitusage, with the usage text, for a command line it
// cannot use. "-h" or "--help" prints the usage text and "--version" the
// version, each on standard output, and ends the run.
int runwendrel(int argc, char** argv);

}  // namespace wendrel

#endif
