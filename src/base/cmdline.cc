#include "cmdline.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "message.h"
#include "version.h"

namespace wendrel {

namespace {

// The entry that the option argument `arg` names wholly: one or two dashes,
// the name, and an optional "=value".
const option* wholename(const option* table, const char* arg) {
  const char* name = arg + 1;
  if (*name == '-') name++;
  size_t len = std::strcspn(name, "=");
  for (const option* o = table; o->name != nullptr; o++)
    if (std::strlen(o->name) == len && std::memcmp(o->name, name, len) == 0) return o;
  return nullptr;
}

}  // namespace

bool readoptions(int argc, char** argv, const option* table, const char* program, commandargs* args) {
  // "+" scans in order whatever POSIXLY_CORRECT says, and stops at each
  // operand, which is collected here so that options may still follow it;
  // every option thus stands in the one argument where the scan began.
  // ":" reports a missing value apart from an unknown option.
  optind = 0;  // a full restart of getopt's scan, also for a second command line in one process
  opterr = 0;
  for (;;) {
    int at = optind == 0 ? 1 : optind;
    int index = -1;
    int c = getopt_long_only(argc, argv, "+:", table, &index);
    if (c == -1) {
      if (optind >= argc) return true;
      if (optind == at + 1 && std::strcmp(argv[at], "--") == 0) {
        for (int i = optind; i < argc; i++) args->operands.push_back(argv[i]);
        return true;
      }
      args->operands.push_back(argv[optind++]);
      continue;
    }
    const char* arg = argv[at];
    const option* o = wholename(table, arg);
    if (o == nullptr || index < 0 || o != &table[index]) {
      // getopt's own ways of naming an option, an abbreviation or a lone
      // character from its string, are no options here.
      if (o != nullptr && c == ':') {
        say("%s: option '-%s' needs a value\n", program, o->name);
      } else if (o != nullptr && c == '?') {
        say("%s: option '-%s' takes no value\n", program, o->name);
      } else {
        say("%s: unknown option '%s'\n", program, arg);
      }
      return false;
    }
    args->options.push_back({c, o->name, o->has_arg != no_argument ? optarg : nullptr});
  }
}

bool readnumber(const char* program, const char* name, const char* text, long lo, long hi, long* n) {
  const char* digits = text[0] == '-' ? text + 1 : text;
  bool number = digits[0] != '\0' && std::strspn(digits, "0123456789") == std::strlen(digits);
  if (!number) {
    say("%s: option '-%s' needs a number, not '%s'\n", program, name, text);
    return false;
  }
  errno = 0;
  long v = std::strtol(text, nullptr, 10);
  if (errno != 0 || v < lo || v > hi) {
    say("%s: option '-%s' needs a number from %ld to %ld, not '%s'\n", program, name, lo, hi, text);
    return false;
  }
  *n = v;
  return true;
}

int usageerror(const char* why, const char* usage) {
  // One message, so that the reason and the usage stay together in a log.
  say("%s%s", why, usage);
  return kexitusage;
}

int answerhelp(const commandargs& args, int helpid, int versionid, const char* program, const char* usage) {
  for (const foundoption& o : args.options) {
    if (o.id == helpid) return printandclose(program, usage);
    if (o.id == versionid) return printversion(program);
  }
  return -1;
}

int printandclose(const char* program, const char* text) {
  // A reader that went away (`prog --help | head -1`) must end the answer
  // as a write error, which is quiet, and not kill the process first.
  std::signal(SIGPIPE, SIG_IGN);
  return writestdout(program, [&](outbuf* o) { putstr(o, text); });
}

int printversion(const char* program) {
  std::string line = std::string(program) + " " + kversion + "\n";
  return printandclose(program, line.c_str());
}

bool closestdout(std::string* err) {
  // After EINTR Linux has closed the descriptor all the same.
  if (::close(STDOUT_FILENO) != 0 && errno != EINTR) {
    *err = std::string("close: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool openstdout(outbuf* o) {
  if (openoutbuf(o, STDOUT_FILENO)) return true;
  erroutofmemory();
  return false;
}

int finishstdout(outbuf* o, const char* context) {
  if (closeoutbuf(o) != 0) {
    int err = o->err;
    ::close(STDOUT_FILENO);
    if (err == EPIPE) return kexitok;
    saysys((std::string(context) + ": write").c_str(), err);
    return kexitfailed;
  }
  std::string err;
  if (closestdout(&err)) return kexitok;
  say("%s: %s\n", context, err.c_str());
  return kexitfailed;
}

}  // namespace wendrel
