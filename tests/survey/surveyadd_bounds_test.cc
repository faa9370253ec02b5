// Hostile mail: whatever a report or a message holds, wendrel-survey add
// does a bounded amount of work, keeps the month sums exact, and shows
// no name to a terminal as it came.
#include <sys/stat.h>
#include <unistd.h>

#include "mailsource.h"
#include "mimeshape.h"
#include "survey_testutil.h"
#include "surveyadd.h"
#include "surveydb.h"
#include "surveyreport.h"
#include "surveytime.h"

namespace wendrel {

namespace {

// Runs wendrel-survey with at most `cpu` seconds of processor time (work,
// whatever the machine's load) and, outside a sanitizer's build, at most
// `kb` of address space.
runresult boundedrun(const std::string& dir, const std::vector<std::string>& args, const std::string& input, int cpu,
                     long kb) {
  // The limits are set in the shell and pass to whatever it execs, so they bind the program under
  // test and not the test itself. A run that uses up its processor time is killed, and the checks
  // of its status and output then fail.
  std::string prefix = "ulimit -t " + std::to_string(cpu) + "; ";
  // Sanitizers such as AddressSanitizer reserve terabytes of address space at start, so under this
  // limit the program would not even begin.
  if (!ksanitizer_reserves_memory) prefix += "ulimit -v " + std::to_string(kb) + "; ";
  return runbin(WENDREL_SURVEY_BIN, args, input, dir, "", prefix + "exec");
}

// A report of host x.example with `articles` articles, the first-section
// lines `sites` and the second-section lines `links`.
std::string handreport(int64_t articles, const std::string& sites, const std::string& links) {
  std::string head = "3.1.1 x.example 1 " + std::to_string(articles) + " 0.0\n";
  return "ZCZC begin tarnivo " + head + sites + "ZCZC end tarnivo x.example\nZCZC begin wendrel " + head + links +
         "ZCZC end wendrel x.example\n";
}

// The report under another host.
std::string rehost(std::string r, const std::string& host) {
  // The search starts from the beginning after each replacement, so the new host must not itself
  // contain "x.example" or the loop would not end.
  for (size_t at; (at = r.find("x.example")) != std::string::npos;) r.replace(at, 9, host);
  return r;
}

// The one line of counts that add prints to standard output, newline included, to be compared
// whole.
std::string tally(int stored, int already, int rejected) {
  return std::to_string(stored) + " stored, " + std::to_string(already) + " already in the survey, " +
         std::to_string(rejected) + " rejected\n";
}

// The time that testclock gives. It stands outside the tests because testclock takes no argument
// through which a test could hand it a time.
uint32_t clocknow = 0;
uint32_t testclock() { return clocknow; }

}  // namespace

// A check of each link against those before it would need about 100000 * 100000 / 2 = 5 * 10^9
// comparisons, far beyond the 30 seconds allowed.
TEST(SurveyBounds, OneSiteOfAHundredThousandLinksIsCheckedInLinearTime) {
  std::string links;
  std::string sites = "1\ta\n";
  for (int i = 0; i < 100000; i++) {
    // The links stand on lines of their own but share the receiver a, so a duplicate can show only
    // among the links of that one site. The senders are distinct and are listed as sites too.
    links += "a H 1 Z s" + std::to_string(i) + " U \n";
    sites += "1\ts" + std::to_string(i) + "\n";
  }
  scratchdir d;
  writefile(d.path + "/r", handreport(1, sites, links));
  // A check of each link against the earlier ones takes minutes here.
  runresult r = boundedrun(d.path, {"add", "r"}, "", 30, 1000000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, tally(1, 0, 0));
  EXPECT_EQ(sqlvalue(d.path + "/survey.db", "SELECT count(*) FROM link"), "100000");
  // The last link again is still found.
  writefile(d.path + "/twice", handreport(1, sites, links + "a H 1 Z s99999 U \n"));
  r = boundedrun(d.path, {"add", "twice"}, "", 30, 1000000);
  EXPECT_EQ(r.err, "twice: report from x.example: line 200005: the link of a from s99999 is listed twice\n");
}

// The limit grows with the article count: 511 for one article, 3 * 511 = 1533 for three. The cases
// stand on the limit and one above it, for sites and for links.
TEST(SurveyBounds, ACountTheArticlesCannotExplainIsRejected) {
  struct c {
    int64_t articles;
    std::string sites, links, reason;
  };
  // An empty reason means that the report is accepted. In the last case the second link of the
  // line is the one over the limit, 1534 against 1533, so a check of the first link alone would
  // miss it.
  for (const c& k : std::vector<c>{
           {1, "511\ta\n1\tb\n", "a H 511 Z b U \n", ""},
           {3, "1533\ta\n", "a H 1533 Z b U \n", ""},
           {1, "512\ta\n", "", "line 2: the count of a is more than 511 per article"},
           {1, "2147483647\ta\n", "", "line 2: the count of a is more than 511 per article"},
           {1, "1\ta\n", "a H 512 Z b U \n", "line 5: the count of a link of a is more than 511 per article"},
           {3, "1\ta\n", "a H 1 Z c U 1534 Z b U \n", "line 5: the count of a link of a is more than 511 per article"},
       }) {
    // The parser is called directly here: a bad report is still returned, with its reason filled
    // in, rather than left out of the result.
    std::vector<surveyreport> got = findreports(handreport(k.articles, k.sites, k.links));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].reason, k.reason) << k.sites << k.links;
  }
  // Six reports of 2^31 - 1 articles' worth for one article each would
  // carry the sums of a month past 64 bits: each is rejected, none stored.
  scratchdir d;
  std::vector<std::string> args{"add"};
  for (int i = 0; i < 6; i++) {
    // Each report gets a host of its own, h0 to h5, so they would add to the month's sums side by
    // side instead of replacing one another.
    writefile(d.path + "/r" + std::to_string(i),
              rehost(handreport(1, "2147483647\ta\n", "a H 2147483647 Z b U \n"), "h" + std::to_string(i)));
    args.push_back("r" + std::to_string(i));
  }
  runresult r = surveyrun(d.path, args);
  // Nothing was stored and nothing was there already, so the run ends with 65. A run that stores
  // at least one report beside rejected ones ends with 0.
  EXPECT_EQ(r.status, 65);
  EXPECT_EQ(r.out, tally(0, 0, 6));
  EXPECT_EQ(splitlines(r.err).size(), 6u);
  EXPECT_EQ(splitlines(r.err)[0], "r0: report from h0: line 2: the count of a is more than 511 per article");
  EXPECT_EQ(sqlvalue(d.path + "/survey.db", "SELECT count(*) FROM monthsite"), "0");
}

