// What the README and examples/ tell an administrator to run every night:
// the one-liner that takes the Path headers from a spool of articles, the
// cron line, and the systemd units, each run here on the real binaries.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dumpplace.h"
#include "sitegraph.h"
#include "testutil.h"

namespace wendrel {
namespace {

// Runs `script` with sh in `dir`, the build's programs first on PATH;
// its standard output goes to *out, its standard error to *err.
int runsh(const std::string& script, const std::string& dir, std::string* out, std::string* err) {
  std::string bin = WENDREL_BIN;
  bin = bin.substr(0, bin.rfind('/'));
  writefile(dir + "/.script", script);
  std::string cmd = "cd '" + dir + "' && PATH='" + bin + "':\"$PATH\" sh .script > .out 2> .err";
  int st = std::system(cmd.c_str());
  *out = readfile(dir + "/.out");
  *err = readfile(dir + "/.err");
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// A spool as a news server keeps one: a file per article, in a directory
// per group, each article a header, an empty line and a body.
struct article {
  const char* file;
  std::string text;
};
const std::vector<article> spool = {
    {"comp/lang/c/1", "From: a@example.org\nPath: x!a!b!not-for-mail\nSubject: one\n\nPath: in!the!body\n"},
    // Not the first header, the name in other cases, folded, CRLF.
    {"comp/lang/c/2", "Newsgroups: comp.lang.c\r\nPATH: x!c!\r\n d!user\r\nSubject: two\r\n\r\nbody\r\n"},
    {"comp/lang/c/3", "Message-ID: <3@example.org>\npath:\tx!a!c!u\n"},
    // No Path header, only one in the body.
    {"misc/test/4", "Subject: no path\n\nPath: body!only\n"},
    {"misc/test/5", "Subject: empty body\nPath: x!a!b!u\n\n"},
    {"misc/test/6", "X-Path: not!this\nPath: x!e!f!g!u\nSubject: " + std::string(5000, 's') + "\n\n" +
                        std::string(100000, 'b') + "\n"},
};
const std::string spoolpaths = "x!a!b!not-for-mail\nx!c!d!user\nx!a!c!u\nx!a!b!u\nx!e!f!g!u\n";

TEST(Examples, SpoolOneLinerTakesThePathOfEveryArticle) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  ::mkdir((dir + "/spool").c_str(), 0755);
  for (const auto& a : spool) {
    std::string path = dir + "/spool/" + a.file;
    std::string at = dir + "/spool";
    for (size_t slash = path.find('/', at.size() + 1); slash != std::string::npos; slash = path.find('/', slash + 1))
      ::mkdir(path.substr(0, slash).c_str(), 0755);
    writefile(path, a.text);
  }
  std::string out, err;
  ASSERT_EQ(runsh("'" + sourcepath("examples/pathsfromspool.sh") + "' spool | wendrel -host x", dir, &out, &err), 0)
      << err;
  EXPECT_EQ(err, "");
  // The counts are those of the articles' Path lines, one article each.
  graphptr want = makegraph(100);
  readtext(want.get(), spoolpaths);
  graphptr got = makegraph(100);
  std::string why;
  ASSERT_TRUE(readdumpfile((dir + "/wendrel.dump").c_str(), nullptr, got.get(), &why)) << why;
  EXPECT_EQ(sortedlines(graphtext(*got)), sortedlines(graphtext(*want)));
  EXPECT_EQ(got->narticles, 5);
  // The README shows the very command the script runs.
  std::string script = readfile(sourcepath("examples/pathsfromspool.sh"));
  std::string find = script.substr(script.find("\nfind ") + 1);
  find = find.substr(0, find.find('\n'));
  std::string readme = readfile(sourcepath("README.md"));
  std::string shown = find.substr(find.find(" -type f"));
  EXPECT_NE(readme.find(shown), std::string::npos) << shown;
}

// The cron line of examples/wendrel.cron, its directories and files made
// the test's, and a mailer that keeps what it is given.
std::string cronjob(const std::string& dir) {
  std::string cron = readfile(sourcepath("examples/wendrel.cron"));
  std::string line;
  for (const std::string& l : splitlines(cron))
    if (!l.empty() && l[0] != '#' && l.find("MAILTO") != 0) line = l;
  std::string command = line.substr(line.find(" news ") + 6);
  command = command.substr(command.find_first_not_of(' '));
  for (auto [from, to] : {std::pair<std::string, std::string>{"/var/lib/wendrel", dir + "/lib"},
                          {"/var/log/news/paths.1", dir + "/paths.1"}}) {
    size_t at = command.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) command.replace(at, from.size(), to);
  }
  return "mail() { cat > \"" + dir + "/mailed\"; }\n" + command + "\n";
}

TEST(Examples, CronLineMailsTheReportAndSaysWhenANightFailed) {
  scratchdir scratch;
  const std::string& dir = scratch.path;
  ::mkdir((dir + "/lib").c_str(), 0755);
  writefile(dir + "/paths.1", spoolpaths);
  std::string job = cronjob(dir);
  // The first night: the dump to merge is not there yet, and that is no
  // failure; cron mails what the job printed, and it printed nothing but
  // wendrel's word that there was no dump.
  std::string out, err;
  EXPECT_EQ(runsh(job, dir, &out, &err), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "readdumpfile: fopen: No such file or directory\n");
  EXPECT_EQ(readfile(dir + "/mailed").substr(0, 50), "ZCZC begin tarnivo 3.1.1 news.example.edu 1 5 0.0\n");
  // A good night: silence, and the report of both nights.
  EXPECT_EQ(runsh(job, dir, &out, &err), 0);
  EXPECT_EQ(out + err, "");
  EXPECT_EQ(readfile(dir + "/mailed").substr(0, 47), "ZCZC begin tarnivo 3.1.1 news.example.edu 1 10 ");
  // The state the night started from is kept, and last night is the
  // difference of the two.
  const std::string lastnight = "cd lib && \"$D\" diff wendrel.dump.1 wendrel.dump | \"$D\" report -host news.example.edu -";
  std::string said;
  ASSERT_EQ(runbash(lastnight + " > ../night.txt", dir, &said), 0) << said;
  EXPECT_EQ(readfile(dir + "/night.txt").substr(0, 50), "ZCZC begin tarnivo 3.1.1 news.example.edu 1 5 0.0\n");
  const std::string kept = readfile(dir + "/lib/wendrel.dump.1");
  // A damaged dump: the night is reported, and the report still goes out.
  writefile(dir + "/lib/wendrel.dump", "damaged\n");
  EXPECT_EQ(runsh(job, dir, &out, &err), 0);
  EXPECT_EQ(out, "wendrel failed with status 1\n");
  EXPECT_EQ(err, "dump file format error #0\nwarning: wendrel.dump could not be merged; kept as wendrel.dump.bad\n");
  EXPECT_EQ(readfile(dir + "/mailed").substr(0, 50), "ZCZC begin tarnivo 3.1.1 news.example.edu 1 5 0.0\n");
  // A failed night keeps no state.
  EXPECT_EQ(readfile(dir + "/lib/wendrel.dump.1"), kept);
  EXPECT_FALSE(fileexists(dir + "/lib/wendrel.dump.2"));
}

TEST(Examples, SystemdUnitsPassSystemdAnalyze) {
  if (std::system("command -v systemd-analyze > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "no systemd-analyze here: the units were not checked";
  scratchdir scratch;
  const std::string& dir = scratch.path;
  // The unit names the installed program; here it is the build's.
  std::string service = readfile(sourcepath("examples/wendrel.service"));
  size_t at = service.find("/usr/bin/wendrel ");
  ASSERT_NE(at, std::string::npos);
  service.replace(at, 16, WENDREL_BIN);
  writefile(dir + "/wendrel.service", service);
  writefile(dir + "/wendrel.timer", readfile(sourcepath("examples/wendrel.timer")));
  std::string out, err;
  EXPECT_EQ(runsh("systemd-analyze verify --man=no wendrel.service wendrel.timer", dir, &out, &err), 0) << err;
  EXPECT_EQ(out + err, "");
  // The service runs the nightly command line, in its directory, on the
  // rotated feed file.
  for (const char* want : {"WorkingDirectory=/var/lib/wendrel\n", "StandardInput=file:/var/log/news/paths.1\n",
                           " -host news.example.edu -readdump wendrel.dump -keep 14\n", "User=news\n"})
    EXPECT_NE(service.find(want), std::string::npos) << want;
}

}  // namespace
}  // namespace wendrel
