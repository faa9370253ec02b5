// Cutting reports out of a mail's text and checking them.
#include "surveyreport.h"

#include <gtest/gtest.h>

namespace wendrel {

namespace {

const char kreport[] =
    "ZCZC begin tarnivo 3.1.1 x.example 1 4 0.0\n"
    "4\ta\n"
    "2\tb\n"
    "ZCZC end tarnivo x.example\n"
    "ZCZC begin wendrel 3.1.1 x.example 1 4 0.0\n"
    "a H 2 Z c U 2 Z b U \n"
    "a H 1 Z d U \n"
    "b H \n"
    "ZCZC end wendrel x.example\n";

std::string crlf(const std::string& s) {
  std::string t;
  for (char c : s) {
    if (c == '\n') t += '\r';
    t += c;
  }
  return t;
}

// Names are looked up through r.name(), and the entries keep their stored order. One string
// comparison therefore checks the order too: the links of a must come out as c, b, d, as printed
// and not sorted.
std::string describe(const surveyreport& r) {
  std::string s = r.host + " " + r.version + " " + std::to_string(r.level) + " " + std::to_string(r.articles) + " " +
                  r.meanage + ":";
  for (const auto& e : r.sites) s += " " + std::string(r.name(e.name)) + "=" + std::to_string(e.count);
  s += ";";
  for (const auto& l : r.links)
    s += " " + std::string(r.name(l.receiver)) + "<" + std::string(r.name(l.sender)) + "=" + std::to_string(l.count);
  return s;
}

}  // namespace

TEST(SurveyReport, ContinuationLinesJoinTheirSiteAndTheTextIsKeptAsPrinted) {
  const std::string want = "x.example 3.1.1 1 4 0.0: a=4 b=2; a<c=2 a<b=2 a<d=1";
  std::string r = kreport;
  struct form {
    const char* what;
    std::string text;
  };
  // Text around and between reports, CRLF ends, and a mailer that cut
  // the trailing spaces or the final newline do not change what is read.
  std::string cut = r;
  // Each pass removes one space and searches again from the start, so the loop ends only when no
  // line has a space before its newline.
  for (size_t at; (at = cut.find(" \n")) != std::string::npos;) cut.erase(at, 1);
  for (const form& f : std::vector<form>{{"plain", r},
                                         {"CRLF", crlf(r)},
                                         {"with a note", "Hello,\nthe report:\n\n" + r + "-- \nme\n"},
                                         {"no final newline", r.substr(0, r.size() - 1)}}) {
    SCOPED_TRACE(f.what);
    std::vector<surveyreport> got = findreports(f.text);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].reason, "");
    EXPECT_EQ(describe(got[0]), want);
    // Whatever form came in, the kept text has plain newlines, ends with one, and leaves out the
    // note around the report.
    EXPECT_EQ(got[0].text, r);
  }
  std::vector<surveyreport> got = findreports(cut);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].reason, "");
  EXPECT_EQ(describe(got[0]), want);
  // Lost trailing spaces are not put back: the text stays as it arrived, although the parsed
  // content equals that of the uncut report.
  EXPECT_EQ(got[0].text, cut);
}