// Works on the library calls instead of the program, because the sums must be pushed to their
// limit between two messages.
TEST(SurveyBounds, AMonthSumThatWouldOverflowRejectsTheReportAndKeepsTheRest) {
  scratchdir d;
  std::string db = d.path + "/survey.db";
  survey s;
  std::string err;
  ASSERT_TRUE(opensurvey(&s, db, true, &err)) << err;
  mailmessage m;
  m.source = "standard input";
  m.date = 1790000000;  // 2026-09
  // The counts are the largest that one article allows, so this report passes the check of its own
  // counts and only the month's sums can refuse it later.
  m.texts.push_back(handreport(1, "511\ta\n", "a H 511 Z b U \n"));
  addcounts t;
  std::vector<rejection> rejected;
  ASSERT_TRUE(addmessage(&s, m, addoptions{}, &t, &rejected, &err)) << err;
  ASSERT_EQ(t.stored, 1);
  // The sum of site a stands just below the largest sum kept.
  char sql[160];
  // Leaves room for just 100 more. The next report with the counts of the first one needs more
  // than that, while a report about other sites starts from sums of its own.
  std::snprintf(sql, sizeof sql, "UPDATE monthsite SET score = %lld", static_cast<long long>(kmaxsum - 100));
  ASSERT_EQ(execsql(&s, sql), SQLITE_OK);
  std::string before = sqlvalue(db, "SELECT group_concat(score || ' ' || servers) FROM monthsite");

  // Another host's report in the same message as one that fits.
  mailmessage two = m;
  // The report that must fail comes first, so what it leaves behind would show in the one stored
  // after it.
  two.texts = {rehost(m.texts[0], "y.example"), rehost(handreport(1, "1\tc\n", "c H 1 Z d U \n"), "z.example")};
  addcounts u;
  // A rejected report is no failure of the call: addmessage still returns true and tells of it in
  // the counts and the list of rejections.
  ASSERT_TRUE(addmessage(&s, two, addoptions{}, &u, &rejected, &err)) << err;
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].host, "y.example");
  EXPECT_EQ(rejected[0].reason, "its counts would carry the month's score sums out of range");
  EXPECT_EQ(u.stored, 1);
  EXPECT_EQ(u.rejected, 1);
  closesurvey(&s);
  // Only a and b are compared with the earlier state, since the stored report of z.example brings
  // rows for sites of its own.
  EXPECT_EQ(sqlvalue(db, "SELECT group_concat(score || ' ' || servers) FROM monthsite WHERE site IN "
                         "(SELECT id FROM name WHERE name IN ('a', 'b'))"),
            before);
  EXPECT_EQ(sqlvalue(db, "SELECT group_concat(host) FROM report ORDER BY id"), "x.example,z.example");
  // SQLite turns an integer addition that leaves 64 bits into a floating-point number, which would
  // no longer be exact.
  EXPECT_EQ(sqlvalue(db, "SELECT typeof(score) FROM monthsite GROUP BY typeof(score)"), "integer");
  // The names of the refused report were taken back with it, and the
  // names of the next one are numbered rightly.
  EXPECT_EQ(sqlvalue(db, "SELECT count(*) FROM reportsite"), "2");
  // The report of z.example has id 2, right after the first one, so the refused report used up no
  // number. Its site must be c; a name id left over from the refused report could point to the
  // wrong name.
  EXPECT_EQ(sqlvalue(db, "SELECT group_concat(name) FROM reportsite WHERE report = 2"), "c");
}

