// What every program's command line shares: the exit statuses, options
// read with getopt_long_only, --help and --version, the table of a
// program's verbs, and the last steps of writing to standard output.
#ifndef WENDREL_CMDLINE_H
#define WENDREL_CMDLINE_H

#include <getopt.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "outbuf.h"

namespace wendrel {

// Exit statuses, so that cron, systemd and scripts can tell a lost night
// from a good one.
constexpr int kexitok = 0;      // everything asked for is done
constexpr int kexitfailed = 1;  // something asked for is not done; a message says what
constexpr int kexitusage = 2;   // the command line cannot be used; nothing was done

struct foundoption {
  int id;             // the `val` of the option's entry in the table
  const char* name;   // its name, as the table has it
  const char* value;  // its value; nullptr for an option that takes none
};

struct commandargs {
  std::vector<foundoption> options;   // in the order given
  std::vector<const char*> operands;  // the other arguments, in order
};

// Reads argv[1..argc) with getopt_long_only against `table` (ended by an
// all-zero entry; each entry's `flag` null). An option is written with one
// dash or two, its value in the next argument or after '=' ("-host NAME",
// "--host=NAME"); options and operands may be mixed, and "--" makes every
// later argument an operand. Names count only when given whole: "-hos" is
// not "-host", so an option added later never changes what an old command
// line means. The environment changes nothing (POSIXLY_CORRECT included).
// Returns false after "<program>: unknown option '<arg>'",
// "<program>: option '-<name>' needs a value" or
// "<program>: option '-<name>' takes no value".
bool readoptions(int argc, char** argv, const option* table, const char* program, commandargs* args);

// `text` as a whole decimal number from `lo` to `hi`, in *n. False after
// "<program>: option '-<name>' needs a number, not '<text>'" or
// "<program>: option '-<name>' needs a number from <lo> to <hi>, not '<text>'".
bool readnumber(const char* program, const char* name, const char* text, long lo, long hi, long* n);

// A program's verbs are a table of rows, each with its `name` (const
// char*) beside what the verb takes and the function that runs it, so
// that a verb is added in one place. The row named `name`, or nullptr.
template <typename Row, size_t N>
const Row* findverb(const Row (&table)[N], const char* name) {
  for (const Row& r : table)
    if (std::strcmp(r.name, name) == 0) return &r;
  return nullptr;
}

// The rows' names for a message, in the table's order: "a, b or c".
template <typename Row, size_t N>
std::string verbnames(const Row (&table)[N]) {
  std::string list;
  for (size_t i = 0; i < N; i++) list += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + table[i].name;
  return list;
}

// A usage error: `why` (a whole line, or empty), then the usage text, on
// standard error. Returns kexitusage.
int usageerror(const char* why, const char* usage);

// The answer to -h, --help or --version when the options hold one (the
// first given counts, whatever else is given): printandclose() of `usage`,
// or printversion(), and the status it returns. -1 when they hold neither.
int answerhelp(const commandargs& args, int helpid, int versionid, const char* program, const char* usage);

// Writes `text` on standard output and closes it: the answer to --help.
// Returns kexitok, or kexitfailed after "<program>: write: <strerror>";
// a reader that went away early (EPIPE) is not a failure.
int printandclose(const char* program, const char* text);

// printandclose() of "<program> <version>\n": the answer to --version.
int printversion(const char* program);

// Closes standard output, where a write error that the system holds back
// until the close (a full disk behind NFS) shows. False, with
// "close: <strerror>" in *err, when the close fails.
bool closestdout(std::string* err);

// Opens `o` on standard output. False after "error: out of memory".
bool openstdout(outbuf* o);

// The end of output on standard output for a program whose output is read
// in pipes: frees `o` (opened on STDOUT_FILENO) after its last flush and
// closes standard output. Returns kexitok, or kexitfailed after
// "<context>: write: <strerror>" (or "close"). A reader that stops early
// (head) only ends the output: as for cat, that is quiet and kexitok.
int finishstdout(outbuf* o, const char* context);

// What `write` (called with the outbuf*) writes, on standard output
// through one buffer that finishstdout() ends: its status, kexitfailed also
// when the buffer cannot be had.
template <typename Write>
int writestdout(const char* context, Write write) {
  outbuf o;
  if (!openstdout(&o)) return kexitfailed;
  write(&o);
  return finishstdout(&o, context);
}

}  // namespace wendrel

#endif
