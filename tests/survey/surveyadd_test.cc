// wendrel-survey add, servers, rejected and show, end to end: real
// reports by the real wendrel, real mail by Python's email package.
#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <map>

#include "cmdline.h"
#include "survey_testutil.h"
#include "surveycommand.h"
#include "surveytime.h"
#include "version.h"

namespace wendrel {

namespace {

// The host must be the one named in the text, since expectstored looks the report up by it.
struct namedreport {
  std::string host;
  std::string text;
};

// Reports of several servers: the example's under two hosts, and the real
// headers' in two parts when they are there.
std::vector<namedreport> somereports() {
  // Entries 0 and 1 are there in any case. Those from 2 on depend on realparts, so a test that
  // uses them has to check the size first.
  std::vector<namedreport> v{{"news.local.example.net", examplereport()},
                             {"news2.example.net", examplereport("news2.example.net")}};
  std::vector<std::string> parts = realparts(2);
  for (size_t i = 0; i < parts.size(); i++) {
    std::string host = "news" + std::to_string(i + 1) + ".real.example";
    v.push_back({host, wendrelreport(parts[i], host)});
  }
  return v;
}

// Returns the name it was given, so that a call can stand inside the argument list of a command
// that needs the file.
std::string put(const scratchdir& d, const std::string& name, const std::string& text) {
  writefile(d.path + "/" + name, text);
  return name;
}

// Checks a report in two ways: the sites and links in the tables against those read from the text,
// and the output of show against the text byte for byte. It reads survey.db, so the run before it
// must have used the default name.
void expectstored(const scratchdir& d, const namedreport& r) {
  std::string db = d.path + "/survey.db";
  reportlines want = readreport(r.text);
  // Without this, a text that could not be read and a report that was not stored would both give
  // empty lists and compare as equal.
  ASSERT_FALSE(want.sites.empty());
  reportlines got = storedreport(db, r.host, r.text);
  EXPECT_EQ(got.sites, want.sites) << r.host;
  EXPECT_EQ(got.links, want.links) << r.host;
  runresult show = surveyrun(d.path, {"show", r.host});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out, r.text) << r.host;
}

// The line of counts that add prints, compared whole in the tests below.
std::string tally(int stored, int already, int rejected) {
  return std::to_string(stored) + " stored, " + std::to_string(already) + " already in the survey, " +
         std::to_string(rejected) + " rejected\n";
}

}  // namespace

// The encoding and line ends of a mail must leave no trace: whatever the form, show gives back the
// report as it was before it was mailed.
TEST(SurveyAdd, EveryFormOfMailStoresTheReportsExactly) {
  std::vector<namedreport> reports = somereports();
  std::vector<std::string> files;
  // Each form of delivery with what it should store.
  struct form {
    const char* what;
    std::vector<std::string> mail;  // survey_mail.py message options after OUT, or empty for a plain file
    std::vector<size_t> holds;      // the reports in it
  };
  // The numbers are indexes into reports. A form with two of them puts both reports into one
  // message, and add must count them separately.
  std::vector<form> forms = {
      {"plain report file", {}, {0}},
      {"7bit", {"--cte", "7bit"}, {0}},
      {"quoted-printable with a note", {"--cte", "quoted-printable", "--note"}, {1}},
      {"base64 with CRLF", {"--cte", "base64", "--crlf"}, {0}},
      {"8bit with CRLF", {"--cte", "8bit", "--crlf", "--note"}, {1}},
      {"multipart: a batch and a signature", {"--cte", "quoted-printable", "--signature"}, {0, 1}},
  };
  // Entries 2 and 3 are made from the real headers and are missing where those are not installed.
  if (reports.size() > 2) {
    forms.push_back({"real data, quoted-printable", {"--cte", "quoted-printable"}, {2}});
    forms.push_back({"real data batch, base64 and CRLF", {"--cte", "base64", "--crlf", "--signature"}, {2, 3}});
  }
  for (const form& f : forms) {
    SCOPED_TRACE(f.what);
    // A new survey for each form; in a shared one the reports of the form before would count as
    // already there.
    scratchdir d;
    // Built in the order the mail script takes them: command, output file, options, then the
    // report files.
    std::vector<std::string> args{"message", "in.eml"};
    args.insert(args.end(), f.mail.begin(), f.mail.end());
    for (size_t i : f.holds) args.push_back(put(d, "r" + std::to_string(i), reports[i].text));
    std::string source = "in.eml";
    if (f.mail.empty()) {
      // With no mail options the list is {"message", "in.eml", "r0"}, so entry 2 is the report
      // file itself, which is given to add without any mail around it.
      source = args[2];
    } else {
      makemail(d.path, args);
    }
    runresult r = surveyrun(d.path, {"add", source});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, tally(static_cast<int>(f.holds.size()), 0, 0));
    for (size_t i : f.holds) expectstored(d, reports[i]);
    EXPECT_EQ(surveyconsistency(d.path + "/survey.db"), "");
  }
}