// Both ends of the range belong to it: second 0 of 1970 and exactly kdateahead after the clock are
// stored, and one second beyond either end is refused.
TEST(SurveyBounds, DatesFrom1970ToADayAfterDelivery) {
  scratchdir d;
  survey s;
  std::string err;
  ASSERT_TRUE(opensurvey(&s, d.path + "/survey.db", true, &err)) << err;
  int64_t lastday;
  ASSERT_TRUE(parseday("9999-12-31", &lastday));
  // 1790000000 is 2026-09-21 14:13:20 UTC, so the first date refused, a day and a second later,
  // falls on 2026-09-22 as the expected text says.
  clocknow = 1790000000;
  clockfn old = setclock(testclock);
  struct c {
    int64_t date;
    std::string said;
  };
  for (const c& k : std::vector<c>{
           {clocknow + kdateahead, ""},
           {0, ""},
           {clocknow + kdateahead + 1, "the date 2026-09-22 is more than a day after it was received"},
           {-1, "the date 1969-12-31 is before 1970"},
           {lastday, "the date 9999-12-31 is more than a day after it was received"},
       }) {
    mailmessage m;
    m.source = "standard input";
    m.date = k.date;
    // The date is part of the host name, so the cases are reports of different hosts and none is
    // counted as already in the survey.
    std::string host = "h" + std::to_string(k.date) + ".example";
    m.texts.push_back(rehost(handreport(1, "1\ta\n", ""), host));
    addcounts t;
    std::vector<rejection> rejected;
    EXPECT_TRUE(addmessage(&s, m, addoptions{}, &t, &rejected, &err)) << err;
    EXPECT_EQ(rejected.empty() ? "" : rejected[0].host + ": " + rejected[0].reason,
              k.said.empty() ? "" : host + ": " + k.said);
    EXPECT_EQ(t.stored, k.said.empty() ? 1 : 0) << k.date;
  }
  // The clock is shared by the whole process, so it is put back before other tests run. The
  // program runs below are processes of their own and never saw testclock.
  setclock(old);
  closesurvey(&s);

  // From the command line and a Date header, by the real clock.
  scratchdir e;
  writefile(e.path + "/r", examplereport());
  runresult r = surveyrun(e.path, {"add", "-date", "9999-12-31", "r"});
  EXPECT_EQ(r.status, 65);
  EXPECT_EQ(r.out, tally(0, 0, 1));
  EXPECT_EQ(r.err, "r: report from news.local.example.net: the date 9999-12-31 is more than a day after it was received\n");
  // Noon of the last day of 1969 is 43200 seconds before 1970, a negative time that must come
  // through the parsing of the header as such.
  makemail(e.path, {"message", "old.eml", "r", "--date", "Wed, 31 Dec 1969 12:00:00 +0000"});
  r = surveyrun(e.path, {"add", "old.eml"});
  EXPECT_EQ(r.out, tally(0, 0, 1));
  EXPECT_EQ(r.err, "old.eml: report from news.local.example.net: the date 1969-12-31 is before 1970\n");
  EXPECT_EQ(sqlvalue(e.path + "/survey.db", "SELECT count(*) FROM report"), "0");
}

