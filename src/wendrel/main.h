// The driver: the command line and the fixed order of one run.
#ifndef WENDREL_MAIN_H
#define WENDREL_MAIN_H

namespace wendrel {

// Printed on standard output for any command line it cannot use.
inline constexpr char usagetext[] = "Usage: wendrel <inputfile -host your.host [-readdump wendrel.dump]\n";

// One whole run: reads "-host NAME" (required, non-empty) and
// "-readdump FILE" (optional; "-" is standard input), merges the named
// dump, counts the Path lines on standard input, writes "wendrel.dump"
// and prints the report. A later option replaces an earlier one. Any other
// argument, or an option without its value, prints the usage text. No
// stage's failure stops the run; each reports on standard error. Always
// returns 0, the process's exit status.
int runwendrel(int argc, char** argv);

}  // namespace wendrel

#endif