// The same messages are delivered in three ways into three surveys, which must hold the same
// reports. Mbox and Maildir take one run each, standard input one run per message.
TEST(SurveyAdd, MboxMaildirAndStandardInput) {
  std::vector<namedreport> reports = somereports();
  scratchdir d;
  std::vector<std::string> messages;
  for (size_t i = 0; i < reports.size(); i++) {
    std::string m = "m" + std::to_string(i) + ".eml";
    // Quoted-printable and 7bit take turns, so one box holds both. The Message-ID carries the
    // index, which the check of the first report's origin relies on.
    makemail(d.path, {"message", m, put(d, "r" + std::to_string(i), reports[i].text), "--cte",
                      i % 2 ? "quoted-printable" : "7bit", "--id", std::to_string(i) + "@server.example"});
    messages.push_back(m);
  }
  std::vector<std::string> args{"mbox", "box.mbox"};
  args.insert(args.end(), messages.begin(), messages.end());
  makemail(d.path, args);
  // Only the first two arguments change, the command and the output, so the Maildir is filled with
  // the same messages as the mbox.
  args[0] = "maildir";
  args[1] = "Maildir";
  makemail(d.path, args);
  // A Maildir's cur/ holds messages already seen; they count as well.
  ASSERT_EQ(::mkdir((d.path + "/Maildir/cur").c_str(), 0755) == 0 || errno == EEXIST, true);

  runresult r = surveyrun(d.path, {"-d", "a.db", "add", "box.mbox"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, tally(static_cast<int>(reports.size()), 0, 0));
  // The option stands after the verb here and before it in the run above; both places are allowed.
  r = surveyrun(d.path, {"add", "-d", "b.db", "Maildir"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, tally(static_cast<int>(reports.size()), 0, 0));
  for (size_t i = 0; i < reports.size(); i++) {
    // The file is connected as standard input. With no -d the reports go to survey.db, one more
    // with each run.
    r = surveyrun(d.path, {"add"}, "", d.path + "/" + messages[i]);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, tally(1, 0, 0));
  }
  for (const char* db : {"a.db", "b.db", "survey.db"}) {
    SCOPED_TRACE(db);
    for (const namedreport& n : reports) {
      reportlines want = readreport(n.text);
      reportlines got = storedreport(d.path + "/" + db, n.host, n.text);
      EXPECT_EQ(got.sites, want.sites);
      EXPECT_EQ(got.links, want.links);
    }
    EXPECT_EQ(surveyconsistency(d.path + "/" + db), "");
  }
  // The same mbox again, and a Maildir into the mbox's survey: nothing new.
  r = surveyrun(d.path, {"-d", "a.db", "add", "box.mbox", "Maildir"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, tally(0, 2 * static_cast<int>(reports.size()), 0));
  EXPECT_EQ(sqlvalue(d.path + "/a.db", "SELECT count(*) FROM report"), std::to_string(reports.size()));
  // Where each report came from.
  EXPECT_EQ(sqlvalue(d.path + "/a.db", "SELECT source || ' ' || byteoffset || ' ' || messageid FROM report ORDER BY id"),
            "box.mbox 0 0@server.example");
  // Only an mbox has an offset to keep; for other sources the column is NULL, shown here as "-".
  EXPECT_EQ(sqlvalue(d.path + "/survey.db", "SELECT source || ' ' || ifnull(byteoffset, '-') FROM report"),
            "standard input -");
}

// Each mangled text breaks the good report in one way, so the reason given can be compared in
// full, with its line number.
TEST(SurveyAdd, MangledReportsAreRejectedWithTheirReasonAndTheRestStored) {
  const std::string host = "news.local.example.net";
  const std::string good = examplereport();
  std::vector<std::string> lines = splitlines(good);
  size_t second = 0;  // the line number of the second section's first site line
  while (lines[second].rfind("ZCZC begin wendrel", 0) != 0) second++;
  second += 2;
  // Line numbers count from 1 and the vector from 0.
  std::string firstlink = lines[second - 1];
  std::string cutlink = firstlink.substr(0, firstlink.size() - 3);  // without its final "U "
  size_t z = firstlink.find(" Z ");
  // Cuts the first link out of the line, from after " H " through " U ". From "a H 12 Z b U 3 Z c
  // U " it takes "12 Z b U ", which can be put at the end of the line again as a second copy of
  // that link.
  std::string onelink = firstlink.substr(firstlink.find(" H ") + 3, firstlink.find(" U ") + 3 - firstlink.find(" H ") - 3);
  std::string begins = "1 300 0.0";
  ASSERT_NE(z, std::string::npos);
  std::string withoutsecond = good.substr(0, good.find("ZCZC begin wendrel"));
  std::string withoutend = good.substr(0, good.find("ZCZC end wendrel"));
  struct mangle {
    std::string text;
    std::string reason;
  };
  // The start of the second begin line only. A change made through it leaves the first begin line
  // alone, so that the two differ.
  std::string b2 = "ZCZC begin wendrel 3.1.1 " + host + " ";
  // Where the article count becomes 0, both begin lines are changed; with one changed, the report
  // would be rejected because they differ and the count would not be the reason.
  std::vector<mangle> mangles = {
      {replaced(good, b2 + begins, b2 + "1 301 0.0"), "the begin lines differ"},
      {replaced(good, "ZCZC end tarnivo " + host, "ZCZC end tarnivo other.example"),
       "the first end line does not name " + host},
      {replaced(good, "\nZCZC end wendrel " + host, "\nZCZC end wendrel other.example"),
       "the second end line does not name " + host},
      {replaced(good, "\n2\tfeed.corquaxe.nl\n", "\n2 feed.corquaxe.nl\n"), "line 2: not \"count<TAB>name\""},
      {replaced(good, "\n1\tfeed.torjave.de\n", "\n0\tfeed.torjave.de\n"),
       "line 3: the count of feed.torjave.de is below 1 or out of range"},
      {replaced(good, "\n1\tfeed.torjave.de\n", "\n1\tfeed.torjave.de\n5\tfeed.corquaxe.nl\n"),
       "line 4: site feed.corquaxe.nl is listed twice"},
      {replaced(good, firstlink, cutlink), "line " + std::to_string(second) + ": not \"name H count Z name U ...\""},
      {replaced(good, firstlink, firstlink + onelink),
       "line " + std::to_string(second) + ": the link of " + firstlink.substr(0, firstlink.find(' ')) + " from " +
           onelink.substr(onelink.find(" Z ") + 3, onelink.find(" U") - onelink.find(" Z ") - 3) + " is listed twice"},
      {replaced(replaced(good, begins, "1 0 0.0"), begins, "1 0 0.0"), "the article count is below 1"},
      {withoutend, "the second section has no \"ZCZC end wendrel\" line"},
      {withoutsecond, "no \"ZCZC begin wendrel\" section follows the first"},
  };
  scratchdir d;
  std::vector<std::string> args{"mbox", "box.mbox"};
  // Makes one message and adds its name to the mbox's arguments, so the order of the calls is the
  // order in the box: the good report, the mangled ones, then the batch.
  auto message = [&](const std::string& name, const std::string& text, const std::string& more = "") {
    std::vector<std::string> a{"message", name, put(d, name + ".txt", text)};
    if (!more.empty()) a.push_back(put(d, name + ".more", more));
    makemail(d.path, a);
    args.push_back(name);
  };
  message("first.eml", good);
  for (size_t i = 0; i < mangles.size(); i++) message("bad" + std::to_string(i) + ".eml", mangles[i].text);
  // A batch: the good one is stored, the bad one beside it rejected.
  message("batch.eml", examplereport("news2.example.net"), mangles[0].text);
  makemail(d.path, args);

  // Where each message starts in the mbox, for the messages.
  std::string box = readfile(d.path + "/box.mbox");
  std::vector<size_t> starts;
  // A message starts at the beginning of the box or after a newline followed by "From ". The
  // position found is that of the newline, hence the 1 added. The header "From:" has a colon there
  // and does not match.
  for (size_t at = 0; at != std::string::npos; at = box.find("\nFrom ", at + 1)) starts.push_back(at == 0 ? 0 : at + 1);
  // One good message before the mangled ones and one batch after them make two more. A wrong count
  // would shift the offsets expected below.
  ASSERT_EQ(starts.size(), mangles.size() + 2);
  std::string want;
  // Entry 0 of starts is the good message, so mangled text i starts at entry i + 1.
  for (size_t i = 0; i < mangles.size(); i++)
    want += "box.mbox at byte " + std::to_string(starts[i + 1]) + ": report from " + host + ": " + mangles[i].reason + "\n";
  want += "box.mbox at byte " + std::to_string(starts.back()) + ": report from " + host + ": " + mangles[0].reason + "\n";

  runresult r = surveyrun(d.path, {"add", "box.mbox"});
  // Two reports were stored, so the status is 0 in spite of the rejections, which are told on
  // standard error.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, want);
  EXPECT_EQ(r.out, tally(2, 0, static_cast<int>(mangles.size()) + 1));
  expectstored(d, {host, good});
  expectstored(d, {"news2.example.net", examplereport("news2.example.net")});
  std::string db = d.path + "/survey.db";
  EXPECT_EQ(surveyconsistency(db), "");
  // The run counts 12 rejections but the table holds 11: the bad report of the batch is the same
  // text from the same host as the first mangled one and gets no second row.
  EXPECT_EQ(sqlvalue(db, "SELECT count(*) FROM rejected"), std::to_string(mangles.size()));

  // rejected: newest first, each with where and why.
  runresult l = surveyrun(d.path, {"rejected"});
  EXPECT_EQ(l.status, 0);
  std::vector<std::string> listed = splitlines(l.out);
  ASSERT_EQ(listed.size(), mangles.size());
  // Each names its message's From address besides where it was.
  std::string wantlisted;
  for (size_t i = 0; i < mangles.size(); i++)
    wantlisted += "box.mbox at byte " + std::to_string(starts[i + 1]) + ", from news@server.example: report from " +
                  host + ": " + mangles[i].reason + "\n";
  // The first 12 characters are the day, 10 long, and two spaces. They depend on when the message
  // was made, so they are left out of the comparison.
  for (const std::string& line : listed) EXPECT_NE(wantlisted.find(line.substr(12) + "\n"), std::string::npos) << line;
  // The last mangled message leads the list, not the batch that came after it: the repeated
  // rejection did not move its first entry up.
  EXPECT_EQ(listed[0].substr(12), "box.mbox at byte " + std::to_string(starts[mangles.size()]) +
                                      ", from news@server.example: report from " + host + ": " + mangles.back().reason);

  // The same mbox again stores nothing new.
  std::string before = sqlvalue(db, "SELECT count(*) || ' ' || (SELECT count(*) FROM site) FROM report");
  r = surveyrun(d.path, {"add", "box.mbox"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, want);
  // Rejected reports are read and counted anew on each run, so this number is the same as the
  // first time, while the table of them does not grow.
  EXPECT_EQ(r.out, tally(0, 2, static_cast<int>(mangles.size()) + 1));
  EXPECT_EQ(sqlvalue(db, "SELECT count(*) || ' ' || (SELECT count(*) FROM site) FROM report"), before);
  EXPECT_EQ(sqlvalue(db, "SELECT count(*) FROM rejected"), std::to_string(mangles.size()));

  runresult s = surveyrun(d.path, {"servers"});
  EXPECT_EQ(s.out.substr(0, s.out.find('\n')), "latest      articles  months  rejected  verified  host");
  // The row shows the 300 articles of the good report, the one month it covers and the 11 rejected
  // reports kept for this host.
  EXPECT_NE(s.out.find("       300       1        11  -         " + host + "\n"), std::string::npos) << s.out;
}

// The day given with -date goes before the message's Date header, and that before the file's
// modification time, which is used for a plain report and for a mail without a date.
TEST(SurveyAdd, DatesComeFromTheMessageTheFileOrTheCommandLine) {
  scratchdir d;
  std::string report = examplereport();
  put(d, "report.txt", report);
  // 05:00 on 1 November in UTC+10 is still October in UTC.
  makemail(d.path, {"message", "east.eml", "report.txt", "--date", "Sun, 01 Nov 2026 05:00:00 +1000"});
  makemail(d.path, {"message", "undated.eml", "report.txt"});
  int64_t march, june;
  ASSERT_TRUE(parseday("2026-03-15", &march));
  ASSERT_TRUE(parseday("2026-06-01", &june));
  for (const char* f : {"report.txt", "undated.eml"}) {
    // An hour past midnight UTC of 15 March, set on both files that have no date of their own.
    utimbuf t{static_cast<time_t>(march + 3600), static_cast<time_t>(march + 3600)};
    ASSERT_EQ(::utime((d.path + "/" + f).c_str(), &t), 0);
  }
  struct dated {
    std::vector<std::string> args;
    std::string day;
  };
  for (const dated& c : std::vector<dated>{{{"add", "east.eml"}, "2026-10-31"},
                                            {{"add", "report.txt"}, "2026-03-15"},
                                            {{"add", "undated.eml"}, "2026-03-15"},
                                            {{"add", "-date", "2026-06-01", "east.eml"}, "2026-06-01"},
                                            {{"add", "east.eml", "-date", "2026-06-01"}, "2026-06-01"}}) {
    scratchdir e;
    // Hard links share the file's modification time, so the times set above hold in each case's
    // own directory. A plain copy would carry the time of copying.
    for (const char* f : {"report.txt", "east.eml", "undated.eml"})
      ASSERT_EQ(::link((d.path + "/" + f).c_str(), (e.path + "/" + f).c_str()), 0);
    runresult r = surveyrun(e.path, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The month is kept as its number: year * 12 + month - 1.
    EXPECT_EQ(sqlvalue(e.path + "/survey.db",
                       "SELECT date(date, 'unixepoch') || ' ' || printf('%04d-%02d', month / 12, month % 12 + 1) "
                       "FROM report"),
              c.day + " " + c.day.substr(0, 7));
  }
}

// A host counts once in a month. All its reports stay in the table, but latest points to the one
// with the greatest date, and show and servers follow that.
TEST(SurveyAdd, TheLatestReportOfAHostsMonthIsTheOneUsed) {
  scratchdir d;
  std::string a = examplereport();
  // A second report of the same host and month: other counts, other text.
  std::string paths = readfile(sourcepath("examples/paths.txt"));
  // The first half of the headers is read twice, so the counts differ from those of the first
  // report while host and form stay the same.
  std::string b = wendrelreport(paths + paths.substr(0, paths.size() / 2), "news.local.example.net");
  ASSERT_NE(a, b);
  makemail(d.path, {"message", "a.eml", put(d, "a", a), "--date", "Tue, 10 Nov 2026 10:00:00 +0000"});
  makemail(d.path, {"message", "b.eml", put(d, "b", b), "--date", "Fri, 20 Nov 2026 10:00:00 +0000"});
  runresult r = surveyrun(d.path, {"add", "a.eml"});
  EXPECT_EQ(r.out, tally(1, 0, 0));
  r = surveyrun(d.path, {"add", "a.eml"});
  EXPECT_EQ(r.out, tally(0, 1, 0));
  EXPECT_EQ(r.status, 0);
  r = surveyrun(d.path, {"add", "b.eml"});
  EXPECT_EQ(r.out, tally(1, 0, 0));
  EXPECT_EQ(surveyrun(d.path, {"show", "news.local.example.net"}).out, b);
  EXPECT_EQ(surveyrun(d.path, {"show", "news.local.example.net", "-month", "2026-11"}).out, b);
  // An earlier report that arrives late does not replace the later one.
  r = surveyrun(d.path, {"add", "-date", "2026-11-01", "a.eml"});
  // The text is already stored, so the other day given with -date neither makes a new report nor
  // changes the date of the one there.
  EXPECT_EQ(r.out, tally(0, 1, 0));
  std::string db = d.path + "/survey.db";
  EXPECT_EQ(sqlvalue(db, "SELECT count(*) FROM report"), "2");
  // Compares the date of the report in use with the greatest date stored, which must still be that
  // of 20 November.
  EXPECT_EQ(sqlvalue(db, "SELECT r.date FROM latest JOIN report AS r ON r.id = latest.report"),
            sqlvalue(db, "SELECT max(date) FROM report"));
  EXPECT_EQ(surveyconsistency(db), "");
  runresult s = surveyrun(d.path, {"servers"});
  // Takes the article count from the report's own first line, which ends in "1 300 0.0" for the
  // example: the last field is cut off, then what follows the last space is kept.
  std::string articles = b.substr(0, b.find('\n'));
  articles = articles.substr(0, articles.rfind(' '));
  articles = articles.substr(articles.rfind(' ') + 1);
  EXPECT_EQ(s.out, "latest      articles  months  rejected  verified  host\n"
                   "2026-11-20       " + articles + "       1         0  -         news.local.example.net\n");
  s = surveyrun(d.path, {"servers", "-month", "2026-12"});
  // A month without reports gives the heading alone and is no error. The first column is narrower
  // here because no day has to fit into it.
  EXPECT_EQ(s.out, "latest  articles  months  rejected  verified  host\n");
  runresult none = surveyrun(d.path, {"show", "news.local.example.net", "-month", "2026-12"});
  // With a month asked for, the error names it; without one it speaks of the host only.
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "survey.db: no report from news.local.example.net in 2026-12\n");
  none = surveyrun(d.path, {"show", "nobody.example"});
  EXPECT_EQ(none.err, "survey.db: no report from nobody.example\n");
}

// The messages of an mbox are stored many to a transaction, the month
// sums changed in memory between: later reports replacing earlier ones
// (sites coming and going), earlier ones arriving late, the same report
// again, two months, and more messages than one transaction takes. The
// survey comes out as the one made of the same messages one to a
// transaction (each message a source of its own), row for row.
TEST(SurveyAdd, ManyMessagesInOneTransactionSumAsOneAtATime) {
  scratchdir d;
  std::vector<std::string> lines = splitlines(readfile(sourcepath("examples/paths.txt")));
  // Three reports of each host, of different parts of the headers.
  std::vector<std::vector<std::string>> reports(5);
  for (size_t h = 0; h < reports.size(); h++)
    for (size_t k = 0; k < 3; k++) {
      std::string paths;
      for (size_t i = 0; i < lines.size(); i++)
        if (i % 3 != k || i % 5 == h) paths += lines[i] + "\n";
      reports[h].push_back(wendrelreport(paths, "h" + std::to_string(h) + ".example"));
    }
  std::string box;
  std::vector<std::string> files{"add"};
  const size_t n = 300;
  for (size_t i = 0; i < n; i++) {
    size_t h = i % reports.size();
    char date[64];
    // The days stay between 1 and 28, so they exist in February too, and jump by 11, so later and
    // earlier dates come mixed. The month changes every seven messages. Message 10 is dated 27
    // February, 10:00.
    std::snprintf(date, sizeof date, "%s, %02zu %s 2026 %02zu:00:00 +0000", i % 2 ? "Sun" : "Thu", 1 + (i * 11) % 28,
                  (i / 7) % 2 ? "Feb" : "Jan", i % 24);
    // The host is i % 5, so i / 5 moves to its next report in each round and i / 11 shifts the
    // sequence now and then. With three reports per host and 300 messages, the same text comes
    // many times.
    std::string m = "From: news@h" + std::to_string(h) + ".example\nDate: " + date + "\nMessage-ID: <" +
                    std::to_string(i) + "@x.example>\nSubject: report\n\n" + reports[h][(i / 5 + i / 11) % 3];
    // The text put into the box is the one written to the file, so the two surveys can differ only
    // through how the messages are grouped.
    box += "From news@x.example Mon Jan  4 00:00:00 2027\n" + m + "\n";
    files.push_back(put(d, "m" + std::to_string(i) + ".eml", m));
  }
  writefile(d.path + "/box.mbox", box);
  runresult one = surveyrun(d.path, {"-d", "one.db", "add", "box.mbox"});
  EXPECT_EQ(one.status, 0) << one.err;
  // Put in front once the list is complete; the verb add was its first entry and now follows the
  // option.
  files.insert(files.begin(), {"-d", "each.db"});
  runresult each = surveyrun(d.path, files);
  EXPECT_EQ(each.status, 0) << each.err;
  // The counts must agree too: whether a report is already there has to be seen within an open
  // transaction as well as after a commit.
  EXPECT_EQ(one.out, each.out);
  for (const char* db : {"one.db", "each.db"}) EXPECT_EQ(surveyconsistency(d.path + "/" + db), "") << db;
  // Comparing name with its ids shows that names were numbered in the same order. From report only
  // those columns are taken that do not tell the source, which differs between the two surveys by
  // design.
  for (const char* sql : {"SELECT * FROM monthsite ORDER BY month, site",
                          "SELECT * FROM monthlink ORDER BY month, receiver, sender", "SELECT * FROM latest ORDER BY 1, 2",
                          "SELECT * FROM name ORDER BY id", "SELECT id, host, date, month, hash FROM report ORDER BY id"})
    EXPECT_EQ(sqlrows(d.path + "/one.db", sql), sqlrows(d.path + "/each.db", sql)) << sql;
  // Replaced reports and sites gone from a month's sums were there.
  EXPECT_NE(sqlvalue(d.path + "/one.db", "SELECT count(*) FROM report"),
            sqlvalue(d.path + "/one.db", "SELECT count(*) FROM latest"));
  for (const char* month : {"2026-01", "2026-02"}) {
    runresult a = surveyrun(d.path, {"-d", "one.db", "rank", "-tsv", "-month", month});
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, surveyrun(d.path, {"-d", "each.db", "rank", "-tsv", "-month", month}).out);
  }
}

// A fault of the database while a batch of an mbox's messages is stored:
// the batch goes back whole, the run says why and asks for the delivery
// to be tried again, and the retry stores every message.
TEST(SurveyAdd, AFaultInTheMiddleOfABatchLosesNoMessage) {
  scratchdir d;
  std::string box;
  // The second host is the one the trigger refuses, so one message has been handled before the
  // fault and one is still to come.
  for (const char* h : {"h1", "h2", "h3"}) {
    std::string host = std::string(h) + ".example";
    box += "From news@x.example Mon Jan  4 00:00:00 2027\nFrom: news@" + host +
           "\nDate: Thu, 01 Jan 2026 00:00:00 +0000\nMessage-ID: <" + h + "@x.example>\nSubject: report\n\n" +
           examplereport(host) + "\n";
  }
  writefile(d.path + "/box.mbox", box);
  // This makes the database, so that there is a table to put the trigger on. Its report is the one
  // that must remain after the failed run.
  runresult first = surveyrun(d.path, {"add"}, examplereport());
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string db = d.path + "/survey.db";
  // The fault: a trigger that refuses the second message's report, planted
  // as the database's owner could, and dropped again for the retry.
  auto exec = [&](const char* sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
  };
  // ABORT undoes only the statement that failed. The report of h1, inserted before it in the same
  // transaction, goes away only if the program rolls the transaction back.
  exec("CREATE TRIGGER planted BEFORE INSERT ON report WHEN NEW.host = 'h2.example' "
       "BEGIN SELECT RAISE(ABORT, 'planted fault'); END");
  runresult failed = surveyrun(d.path, {"add", "box.mbox"});
  // 75 is EX_TEMPFAIL of sysexits.h, by which a mail system knows to keep the message and deliver
  // it again later.
  EXPECT_EQ(failed.status, 75);
  EXPECT_EQ(failed.err, "survey.db: planted fault\n");
  // The report of h1 had been taken before the fault, but it is not counted as stored, since it
  // went back with the batch.
  EXPECT_EQ(failed.out, tally(0, 0, 0));
  EXPECT_EQ(sqlvalue(db, "SELECT count(*) FROM report"), "1");
  EXPECT_EQ(surveyconsistency(db), "");
  exec("DROP TRIGGER planted");
  runresult retry = surveyrun(d.path, {"add", "box.mbox"});
  EXPECT_EQ(retry.status, 0) << retry.err;
  EXPECT_EQ(retry.out, tally(3, 0, 0));
  // The three of the box and the one from before. Had h1 stayed from the failed run, the retry
  // would have counted it as already there.
  EXPECT_EQ(sqlvalue(db, "SELECT count(*) FROM report"), "4");
  EXPECT_EQ(surveyconsistency(db), "");
}

// Mail that holds no report ends with 65 and a source that cannot be read with 66, EX_DATAERR and
// EX_NOINPUT of sysexits.h; a command line that is not understood ends with kexitusage.
TEST(SurveyAdd, ExitStatusesAndTheCommandLine) {
  scratchdir d;
  runresult r = surveyrun(d.path, {"add"}, "Just a note, no report in it.\n");
  EXPECT_EQ(r.status, 65);
  EXPECT_EQ(r.err, "standard input: no report\n");
  EXPECT_EQ(r.out, tally(0, 0, 0));
  makemail(d.path, {"message", "note.eml", put(d, "note", "Hello.\n")});
  r = surveyrun(d.path, {"add", "note.eml"});
  EXPECT_EQ(r.status, 65);
  EXPECT_EQ(r.err, "note.eml: no report\n");
  r = surveyrun(d.path, {"add", "missing.mbox"});
  EXPECT_EQ(r.status, 66);
  EXPECT_EQ(r.err, "missing.mbox: No such file or directory\n");
  ::mkdir((d.path + "/plain").c_str(), 0755);
  r = surveyrun(d.path, {"add", "plain"});
  EXPECT_EQ(r.status, 66);
  EXPECT_EQ(r.err, "plain: a directory, but not a Maildir (no cur/ or new/)\n");
  // The runs above stored nothing, yet survey.db exists and can be listed.
  r = surveyrun(d.path, {"servers"});
  EXPECT_EQ(r.status, 0) << r.err;
  runresult none = surveyrun(d.path, {"-d", "none.db", "servers"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "none.db: unable to open database file (No such file or directory)\n");
  // A verb that only reads must not create the database, or a mistyped name would pass for an
  // empty survey.
  EXPECT_FALSE(fileexists(d.path + "/none.db"));

  runresult v = surveyrun(d.path, {"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("wendrel-survey ") + kversion + "\n");
  for (const char* h : {"-h", "--help", "-help"}) {
    runresult u = surveyrun(d.path, {h});
    EXPECT_EQ(u.status, 0);
    // The usage text goes to standard output with status 0 when it is asked for; after a wrong
    // command line it goes to standard error.
    EXPECT_EQ(u.out.rfind("Usage: wendrel-survey", 0), 0u);
  }
  const std::string p = "wendrel-survey: ";
  struct usagecase {
    std::vector<std::string> args;
    std::string why;  // the line before the usage text
  };
  // Among the cases: options may not be shortened (-da, -to) nor have their value joined on
  // (-dx.db), a known option is refused by verbs it is not for, and a day or month needs its
  // leading zeros. With no arguments at all the usage text stands alone.
  for (const usagecase& c : std::vector<usagecase>{
           {{}, ""},
           {{"frobnicate"}, p + "unknown verb 'frobnicate'\n"},
           {{"bogus"}, p + "unknown verb 'bogus'\n"},
           {{"-d", "x.db"}, p + "a verb is needed: add, init, servers, rejected, show, rank, trend, page, keys or require\n"},
           {{"add", "-date", "2026-02-30"}, p + "option '-date' needs a day YYYY-MM-DD, not '2026-02-30'\n"},
           {{"add", "-date", "2026-2-3"}, p + "option '-date' needs a day YYYY-MM-DD, not '2026-2-3'\n"},
           {{"add", "-da", "2026-01-01"}, p + "unknown option '-da'\n"},
           {{"add", "-month", "2026-01"}, p + "option '-month' is not for add\n"},
           {{"servers", "extra"}, p + "unexpected argument 'extra'\n"},
           {{"init", "extra"}, p + "unexpected argument 'extra'\n"},
           {{"init", "-group", "no-such-group.example"},
            p + "option '-group' needs a group's name or number, not 'no-such-group.example'\n"},
           {{"add", "-group", "0"}, p + "option '-group' is not for add\n"},
           {{"servers", "-month", "2026-13"}, p + "option '-month' needs a month YYYY-MM, not '2026-13'\n"},
           {{"servers", "-month", "26-01"}, p + "option '-month' needs a month YYYY-MM, not '26-01'\n"},
           {{"rejected", "-month", "2026-01"}, p + "option '-month' is not for rejected\n"},
           {{"show"}, p + "show needs a host name\n"},
           {{"show", "a", "b"}, p + "unexpected argument 'b'\n"},
           {{"show", "-date", "2026-01-01", "a"}, p + "option '-date' is not for show\n"},
           {{"trend"}, p + "trend needs a site name\n"},
           {{"trend", "-months", "0", "x"}, p + "option '-months' needs a number from 1 to 1200, not '0'\n"},
           {{"rank", "-to", "3"}, p + "unknown option '-to'\n"},
           {{"rank", "-top", "0"}, p + "option '-top' needs a number from 1 to 1000000, not '0'\n"},
           {{"rank", "-top", "ten"}, p + "option '-top' needs a number, not 'ten'\n"},
           {{"rank", "-month", "2026-13"}, p + "option '-month' needs a month YYYY-MM, not '2026-13'\n"},
           {{"rank", "-tsv=yes"}, p + "option '-tsv' takes no value\n"},
           {{"-x", "servers"}, p + "unknown option '-x'\n"},
           {{"-dx.db", "servers"}, p + "unknown option '-dx.db'\n"},
           {{"servers", "-d"}, p + "option '-d' needs a value\n"},
           {{"-d", "", "servers"}, p + "option '-d' needs a file name, not ''\n"},
           {{"--version", "servers"}, p + "option '-version' stands alone\n"},
           {{"servers", "-h"}, p + "option '-h' stands alone\n"},
       }) {
    runresult u = surveyrun(d.path, c.args);
    EXPECT_EQ(u.status, kexitusage) << ::testing::PrintToString(c.args);
    // The whole of standard error is compared, so the reason is one line, directly followed by the
    // usage text.
    EXPECT_EQ(u.err, c.why + surveyusage) << ::testing::PrintToString(c.args);
    EXPECT_EQ(u.out, "");
  }
  // Options are whole words wherever they stand, before or after the verb;
  // after "--" a name that looks like one is a name.
  writefile(d.path + "/-top", examplereport());
  runresult r2 = surveyrun(d.path, {"add", "-d", "dashed.db", "--", "-top"});
  EXPECT_EQ(r2.status, 0) << r2.err;
  EXPECT_EQ(r2.out, tally(1, 0, 0));
}

// Every listing, on a survey whose listings are far larger than a pipe
// holds: a reader that stops early ends the output quietly; a write error
// that is not one fails the run.
TEST(SurveyAdd, AReaderThatStopsEarlyEndsTheOutputQuietly) {
  scratchdir d;
  // The output has to be larger than a pipe's buffer. A short listing would be written in full
  // before head closed its end, and the broken pipe would never be met.
  writefile(d.path + "/big", wendrelreport(bigreportinput(), "big.example"));
  ASSERT_EQ(surveyrun(d.path, {"add", "big"}).status, 0);
  // The path is quoted because it goes through bash, where a space in it would split it.
  std::string bin = std::string("\"") + WENDREL_SURVEY_BIN + "\" ";
  for (const char* verb : {"rank -top 100000", "rank -links -top 100000", "rank -tsv -top 100000", "show big.example",
                           "page -top 100000"}) {
    std::string err;
    std::string v = verb;
    // PIPESTATUS[0] is the status of wendrel-survey; the pipeline's own status would be that of
    // head.
    EXPECT_EQ(runbash(bin + v + " | head -n 1 > /dev/null; exit ${PIPESTATUS[0]}", d.path, &err), 0) << v;
    EXPECT_EQ(err, "") << v;
    // Writes to /dev/full fail with "No space left on device", so this stands for a full disk,
    // which must not pass as a reader that stopped.
    EXPECT_EQ(runbash(bin + v + " > /dev/full", d.path, &err), kexitfailed) << v;
    EXPECT_EQ(err, "wendrel-survey: write: No space left on device\n") << v;
  }
  // With standard output closed, the database is not opened in its place
  // (and then written over by the counts).
  std::string err;
  writefile(d.path + "/other", examplereport("other.example"));
  // ">&-" closes descriptor 1, and the next file opened gets the lowest free number. The database
  // could so become standard output and receive the line of counts.
  EXPECT_EQ(runbash(bin + "-d closed.db add other >&-", d.path, &err), 0) << err;
  EXPECT_EQ(sqlvalue(d.path + "/closed.db", "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(surveyrun(d.path, {"-d", "closed.db", "show", "other.example"}).out, examplereport("other.example"));
  // add's counts are no listing: what it stored is what its status says.
  EXPECT_EQ(runbash(bin + "add big > /dev/full", d.path, &err), 0);
  // The lost line of counts is still reported on standard error, though the status stays 0. A mail
  // system that saw a failure here would deliver a report that is already stored.
  EXPECT_EQ(err, "wendrel-survey: write: No space left on device\n");
}

}  // namespace wendrel