// The far months are planted with SQL, past the date checks of add. The outputs of trend and rank
// must then still end at, or choose, the last month of the real data.
TEST(SurveyBounds, TrendPageAndRankAreUnmovedByAnyStoredMonth) {
  // Months a survey made before dates were checked may hold: a year of
  // five digits, which sorts before 9999 as text. In a file that keeps
  // months as numbers, and in one of version 3 that keeps them as text
  // (read as it is).
  struct form {
    const char* fixture;  // empty: a new survey of the example's report
    const char* site;
    const char* last;
    bool text;
  };
  for (const form& f : {form{"", "feed.torjave.de", "2026-11", false},
                        form{"tests/golden/survey-v3.db", "news.local.example.net", "2026-03", true}}) {
    SCOPED_TRACE(f.text ? "months as text" : "months as numbers");
    scratchdir d;
    std::string db = d.path + "/survey.db";
    if (*f.fixture != '\0') {
      // Works on a copy, so the planted rows do not reach the fixture in the source tree.
      writefile(db, readfile(sourcepath(f.fixture)));
    } else {
      writefile(d.path + "/r", examplereport());
      ASSERT_EQ(surveyrun(d.path, {"add", "-date", "2026-11-15", "r"}).status, 0);
    }
    std::string version = sqlvalue(db, "PRAGMA user_version");
    runresult before = surveyrun(d.path, {"trend", f.site});
    ASSERT_EQ(before.status, 0) << before.err;
    // Writes a month as the database at hand keeps it: quoted text such as '2026-03' in the old
    // form, else year * 12 + month - 1, which makes 2026-11 the number 2026 * 12 + 10 = 24322.
    auto spelled = [&](const std::string& month) {
      int64_t n = 0;
      monthnumber(month, &n);
      return f.text ? "'" + month + "'" : std::to_string(n);
    };
    for (const char* month : {"9999-12", "10000-01"}) {
      std::string m = spelled(month);
      // Copies report 1 to another host in the far month, then points latest at it and copies the
      // last real month's site sums. The order matters: max(id) is the copied report only once
      // that has been inserted. The month serves as the hash, so the two copies differ in it.
      std::string sql =
          "INSERT INTO report(host, version, level, articles, meanage, date, month, source, stored, hash, "
          "text) SELECT 'far.example', version, level, articles, meanage, date, " +
          m + ", source, stored, '" + month + "', text FROM report WHERE id = 1;"
          "INSERT INTO latest SELECT " + m + ", 'far.example', max(id) FROM report;"
          "INSERT INTO monthsite SELECT " + m + ", site, servers, score, articles FROM monthsite WHERE month = " +
          spelled(f.last);
      // The SQL goes to Python as an argument, not through a shell, so its quotes need no
      // escaping.
      runresult q = runbin("/usr/bin/python3", {"-c", "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
                                                      "c.executescript(sys.argv[2]); c.commit()", db, sql}, "", d.path);
      ASSERT_EQ(q.status, 0) << q.err;
    }
    // Walking month by month from 2026-11 to 9999-12 would take 119999 - 24322 = 95677 steps,
    // which is why these runs are bounded.
    runresult t = boundedrun(d.path, {"trend", f.site}, "", 30, 1000000);
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, before.out);
    EXPECT_EQ(splitlines(t.out).back().substr(0, 7), f.last);
    runresult k = boundedrun(d.path, {"rank", "-top", "1"}, "", 30, 1000000);
    EXPECT_EQ(k.out.substr(0, 8), std::string(f.last) + ":");
    runresult p = boundedrun(d.path, {"page"}, "", 30, 1000000);
    EXPECT_EQ(p.status, 0) << p.err;
    // Asked for, the far month is counted month by month all the same.
    p = boundedrun(d.path, {"page", "-month", "9999-12"}, "", 30, 1000000);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.out.find("9999-12"), std::string::npos);
    // The version has not moved, so reading a version 3 file does not convert it.
    EXPECT_EQ(sqlvalue(db, "PRAGMA user_version"), version);
  }
  int64_t n;
  // As numbers the months run on past the year 9999: 10000-01 is 120000 and the month before it
  // 119999, while as text "10000-01" sorts before "9999-12".
  ASSERT_TRUE(monthnumber("10000-01", &n));
  EXPECT_EQ(monthname(n - 1), "9999-12");
  EXPECT_EQ(addmonths("9999-12", 1), "10000-01");
  EXPECT_FALSE(monthnumber("2026-13", &n));
  EXPECT_FALSE(monthnumber("2026-1", &n));
}

