// The signed round end to end, as the documentation tells it: keys made
// by gpg, reports by the real wendrel, signed by gpg --clearsign and as
// PGP/MIME by Python's email package, enrolled and added by the real
// wendrel-survey; and surveys of older schemas read and upgraded.
#include <sqlite3.h>

#include "survey_testutil.h"
#include "surveydb.h"

namespace wendrel {

namespace {

// The round of the documentation, run by the real programs: a key made
// on the reporting server, its report clear-signed and PGP/MIME signed,
// the key enrolled at the collector.
class SignedRound : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!havegnupg()) GTEST_SKIP() << "gpg is not installed: the tests of signatures are skipped";
    a = g.makekey("news.a.example");
    writefile(d.path + "/a.asc", g.exportkey(a, true));
    report = examplereport("news.a.example");
    writefile(d.path + "/a.txt", report);
  }
  runresult run(const std::vector<std::string>& args, const std::string& input = "") {
    return surveyrun(d.path, args, input);
  }

  testgnupg g;
  scratchdir d;
  std::string a, report;
};

}  // namespace

TEST_F(SignedRound, EnrolledHostsCountOnlyFromTheirOwnSignatures) {
  runresult r = run({"keys", "add", "news.a.example", "a.asc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "news.a.example: key " + a + " enrolled\n");
  r = run({"keys", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("news.a.example  " + a + "  "), std::string::npos) << r.out;

  // The cron line's form: the report through gpg --clearsign, on stdin.
  r = run({"add", "-date", "2026-03-10"}, g.clearsign(a, report));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1 stored, 0 already in the survey, 0 rejected\n");
  std::string rank = run({"rank", "-tsv", "-top", "1000000"}).out;
  r = run({"rank"});
  EXPECT_NE(r.out.find("2026-03: the latest reports of 1 servers, 300 articles, 1 verified\n"), std::string::npos) << r.out;
  r = run({"servers"});
  EXPECT_NE(r.out.find(a + "  news.a.example\n"), std::string::npos) << r.out;

  // A forgery dated later, which would replace the real report.
  std::string forged = replaced(report, "12\tnews.ixfaquaxe.edu", "99\tnews.ixfaquaxe.edu");
  r = run({"add", "-date", "2026-03-31"}, forged);
  EXPECT_EQ(r.status, 65) << r.err;  // all its reports rejected: the sender hears why
  EXPECT_EQ(r.out, "0 stored, 0 already in the survey, 1 rejected\n");
  EXPECT_EQ(r.err, "standard input: report from news.a.example: not signed\n");
  EXPECT_EQ(run({"rank", "-tsv", "-top", "1000000"}).out, rank);

  r = run({"page"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("<td class=\"verified\">yes, key <code>" + a + "</code></td>"), std::string::npos);

  // require signed: a host without a key needs one now.
  EXPECT_EQ(run({"require"}).out, "any\n");
  EXPECT_EQ(run({"require", "signed"}).status, 0);
  EXPECT_EQ(run({"require"}).out, "signed\n");
  r = run({"add", "-date", "2026-03-11"}, examplereport("news.n.example"));
  EXPECT_EQ(r.err, "standard input: report from news.n.example: not signed\n");
  EXPECT_EQ(run({"rank", "-tsv", "-top", "1000000"}).out, rank);

  r = run({"keys", "remove", "news.a.example"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "news.a.example: key removed\n");
  r = run({"keys", "remove", "news.a.example"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "survey.db: no key for news.a.example\n");
}

TEST_F(SignedRound, KeyFilesOfNoKeyOrTwoKeysAreRefused) {
  std::string b = g.makekey("news.b.example");
  writefile(d.path + "/none.asc", "no key here\n");
  writefile(d.path + "/two.asc", g.exportkey(a, true) + g.exportkey(b, true));
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"keys", "add", "news.a.example", "none.asc"}, "none.asc: no OpenPGP key in it\n"},
      {{"keys", "add", "news.a.example", "two.asc"}, "two.asc: 2 keys in it; a host is enrolled with exactly one\n"},
      {{"keys", "add", "news.a.example", "missing.asc"}, "missing.asc: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    runresult r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(run({"keys", "add", "news.a.example", "a.asc"}).status, 0);
  runresult r = run({"keys", "add", "news.other.example", "a.asc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "a.asc: the key " + a + " is enrolled for news.a.example already\n");
  EXPECT_EQ(sqlrows(d.path + "/survey.db", "SELECT host FROM key"), std::vector<std::string>{"news.a.example"});
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"keys"}, {"keys", "add", "x"}, {"keys", "list", "x"}, {"require", "all"}})
    EXPECT_EQ(run(bad).status, 2) << bad.back();
}

TEST_F(SignedRound, APgpMimeReportMailedIsVerified) {
  EXPECT_EQ(run({"keys", "add", "news.a.example", "a.asc"}).status, 0);
  makemail(d.path, {"pgpmime", "signed.eml", "a.txt", "--gnupg", g.home(), "--key", a});
  runresult r = run({"add", "signed.eml"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sqlvalue(d.path + "/survey.db", "SELECT verified FROM report"), a);
  EXPECT_EQ(run({"show", "news.a.example"}).out, report);
}

// Surveys of older schemas, each as the program of its day left it, with
// that program's ranking beside it: version 1 (two months, three hosts,
// one report rejected), version 3 (the same brought up by the program of
// version 3, then a third month with a report verified by an enrolled
// key and one rejected as unsigned), and version 2 (that file without
// what version 3 added). Each is read as it is, then upgraded in place by
// the first writer; every listing prints the same bytes before and after,
// and the upgraded file has the schema of a new one.
struct oldsurvey {
  const char* fixture;
  const char* ranking;
  const char* downgrade;  // SQL that takes the fixture back a version, or empty
  const char* version;
  std::vector<std::string> months;
  const char* verified;  // reports verified, once upgraded
};

TEST(SurveyUpgrade, AnOlderFileIsReadAsItIsAndUpgradedInPlace) {
  const std::vector<oldsurvey> cases{
      {"tests/golden/survey-v1.db", "tests/golden/survey-v1.rank", "", "1", {"2026-01", "2026-02"}, "0"},
      {"tests/golden/survey-v3.db", "tests/golden/survey-v3.rank",
       "ALTER TABLE report DROP COLUMN verified; DROP TABLE key; DROP TABLE setting; PRAGMA user_version=2", "2",
       {"2026-01", "2026-02", "2026-03"}, "0"},
      {"tests/golden/survey-v3.db", "tests/golden/survey-v3.rank", "", "3", {"2026-01", "2026-02", "2026-03"}, "1"},
  };
  for (const oldsurvey& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " as version " + c.version);
    scratchdir d;
    std::string db = d.path + "/survey.db";
    writefile(db, readfile(sourcepath(c.fixture)));
    if (*c.downgrade != '\0') {
      sqlite3* h;
      ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(h, c.downgrade, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
      sqlite3_close(h);
    }
    const std::string golden = readfile(sourcepath(c.ranking));
    auto ranking = [&]() {
      std::string all;
      for (const std::string& m : c.months)
        for (const char* links : {"", "-links"}) {
          all += "== " + m + " " + links + "\n";
          std::vector<std::string> args{"rank", "-month", m, "-tsv"};
          if (*links != '\0') args.push_back(links);
          args.insert(args.end(), {"-top", "1000000"});
          runresult r = surveyrun(d.path, args);
          EXPECT_EQ(r.status, 0) << r.err;
          all += r.out;
        }
      return all;
    };
    // Every listing, each month's and the whole survey's; of the page all
    // but the time it was made.
    auto listings = [&]() {
      std::vector<std::vector<std::string>> readers{{"servers"},
                                                    {"rejected"},
                                                    {"rank"},
                                                    {"rank", "-links"},
                                                    {"show", "news.b.example"},
                                                    {"trend", "news.local.example.net", "feed1.local.example.net"},
                                                    {"trend", "-tsv", "-months", "3", "news.local.example.net"},
                                                    {"page"}};
      for (const std::string& m : c.months) {
        readers.push_back({"servers", "-month", m});
        readers.push_back({"rank", "-month", m});
        readers.push_back({"show", "news.b.example", "-month", m});
        readers.push_back({"page", "-month", m});
      }
      std::string all;
      for (const std::vector<std::string>& reader : readers) {
        runresult r = surveyrun(d.path, reader);
        all += "== " + reader[0] + " " + reader.back() + " " + std::to_string(r.status) + "\n";
        for (const std::string& line : splitlines(r.out))
          if (line.find("Made") == std::string::npos) all += line + "\n";
        all += r.err;
      }
      return all;
    };
    auto version = [&]() { return sqlvalue(db, "PRAGMA user_version"); };
    ASSERT_EQ(version(), c.version);
    // Readers leave it as it is.
    EXPECT_EQ(ranking(), golden);
    const std::string before = listings();
    for (const std::vector<std::string>& reader :
         std::vector<std::vector<std::string>>{{"keys", "list"}, {"require"}}) {
      runresult r = surveyrun(d.path, reader);
      EXPECT_EQ(r.status, 0) << reader[0] << ": " << r.err;
    }
    EXPECT_NE(surveyrun(d.path, {"rank", "-month", "2026-01"}).out.find("the latest reports of 2 servers, 600 articles, 0 verified"),
              std::string::npos);
    EXPECT_EQ(version(), c.version);
    // The first writer upgrades it; a report already there changes nothing.
    writefile(d.path + "/a.txt", wendrelreport(readfile(sourcepath("examples/paths.txt")), "news.a.example"));
    runresult r = surveyrun(d.path, {"add", "-date", "2026-01-15", "a.txt"});
    EXPECT_EQ(r.out, "0 stored, 1 already in the survey, 0 rejected\n") << r.err;
    EXPECT_EQ(version(), std::to_string(kschemaversion));
    EXPECT_EQ(ranking(), golden);
    EXPECT_EQ(listings(), before);
    EXPECT_EQ(surveyconsistency(db), "");
    EXPECT_EQ(sqlvalue(db, "SELECT count(*) FROM report WHERE verified IS NOT NULL"), c.verified);
    // Months are numbers now, of the months they were.
    EXPECT_EQ(sqlvalue(db, "SELECT group_concat(DISTINCT printf('%04d-%02d', month / 12, month % 12 + 1)) FROM "
                           "(SELECT month FROM report UNION SELECT month FROM latest UNION SELECT month FROM monthsite "
                           "UNION SELECT month FROM monthlink UNION SELECT month FROM rejected ORDER BY 1)"),
              [&]() {
                std::string all;
                for (const std::string& m : c.months) all += (all.empty() ? "" : ",") + m;
                return all;
              }());
    EXPECT_EQ(sqlvalue(db, "SELECT count(*) FROM report WHERE typeof(month) != 'integer'"), "0");
    // And the upgraded file has the schema of a new one.
    scratchdir fresh;
    surveyrun(fresh.path, {"add", "-date", "2026-01-15"}, readfile(d.path + "/a.txt"));
    const std::string schema = "SELECT type, name, sql FROM sqlite_schema ORDER BY name";
    EXPECT_EQ(sqlrows(db, schema), sqlrows(fresh.path + "/survey.db", schema));
  }
}

}  // namespace wendrel