TEST(SurveyReport, SeveralReportsInOneTextAndACutShortOne) {
  std::string r = kreport;
  std::string other = r;
  // The search restarts from the front each time, which ends because the replacement does not
  // contain the name searched for.
  for (size_t at; (at = other.find("x.example")) != std::string::npos;) other.replace(at, 9, "y.example");
  // Keeps the whole first section with its end line and drops the second. In the joined text the
  // next report's begin line follows directly, so the short report must end there without
  // swallowing its neighbour.
  std::string cutshort = r.substr(0, r.find("ZCZC begin wendrel"));
  std::vector<surveyreport> got = findreports(r + "\n--- forwarded ---\n" + cutshort + other + "thanks\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].reason, "");
  // A rejected report still carries its host, so that the refusal can be tied to a sender.
  EXPECT_EQ(got[1].host, "x.example");
  EXPECT_EQ(got[1].reason, "no \"ZCZC begin wendrel\" section follows the first");
  EXPECT_EQ(got[1].text, cutshort);
  EXPECT_EQ(got[2].reason, "");
  EXPECT_EQ(got[2].host, "y.example");
  EXPECT_EQ(got[2].text, other);
  // A report quoted in a reply is not one.
  std::string quoted = "> ";
  // The last newline is left off here and added in the call, so no line holding only a quote mark
  // follows. Every marker now stands after "> " and no longer at the start of its line.
  for (char c : r.substr(0, r.size() - 1)) quoted += c == '\n' ? std::string("\n> ") : std::string(1, c);
  EXPECT_TRUE(findreports(quoted + "\n").empty());
}

TEST(SurveyReport, EveryRuleHasItsReason) {
  std::string r = kreport;
  // The report with `from` replaced by `to`, every time it occurs.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = r;
    // The search goes on behind the inserted text, because some replacements contain what they
    // replace: "0.0.0\n4" holds "0.0\n4" again, and searching from the same place would never end.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
  };
  // An empty reason marks a variant that must still be accepted, as the one where b's line only
  // loses its trailing space.
  struct bad {
    std::string text;
    const char* reason;
  };
  // A pattern found in both begin lines changes them alike, so the field itself is refused; one
  // that matches a single line makes them differ. "0.0\n4" occurs only in the first, since a count
  // follows it there and a site name follows the second.
  for (const bad& b : std::vector<bad>{
           {with("tarnivo 3.1.1 x.example 1 4 0.0", "tarnivo 3.1.1 x.example 1 4"),
            "the first begin line is not \"ZCZC begin tarnivo version host level articles age\""},
           {with("wendrel 3.1.1 x.example 1 4 0.0", "wendrel 3.1.1  x.example 1 4 0.0"),
            "the second begin line is not \"ZCZC begin wendrel version host level articles age\""},
           {with("wendrel 3.1.1 x.example 1 4 0.0", "wendrel 3.1.2 x.example 1 4 0.0"), "the begin lines differ"},
           {with(" 1 4 0.0", " one 4 0.0"), "the level is not a number: \"one\""},
           {with(" 1 4 0.0", " 1 0 0.0"), "the article count is below 1"},
           {with(" 1 4 0.0", " 1 4 zero"), "the mean age is not a number: \"zero\""},
           {with("0.0\n4", "0.0.0\n4"), "the begin lines differ"},
           {with("2\tb\n", "2\tb\n-1\tc\n"), "line 4: not \"count<TAB>name\""},
           {with("2\tb\n", "2\tb c\n"), "line 3: not \"count<TAB>name\""},
           {with("2\tb\n", "2\t\n"), "line 3: not \"count<TAB>name\""},
           {with("2\tb\n", "99999999999\tb\n"), "line 3: the count of b is below 1 or out of range"},
           {with("b H \n", "b H\n"), ""},
           {with("b H \n", "b X \n"), "line 8: not \"name H count Z name U ...\""},
           {with("b H \n", "b H 0 Z a U \n"), "line 8: the count of a link of b is below 1 or out of range"},
           {with("b H \n", "b H \na H 5 Z e U \n"), "line 9: site a is listed twice"},
           {with("a H 1 Z d U \n", "a H 1 Z c U \n"), "line 7: the link of a from c is listed twice"},
           {with("ZCZC end tarnivo x.example\n", "ZCZC end tarnivo\n"), "the first end line does not name x.example"},
           {with("ZCZC end wendrel x.example\n", "ZCZC end wendrel x.example.\n"),
            "the second end line does not name x.example"},
           {with("ZCZC end tarnivo x.example\n", ""), "the first section has no \"ZCZC end tarnivo\" line"},
           {with("ZCZC end wendrel x.example\n", ""), "the second section has no \"ZCZC end wendrel\" line"},
       }) {
    std::vector<surveyreport> got = findreports(b.text);
    // A broken report is returned with its reason, not dropped, and a second section left over
    // from it does not count as another report.
    ASSERT_EQ(got.size(), 1u) << b.text;
    EXPECT_EQ(got[0].reason, b.reason) << b.text;
    // A report with a reason must expose no sites, even when the fault comes after lines that were
    // read without trouble.
    if (*b.reason != '\0') {
      EXPECT_TRUE(got[0].sites.empty());
      // A first section that never ends is cut where the second begins.
      EXPECT_EQ(got[0].text, b.text.substr(0, b.text.find("ZCZC end tarnivo") == std::string::npos
                                                  ? b.text.find("ZCZC begin wendrel")
                                                  : std::string::npos));
    }
  }
}

}  // namespace wendrel