// The message is about 5 MB, below the size limit, so only the count of its parts can refuse it.
// With 300000 kB of address space the whole tree could not be built first.
TEST(SurveyBounds, AMillionMimePartsAreRefusedBeforeTheyAreParsed) {
  std::string parts = "From: a@b.example\nSubject: parts\nMIME-Version: 1.0\n"
                      "Content-Type: multipart/mixed; boundary=\"b\"\n\n";
  for (int i = 0; i < 1000000; i++) parts += "--b\n\n";
  parts += "--b--\n";
  scratchdir d;
  // GMime's tree of these takes well over a gigabyte.
  runresult r = boundedrun(d.path, {"add"}, parts, 30, 300000);
  EXPECT_EQ(r.status, 65) << r.err;
  EXPECT_EQ(r.err, "standard input: more than 1000 MIME parts\n");
  // The message is refused as a whole before a report is looked for, so it does not count as a
  // rejected report.
  EXPECT_EQ(r.out, tally(0, 0, 0));
}

// Calls mimewithin directly. The multipart itself counts as a part: with 999 texts it makes 1000
// and passes, with 1000 texts it makes 1001 and is refused.
TEST(SurveyBounds, TheShapeOfAMimeTree) {
  // Folds the header so that the boundary stands on a continuation line, and adds a preamble and
  // an epilogue, which are text outside the parts and must not be counted.
  auto multipart = [](const std::string& boundary, const std::vector<std::string>& inner) {
    std::string m = "Content-Type: multipart/mixed;\n boundary=\"" + boundary + "\"\n\npreamble\n";
    for (const std::string& p : inner) m += "--" + boundary + "\n" + p + "\n";
    return m + "--" + boundary + "--\nepilogue\n";
  };
  // The signature mark also begins with two hyphens, so a count of such lines instead of real
  // boundary lines would come out too high.
  const std::string text = "Content-Type: text/plain\n\nsome text\n-- \nsignature\n";
  auto attached = [](const std::string& inner) { return "Content-Type: message/rfc822\n\n" + inner; };
  std::string deepmessages = text, deepmultiparts = text, wide;
  // The Subject line goes in front of the inner message's Content-Type line and so joins its
  // header block. Each turn adds one level, to 40 in the end.
  for (int i = 0; i < 40; i++) deepmessages = attached("Subject: " + std::to_string(i) + "\n" + deepmessages);
  // Each level has its own boundary, and some begin alike, such as b1 and b10, so a boundary line
  // must be matched to the end.
  for (int i = 0; i < 40; i++) deepmultiparts = multipart("b" + std::to_string(i), {deepmultiparts});
  // The 60 attachments stand side by side: depth must go down again after each one, or they would
  // pass the limit of 32.
  std::vector<std::string> many(999, text), attachments(60, attached("Subject: a\n" + text));
  struct c {
    const char* what;
    std::string message;
    std::string why;
  };
  for (const c& k : std::vector<c>{
           {"text alone", text, ""},
           {"a multipart of 999 texts", multipart("x", many), ""},
           {"60 attached messages side by side", multipart("x", attachments), ""},
           {"a thousand texts", multipart("x", std::vector<std::string>(1000, text)), "more than 1000 MIME parts"},
           {"40 messages deep", deepmessages, "MIME parts nested more than 32 deep"},
           {"40 multiparts deep", deepmultiparts, "MIME parts nested more than 32 deep"},
           {"CRLF line ends", replaced(multipart("x", std::vector<std::string>(1000, text)), "\n", "\r\n"),
            "more than 1000 MIME parts"},
           {"empty parts without header lines", "Content-Type: multipart/mixed; boundary=b\n\n" +
                                                    [] {
                                                      std::string s;
                                                      for (int i = 0; i < 1001; i++) s += "--b\n";
                                                      return s;
                                                    }(),
            "more than 1000 MIME parts"},
       }) {
    std::string why;
    EXPECT_EQ(mimewithin(k.message, kmaxmimeparts, kmaxmimedepth, &why), k.why.empty()) << k.what;
    EXPECT_EQ(why, k.why) << k.what;
  }
  // RFC 2231 lets a parameter be split into numbered pieces, so the boundary here is "ab". A
  // reader that looks only for a plain boundary parameter would find no parts.
  std::string unclear = "Content-Type: multipart/mixed; boundary*0=\"a\"; boundary*1=\"b\"\n\n";
  for (int i = 0; i < 1001; i++) unclear += "--ab\n\n";
  std::string why;
  EXPECT_FALSE(mimewithin(unclear, kmaxmimeparts, kmaxmimedepth, &why));
  EXPECT_EQ(why, "more than 1000 MIME parts");
}

