// Every program answers --version and --help the same way: its own name
// and the one version, on standard output, and a write error there is a
// failure. Here, with the survey's tests, because this suite has all
// three programs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"
#include "version.h"

namespace wendrel {
namespace {

TEST(Version, EveryProgramSaysItsNameAndTheOneVersion) {
  scratchdir scratch;
  const struct {
    const char* name;
    const char* bin;
  } programs[] = {{"wendrel", WENDREL_BIN}, {"wendrel-dump", WENDREL_DUMP_BIN}, {"wendrel-survey", WENDREL_SURVEY_BIN}};
  for (const auto& p : programs) {
    runresult r = runbin(p.bin, {"--version"}, "", scratch.path);
    EXPECT_EQ(r.status, 0) << p.name;
    EXPECT_EQ(r.out, std::string(p.name) + " " + kversion + "\n");
    EXPECT_EQ(r.err, "") << p.name;
    r = runbin(p.bin, {"--help"}, "", scratch.path);
    EXPECT_EQ(r.status, 0) << p.name;
    EXPECT_NE(r.out.find("sage: "), std::string::npos) << p.name;
    for (const char* ask : {"--version", "--help"}) {
      // Into a pipe whose reader is gone (`prog --help | true`, when true
      // ends first): the answer ends there, quietly, and is no failure.
      // SIGPIPE as a shell would leave it, whatever this process does.
      r = runbin(p.bin, {ask}, "", scratch.path, "",
                 "exec python3 -c 'import os, signal, sys; signal.signal(signal.SIGPIPE, signal.SIG_DFL); "
                 "r, w = os.pipe(); os.close(r); os.dup2(w, 1); os.execv(sys.argv[1], sys.argv[1:])'");
      EXPECT_EQ(r.status, 0) << p.name << " " << ask << " into a closed pipe";
      EXPECT_EQ(r.err, "") << p.name << " " << ask << " into a closed pipe";
      r = runbin(p.bin, {ask}, "", scratch.path, "", "exec > /dev/full; exec");
      EXPECT_EQ(r.status, 1) << p.name << " " << ask;
      EXPECT_EQ(r.err, std::string(p.name) + ": write: No space left on device\n") << p.name << " " << ask;
    }
  }
}

}  // namespace
}  // namespace wendrel
