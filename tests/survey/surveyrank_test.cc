// wendrel-survey rank and trend: a small hand-made survey against numbers
// worked out here, and three months of the real data against a ranking
// made the simple way by tests/survey_check.py.
#include <algorithm>
#include <map>

#include "survey_testutil.h"

namespace wendrel {

namespace {

// A report as wendrel prints it, of `host` with `articles` articles: the
// sites with their counts, and links "receiver<sender" with theirs.
std::string handreport(const std::string& host, int articles, const std::vector<std::pair<std::string, int>>& sites,
                       const std::vector<std::pair<std::string, int>>& links) {
  std::string head = " 3.1.1 " + host + " 1 " + std::to_string(articles) + " 0.5\n";
  std::string t = "ZCZC begin tarnivo" + head;
  for (const auto& s : sites) t += std::to_string(s.second) + "\t" + s.first + "\n";
  t += "ZCZC end tarnivo " + host + "\nZCZC begin wendrel" + head;
  for (const auto& l : links) {
    size_t lt = l.first.find('<');
    t += l.first.substr(0, lt) + " H " + std::to_string(l.second) + " Z " + l.first.substr(lt + 1) + " U \n";
  }
  return t + "ZCZC end wendrel " + host + "\n";
}

void addreport(const scratchdir& d, const std::string& name, const std::string& text, const std::string& day) {
  writefile(d.path + "/" + name, text);
  runresult r = surveyrun(d.path, {"add", "-date", day, name});
  ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace

TEST(SurveyRank, AHandMadeSurveyAgainstNumbersWorkedOut) {
  scratchdir d;
  // Three servers in November, of 10, 20 and 10 articles:
  //   hub.example     10/10 + 20/20 + 4/10 = 2.40, 3 servers, 34 articles
  //   alpha.tie       1/10 + 4/20 + 3/10 = 0.1 + 0.2 + 0.3 = 0.60, 3, 8
  //   beta.tie        1/10 + 6/20 + 2/10 = 0.1 + 0.3 + 0.2 = 0.60, 3, 9
  //     (summed in the reports' order as floating point numbers these two
  //     would not tie: 0.1 + 0.2 + 0.3 != 0.1 + 0.3 + 0.2; they do, and the
  //     name decides)
  //   few.example     3/10 + 6/20 = 0.60, 2 servers, 9: below them by servers
  //   news-b.example  5/10 + 1/10 = 0.60, 2, 6: a reporting host is a site
  //     of the others' reports like any other; after few by name
  // news-a's earlier report of November is replaced by its later one.
  addreport(d, "a-early", handreport("news-a.example", 10, {{"hub.example", 9}, {"gone.example", 9}}, {}), "2026-11-02");
  addreport(d, "a", handreport("news-a.example", 10,
                               {{"hub.example", 10}, {"alpha.tie", 1}, {"beta.tie", 1}, {"news-b.example", 5},
                                {"few.example", 3}},
                               {{"hub.example<news-b.example", 5}, {"hub.example<alpha.tie", 1}}),
            "2026-11-20");
  addreport(d, "b", handreport("news-b.example", 20,
                               {{"hub.example", 20}, {"alpha.tie", 4}, {"beta.tie", 6}, {"few.example", 6}},
                               {{"hub.example<alpha.tie", 4}}),
            "2026-11-10");
  addreport(d, "c", handreport("news-c.example", 10,
                               {{"hub.example", 4}, {"alpha.tie", 3}, {"beta.tie", 2}, {"news-b.example", 1}},
                               {{"hub.example<news-b.example", 2}}),
            "2026-11-15");
  // October: one server.
  addreport(d, "oct", handreport("news-a.example", 4, {{"beta.tie", 4}, {"hub.example", 1}}, {}), "2026-10-31");
  runresult r = surveyrun(d.path, {"rank"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "2026-11: the latest reports of 3 servers, 40 articles, 0 verified\n"
            "rank  score  servers  articles  site\n"
            "   1   2.40        3        34  hub.example\n"
            "   2   0.60        3         8  alpha.tie\n"
            "   3   0.60        3         9  beta.tie\n"
            "   4   0.60        2         9  few.example\n"
            "   5   0.60        2         6  news-b.example\n");
  r = surveyrun(d.path, {"rank", "-tsv", "-month", "2026-11", "-top", "2"});
  EXPECT_EQ(r.out,
            "rank\tscore\tservers\tarticles\tsite\n"
            "1\t2.400000000\t3\t34\thub.example\n"
            "2\t0.600000000\t3\t8\talpha.tie\n");
  // The earlier report of news-a in November is not used, the October one
  // only in October.
  r = surveyrun(d.path, {"-month", "2026-10", "rank"});
  EXPECT_EQ(r.out,
            "2026-10: the latest reports of 1 servers, 4 articles, 0 verified\n"
            "rank  score  servers  articles  site\n"
            "   1   1.00        1         4  beta.tie\n"
            "   2   0.25        1         1  hub.example\n");
  // Links: hub received from news-b 5/10 + 2/10 = 0.70 (two servers), from
  // alpha 1/10 + 4/20 = 0.30.
  r = surveyrun(d.path, {"rank", "-links"});
  EXPECT_EQ(r.out,
            "2026-11: the latest reports of 3 servers, 40 articles, 0 verified\n"
            "rank  score  servers  articles  from         to\n"
            "   1   0.70        2         7  hub.example  news-b.example\n"
            "   2   0.30        2         5  hub.example  alpha.tie\n");
  r = surveyrun(d.path, {"rank", "-links", "-tsv"});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "rank\tscore\tservers\tarticles\tfrom\tto");

  // The trend: October and November, and a month before with none.
  r = surveyrun(d.path, {"trend", "beta.tie", "hub.example", "-months", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "month    rank  score  servers  site\n"
            "2026-09     -   0.00        0  beta.tie\n"
            "2026-10     1   1.00        1  beta.tie\n"
            "2026-11     3   0.60        3  beta.tie\n"
            "2026-09     -   0.00        0  hub.example\n"
            "2026-10     2   0.25        1  hub.example\n"
            "2026-11     1   2.40        3  hub.example\n");
  // A site no month ranks is no site that dropped out: a name no report
  // holds (a typo), or one whose only report was replaced (gone.example
  // was in news-a's first report of November).
  for (const char* never : {"gone.example", "nosuch.example"}) {
    r = surveyrun(d.path, {"trend", "beta.tie", never, "-months", "3"});
    EXPECT_EQ(r.status, 1) << never;
    EXPECT_EQ(r.err, std::string("survey.db: ") + never + " was never ranked\n");
    EXPECT_EQ(r.out, "");
  }
  r = surveyrun(d.path, {"trend", "-tsv", "-months", "1", "alpha.tie"});
  EXPECT_EQ(r.out, "month\trank\tscore\tservers\tsite\n2026-11\t2\t0.600000000\t3\talpha.tie\n");

  // Empty months, an empty survey, unknown month forms.
  r = surveyrun(d.path, {"rank", "-month", "2026-12"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no report for 2026-12\n");
  EXPECT_EQ(r.out, "");
  r = surveyrun(d.path, {"page", "-month", "2025-01"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no report for 2025-01\n");
  scratchdir empty;
  ASSERT_EQ(surveyrun(empty.path, {"add"}, "no report here\n").status, 65);
  for (const std::vector<std::string>& v :
       std::vector<std::vector<std::string>>{{"rank"}, {"trend", "x"}, {"page"}}) {
    r = surveyrun(empty.path, v);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "no report in the survey\n");
  }
  for (const std::vector<std::string>& v : std::vector<std::vector<std::string>>{
           {"rank", "-month", "2026-1"}, {"rank", "-month", "November"}, {"rank", "-top", "0"},
           {"rank", "-top", "ten"}, {"rank", "x"}, {"trend"}, {"trend", "-months", "0", "x"},
           {"trend", "-month", "2026-11", "x"}, {"page", "-tsv"}, {"page", "-links"}, {"show", "-top", "3", "x"}}) {
    r = surveyrun(d.path, v);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(v);
  }
}

TEST(SurveyRank, ThreeMonthsOfTheRealDataAgainstTheSimpleRanking) {
  std::vector<std::string> parts = realparts(6);
  if (parts.empty()) GTEST_SKIP() << "../shared/data/real-paths-1993.txt is not there";
  scratchdir d;
  // Three months, three or four servers a month, each a part of the real
  // headers; one server reports twice in March (the later counts).
  const char* months[] = {"2026-01", "2026-02", "2026-03"};
  std::map<std::string, std::vector<std::string>> latest;  // month: report files used
  int n = 0;
  for (int m = 0; m < 3; m++) {
    for (int s = 0; s < 3 + (m == 2); s++) {
      std::string host = "news" + std::to_string(s) + ".real.example";
      std::string file = "r" + std::to_string(n++);
      const std::string& paths = parts[(m + s) % parts.size()];
      writefile(d.path + "/" + file, wendrelreport(paths, host));
      std::string day = std::string(months[m]) + (s == 3 ? "-28" : "-1" + std::to_string(s));
      runresult r = surveyrun(d.path, {"add", "-date", day, file});
      ASSERT_EQ(r.status, 0) << r.err;
      latest[months[m]].push_back(file);
    }
  }
  // March's fourth report is news3's only one: every host's latest.
  std::string check = sourcepath("tests/survey_check.py");
  for (const char* m : months) {
    SCOPED_TRACE(m);
    for (const char* verb : {"rank", "links"}) {
      std::vector<std::string> args{"rank", "-tsv", "-top", "1000000", "-month", m};
      if (std::string(verb) == "links") args.push_back("-links");
      runresult r = surveyrun(d.path, args);
      ASSERT_EQ(r.status, 0) << r.err;
      writefile(d.path + "/" + verb + ".tsv", r.out);
      std::vector<std::string> c{check, verb, verb + std::string(".tsv")};
      for (const std::string& f : latest[m]) c.push_back(f);
      runresult k = runbin("/usr/bin/python3", c, "", d.path);
      EXPECT_EQ(k.status, 0) << k.out << k.err;
    }
  }
  // A later report of news0 in March replaces its first.
  writefile(d.path + "/again", wendrelreport(parts[5], "news0.real.example"));
  ASSERT_EQ(surveyrun(d.path, {"add", "-date", "2026-03-30", "again"}).status, 0);
  latest["2026-03"][0] = "again";
  runresult r = surveyrun(d.path, {"rank", "-tsv", "-top", "1000000"});
  writefile(d.path + "/rank.tsv", r.out);
  std::vector<std::string> c{check, "rank", "rank.tsv"};
  for (const std::string& f : latest["2026-03"]) c.push_back(f);
  runresult k = runbin("/usr/bin/python3", c, "", d.path);
  EXPECT_EQ(k.status, 0) << k.out << k.err;
  EXPECT_EQ(surveyconsistency(d.path + "/survey.db"), "");

  // The trend of the top sites of March over four months (the first has
  // no report).
  std::vector<std::string> top;
  for (const std::string& line : splitlines(r.out))
    if (top.size() < 6 && line.rfind("rank", 0) != 0) top.push_back(line.substr(line.rfind('\t') + 1));
  std::vector<std::string> args{"trend", "-tsv"};
  args.insert(args.end(), top.begin(), top.end());
  args.insert(args.end(), {"-months", "4"});
  r = surveyrun(d.path, args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(splitlines(r.out).size(), 1 + 4 * top.size());
  writefile(d.path + "/trend.tsv", r.out);
  c = {check, "trend", "trend.tsv", "2025-12="};
  for (const char* m : months) {
    std::string files;
    for (const std::string& f : latest[m]) files += (files.empty() ? "" : ",") + f;
    c.push_back(std::string(m) + "=" + files);
  }
  k = runbin("/usr/bin/python3", c, "", d.path);
  EXPECT_EQ(k.status, 0) << k.out << k.err;
  // A site never seen among them is an error, not a row of zeros.
  args.push_back("never.seen.example");
  r = surveyrun(d.path, args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "survey.db: never.seen.example was never ranked\n");
}

// Two reports of one host with one date: the one stored second is the
// later (a corrected report sent again the same day), and the one ranked.
TEST(SurveyRank, OfTwoReportsOfOneDateTheOneStoredSecondIsRanked) {
  scratchdir d;
  addreport(d, "first", handreport("news-a.example", 10, {{"hub.example", 9}, {"wrong.example", 9}}, {}),
            "2026-11-10");
  addreport(d, "again", handreport("news-a.example", 10, {{"hub.example", 5}, {"right.example", 2}}, {}),
            "2026-11-10");
  runresult r = surveyrun(d.path, {"rank"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "2026-11: the latest reports of 1 servers, 10 articles, 0 verified\n"
            "rank  score  servers  articles  site\n"
            "   1   0.50        1         5  hub.example\n"
            "   2   0.20        1         2  right.example\n");
  r = surveyrun(d.path, {"show", "news-a.example"});
  EXPECT_EQ(r.out, readfile(d.path + "/again"));
}

// A score's two decimals are rounded half up, not cut off, wherever it is
// shown: 2/3 is 0.67, and 1/8 (0.125 exactly) 0.13.
TEST(SurveyRank, ScoresAreRoundedToTwoDecimals) {
  scratchdir d;
  addreport(d, "a", handreport("news-a.example", 24,
                               {{"two.thirds", 16}, {"one.eighth", 3}, {"three.eighths", 9}},
                               {{"two.thirds<one.eighth", 3}, {"two.thirds<three.eighths", 9}}),
            "2026-11-10");
  runresult r = surveyrun(d.path, {"rank"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "2026-11: the latest reports of 1 servers, 24 articles, 0 verified\n"
            "rank  score  servers  articles  site\n"
            "   1   0.67        1        16  two.thirds\n"
            "   2   0.38        1         9  three.eighths\n"
            "   3   0.13        1         3  one.eighth\n");
  r = surveyrun(d.path, {"rank", "-links"});
  EXPECT_EQ(r.out,
            "2026-11: the latest reports of 1 servers, 24 articles, 0 verified\n"
            "rank  score  servers  articles  from        to\n"
            "   1   0.38        1         9  two.thirds  three.eighths\n"
            "   2   0.13        1         3  two.thirds  one.eighth\n");
  r = surveyrun(d.path, {"page"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* shown : {">0.67<", ">0.38<", ">0.13<"}) EXPECT_NE(r.out.find(shown), std::string::npos) << shown;
  for (const char* cut : {">0.66<", ">0.37<", ">0.12<"}) EXPECT_EQ(r.out.find(cut), std::string::npos) << cut;
  // The backbone map, when Graphviz drew one, labels the site the same.
  if (r.out.find("<svg") != std::string::npos) {
    EXPECT_NE(r.out.find(">0.67</text>"), std::string::npos);
  }
}

// Every bound of every numeric option is a number it takes, and one past
// it a usage error.
TEST(SurveyRank, NumericOptionsTakeTheirBoundsAndNothingPast) {
  scratchdir d;
  addreport(d, "a", handreport("news-a.example", 2, {{"hub.example", 2}}, {}), "2026-11-10");
  const struct {
    std::vector<std::string> args;  // the value last
    const char* lo;
    const char* hi;
  } options[] = {
      {{"rank", "-top"}, "1", "1000000"},
      {{"rank", "-links", "-top"}, "1", "1000000"},
      {{"page", "-top"}, "1", "1000000"},
      {{"trend", "hub.example", "-months"}, "1", "1200"},
  };
  for (const auto& o : options) {
    for (const std::string& value : {std::string(o.lo), std::string(o.hi), std::to_string(std::stol(o.lo) - 1),
                                     std::to_string(std::stol(o.hi) + 1)}) {
      std::vector<std::string> args = o.args;
      args.push_back(value);
      const bool within = value == o.lo || value == o.hi;
      runresult r = surveyrun(d.path, args);
      EXPECT_EQ(r.status, within ? 0 : 2) << args[0] << " " << value << ": " << r.err;
      EXPECT_EQ(r.out.empty(), !within) << args[0] << " " << value;
    }
  }
}

}  // namespace wendrel