// The limit holds for a message, not for the mbox around it: one that is too large is skipped and
// those after it are still read.
TEST(SurveyBounds, MessagesAndFilesBeyondTheSizeAreRefused) {
  scratchdir d;
  std::string report = examplereport();
  std::string big(kmaxmessage + 1, 'x');
  // Breaks the filler into lines of about 100 bytes, so that its size is what is tested and not
  // one endless line.
  for (size_t i = 100; i < big.size(); i += 100) big[i] = '\n';
  writefile(d.path + "/big.txt", report + big);
  writefile(d.path + "/r", report);
  // An mbox: a message too large between two that are stored.
  makemail(d.path, {"message", "a.eml", "r", "--id", "a@x.example"});
  writefile(d.path + "/box.mbox", "From a@x.example Mon Jan  4 00:00:00 2027\n" + readfile(d.path + "/a.eml") +
                                      "\nFrom b@x.example Mon Jan  4 00:00:00 2027\nSubject: big\n\n" + big +
                                      "\nFrom c@x.example Mon Jan  4 00:00:00 2027\n" +
                                      replaced(readfile(d.path + "/a.eml"), "a@x.example", "c@x.example"));
  // The refusal names the byte where the message's "From " line starts, which is looked up here
  // instead of being worked out from the lengths.
  size_t second = readfile(d.path + "/box.mbox").find("From b@");
  struct c {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err, out;
  };
  // In the mbox the third message carries the same report as the first under another Message-ID,
  // so the run counts 1 stored and 1 already there. Because of these it ends with 0, although the
  // middle message was refused.
  for (const c& k : std::vector<c>{
           {{"-d", "1.db", "add"}, report + big, 65, "standard input: larger than 16 MiB\n", tally(0, 0, 0)},
           {{"-d", "2.db", "add", "big.txt"}, "", 65, "big.txt: larger than 16 MiB\n", tally(0, 0, 0)},
           {{"-d", "3.db", "add", "box.mbox"}, "", 0,
            "box.mbox at byte " + std::to_string(second) + ": larger than 16 MiB\n", tally(1, 1, 0)},
       }) {
    runresult r = boundedrun(d.path, k.args, k.input, 60, 400000);
    EXPECT_EQ(r.status, k.status) << r.err;
    EXPECT_EQ(r.err, k.err);
    EXPECT_EQ(r.out, k.out);
  }
}

// The kind of a file has to be known before it is opened and read, or the run would hang on the
// FIFO and never reach the end of the device.
TEST(SurveyBounds, SourcesThatAreNoFilesAreRefusedAtOnce) {
  scratchdir d;
  writefile(d.path + "/r", examplereport());
  makemail(d.path, {"message", "m.eml", "r"});
  makemail(d.path, {"maildir", "Maildir", "m.eml"});
  // No one will ever write to the FIFO: opening it to read would wait for
  // ever.
  ASSERT_EQ(::mkfifo((d.path + "/Maildir/new/0fifo").c_str(), 0644), 0);
  // The link is followed when the kind is checked, so the message speaks of the character device
  // behind it.
  ASSERT_EQ(::symlink("/dev/zero", (d.path + "/zero").c_str()), 0);
  runresult r = boundedrun(d.path, {"add", "Maildir"}, "", 30, 1000000);
  // The real message in the Maildir is stored all the same, but the unreadable entry still decides
  // the status.
  EXPECT_EQ(r.status, 66);
  EXPECT_EQ(r.err, "Maildir/new/0fifo: not a regular file (a FIFO)\n");
  EXPECT_EQ(r.out, tally(1, 0, 0));
  r = boundedrun(d.path, {"add", "zero"}, "", 30, 1000000);
  EXPECT_EQ(r.status, 66);
  EXPECT_EQ(r.err, "zero: not a regular file (a character device)\n");
  r = boundedrun(d.path, {"add", "Maildir/new/0fifo", "r"}, "", 30, 1000000);
  EXPECT_EQ(r.status, 66);
  EXPECT_EQ(r.err, "Maildir/new/0fifo: not a regular file (a FIFO)\n");
  // The FIFO is named first here and the file after it is still read; its report is the one stored
  // from the Maildir.
  EXPECT_EQ(r.out, tally(0, 1, 0));
}

// The survey keeps names as the bytes that came. They are escaped where a listing or an error is
// printed, so a lookup such as trend still takes the raw name.
TEST(SurveyBounds, NamesReachATerminalEscaped) {
  scratchdir d;
  // A site that clears the screen, one of bytes that are not UTF-8, and a
  // host that turns the terminal red.
  std::string paths;
  for (int i = 0; i < 50; i++) paths += "x!c\\d!clear\x1b[2J!b\xff\xfe!y!user\n";
  std::string report = wendrelreport(paths, "evil\x1b[31m.example");
  writefile(d.path + "/r", report);
  // Adds the site that clears the screen to the first section again, so the reason for the
  // rejection must quote that name.
  writefile(d.path + "/bad", replaced(report, "ZCZC end tarnivo", "50\tclear\x1b[2J\nZCZC end tarnivo"));
  ASSERT_EQ(surveyrun(d.path, {"add", "-date", "2026-11-15", "r"}).status, 0);
  // Its only report rejected: the sender hears of it.
  ASSERT_EQ(surveyrun(d.path, {"add", "-date", "2026-11-15", "bad"}).status, 65);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"rank"}, {"rank", "-links"}, {"servers"}, {"rejected"}, {"trend", "clear\x1b[2J"}}) {
    runresult r = surveyrun(d.path, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\xff'), std::string::npos) << r.out;
  }
  // An unprintable byte is shown as \x and two hex digits, and a backslash is doubled. Without the
  // doubling, a name that really contains the characters \x1B would look the same as an escaped
  // one.
  EXPECT_NE(surveyrun(d.path, {"rank"}).out.find("  clear\\x1B[2J\n"), std::string::npos);
  EXPECT_NE(surveyrun(d.path, {"rank"}).out.find("  b\\xFF\\xFE\n"), std::string::npos);
  EXPECT_NE(surveyrun(d.path, {"rank"}).out.find("  c\\\\d\n"), std::string::npos);
  EXPECT_NE(surveyrun(d.path, {"servers"}).out.find("  evil\\x1B[31m.example\n"), std::string::npos);
  EXPECT_NE(surveyrun(d.path, {"rejected"}).out.find("report from evil\\x1B[31m.example: line "), std::string::npos);
  EXPECT_NE(surveyrun(d.path, {"rejected"}).out.find("site clear\\x1B[2J is listed twice"), std::string::npos);
  // show prints the report as it came.
  EXPECT_EQ(surveyrun(d.path, {"show", "evil\x1b[31m.example"}).out, report);
}

}  // namespace wendrel
