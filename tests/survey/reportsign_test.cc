// Signed reports: keys read from key files in a private GnuPG home, and
// reports verified against the enrolled keys as add stores them, with
// real GnuPG, real reports by the real wendrel, and mail made by
// Python's email package and by gpg.
#include <dirent.h>
#include <sys/stat.h>

#include "gnupghome.h"
#include "survey_testutil.h"
#include "surveyadd.h"
#include "surveykeys.h"

namespace wendrel {

namespace {

// GTEST_SKIP returns from the function it is expanded in, so this has to stand directly in a
// test's body; in a helper it would leave only the helper.
#define NEEDGNUPG() \
  if (!havegnupg()) GTEST_SKIP() << "gpg is not installed: the tests of signatures are skipped"

// Names that begin with a dot are left out, which also drops "." and "..". A directory that cannot
// be opened gives the same empty list as an empty one.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  return names;
}

// Homes made while it lives go into a directory of its own, which the
// test can look into.
struct gnupgroot {
  // Has to be declared before `old`, whose initializer uses its path. The destructor's body runs
  // before the members are destroyed, so the former root is back in place while this directory
  // still exists.
  scratchdir d;
  std::string old;
  gnupgroot() : old(setgnupgroot(d.path)) {}
  ~gnupgroot() { setgnupgroot(old); }
};

// The key file is read before the transaction begins, so a file without a usable key never reaches
// the database. When the write fails, *err holds the SQLite code and whatever text enrolkey left
// in `other`.
bool enrol(survey* s, const std::string& host, const std::string& keyfile, std::string* err) {
  enrolledkey k;
  k.host = host;
  if (!readkeyfile(keyfile, &k, err)) return false;
  std::string replaced, other;
  int rc = writetransaction(s, [&]() { return enrolkey(s, k, &replaced, &other); });
  if (rc != SQLITE_OK) *err = "enrolkey: " + std::to_string(rc) + " " + other;
  return rc == SQLITE_OK;
}

}  // namespace

TEST(SurveyKeys, AKeyFileGivesOneKeyArmouredOrBinaryAndTheHomeGoes) {
  NEEDGNUPG();
  testgnupg g;
  std::string fpr = g.makekey("news.a.example");
  gnupgroot root;
  // Both export forms of one key must come out as the same fingerprint and as binary data.
  for (bool armour : {true, false}) {
    enrolledkey k;
    std::string err;
    ASSERT_TRUE(readkeyfile(g.exportkey(fpr, armour), &k, &err)) << err;
    EXPECT_EQ(k.fingerprint, fpr);
    EXPECT_FALSE(k.data.empty());
    // The key kept is binary and holds no secret.
    EXPECT_NE(static_cast<unsigned char>(k.data[0]) & 0x80, 0);
    EXPECT_EQ(entries(root.d.path), std::vector<std::string>{}) << "a GnuPG home was left behind";
  }
}

TEST(SurveyKeys, KeyFilesWithoutExactlyOnePublicKeyAreRefused) {
  NEEDGNUPG();
  testgnupg g;
  std::string a = g.makekey("news.a.example");
  std::string b = g.makekey("news.b.example");
  // Loopback pinentry with an empty passphrase lets gpg export the secret key without asking
  // anyone.
  std::string secret = g.gpg({"--armor", "--pinentry-mode", "loopback", "--passphrase", "", "--export-secret-keys", a});
  struct {
    std::string data;
    std::string why;
  } cases[] = {
      {"", "no OpenPGP key in it"},
      {"this is not a key\n", "no OpenPGP key in it"},
      {g.exportkey(a, true) + g.exportkey(b, true), "2 keys in it; a host is enrolled with exactly one"},
      {g.exportkey(a, false) + g.exportkey(b, false), "2 keys in it; a host is enrolled with exactly one"},
      {secret, "a secret key in it; enrol the public key (gpg --export)"},
  };
  gnupgroot root;
  // The error has to match word for word, and the root must be empty after each refusal: the
  // failing paths have to remove their GnuPG home just as the successful one does.
  for (const auto& c : cases) {
    enrolledkey k;
    std::string err;
    EXPECT_FALSE(readkeyfile(c.data, &k, &err)) << c.why;
    EXPECT_EQ(err, c.why);
    EXPECT_EQ(entries(root.d.path), std::vector<std::string>{});
  }
}

TEST(SurveyKeys, ClearSignedBlocksAreCutFromWhatSurroundsThem) {
  std::string block =
      "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\nsigned\n-----BEGIN PGP SIGNATURE-----\n\nxyz\n"
      "-----END PGP SIGNATURE-----\n";
  // Writes the pieces as one string, [S:...] for clear-signed and [U:...] for the rest, so that a
  // single comparison checks their order, their kind and the exact byte where each begins and
  // ends.
  auto cut = [](const std::string& text) {
    std::string s;
    for (const textpiece& p : clearsignedpieces(text)) s += (p.clearsigned ? "[S:" : "[U:") + std::string(p.text) + "]";
    return s;
  };
  // The newline that ends the signature's last line belongs to the signed piece; "after" starts
  // the next one.
  EXPECT_EQ(cut("before\n" + block + "after\n"), "[U:before\n][S:" + block + "][U:after\n]");
  // Blocks that touch give two signed pieces, with no empty unsigned piece before, between or
  // after them.
  EXPECT_EQ(cut(block + block), "[S:" + block + "][S:" + block + "]");
  // Without the signature's end the block signs nothing.
  std::string open = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\ntext\n";
  EXPECT_EQ(cut(open), "[U:" + open + "]");
  // A marker counts only as a whole line.
  EXPECT_FALSE(hasclearsigned("x -----BEGIN PGP SIGNED MESSAGE-----\n"));
  // The marker is still a whole line when its line ends in CR LF, as it may in mail.
  EXPECT_TRUE(hasclearsigned("x\r\n-----BEGIN PGP SIGNED MESSAGE-----\r\n"));
}

TEST(SurveyKeys, ThePolicyGivesOneReasonForEachSignature) {
  // Only a.example and b.example have keys here; c.example plays the host without one. For such a
  // host a missing signature or an unknown key passes unless signatures are required, but a bad
  // signature, or a good one by another host's key, is refused either way.
  std::vector<enrolledkey> keys{{"a.example", "AAAA", 0, ""}, {"b.example", "BBBB", 0, ""}};
  struct {
    signstate state;
    std::string fpr, host;
    bool require;
    std::string why, verified;
  } cases[] = {
      {signstate::good, "AAAA", "a.example", false, "", "AAAA"},
      {signstate::good, "AAAA", "a.example", true, "", "AAAA"},
      {signstate::good, "BBBB", "a.example", false, "signed by the key of b.example", ""},
      {signstate::good, "BBBB", "c.example", false, "signed by the key of b.example", ""},
      {signstate::none, "", "a.example", false, "not signed", ""},
      {signstate::none, "", "c.example", false, "", ""},
      {signstate::none, "", "c.example", true, "not signed", ""},
      {signstate::unknownkey, "CCCC", "a.example", false, "signed by an unknown key CCCC", ""},
      {signstate::unknownkey, "CCCC", "c.example", false, "", ""},
      {signstate::unknownkey, "CCCC", "c.example", true, "signed by an unknown key CCCC", ""},
      {signstate::bad, "AAAA", "a.example", false, "bad signature", ""},
      {signstate::bad, "AAAA", "c.example", false, "bad signature", ""},
      {signstate::expired, "AAAA", "a.example", false, "signature by an expired or revoked key", ""},
  };
  for (const auto& c : cases) {
    // Preset to a value no case expects, so a refused report passes only if signreason itself
    // clears the fingerprint.
    std::string verified = "x";
    EXPECT_EQ(signreason(signcheck{c.state, c.fpr}, c.host, keys, c.require, &verified), c.why) << c.host << c.fpr;
    EXPECT_EQ(verified, c.verified);
  }
}

namespace {

// A survey with the keys of news.a.example and news.b.example enrolled,
// and the mail of every case made around reports by the real wendrel.
class SignedAdd : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test's body from running, but not TearDown. One key
  // is enrolled armoured and the other binary, so both forms go through enrolment.
  void SetUp() override {
    if (!havegnupg()) GTEST_SKIP() << "gpg is not installed: the tests of signatures are skipped";
    a = g.makekey("news.a.example");
    b = g.makekey("news.b.example");
    db = d.path + "/survey.db";
    std::string err;
    ASSERT_TRUE(opensurvey(&s, db, true, &err)) << err;
    ASSERT_TRUE(enrol(&s, "news.a.example", g.exportkey(a, true), &err)) << err;
    ASSERT_TRUE(enrol(&s, "news.b.example", g.exportkey(b, false), &err)) << err;
    report = examplereport("news.a.example");
    // pgpmime() names this file as the report to sign, so it has to exist before any of the mail
    // is made.
    writefile(d.path + "/a.txt", report);
  }
  // Runs before the fixture's members are destroyed, so the database is closed while its directory
  // still exists. It also runs after a skipped SetUp, so closesurvey has to accept a survey that
  // was never opened.
  void TearDown() override { closesurvey(&s); }

  std::string file(const std::string& name, const std::string& text) {
    writefile(d.path + "/" + name, text);
    return d.path + "/" + name;
  }
  // Makes a signed message around a.txt with the given key from g's home and returns its path.
  // `more` goes at the end of the arguments, where the cases add --tamper or --append.
  std::string pgpmime(const std::string& name, const std::string& key, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"pgpmime", name, "a.txt", "--gnupg", g.home(), "--key", key};
    args.insert(args.end(), more.begin(), more.end());
    makemail(d.path, args);
    return d.path + "/" + name;
  }
  // The reports add stored and rejected from `source`:
  // "host|verified" and "host|reason" rows.
  addcounts add(const std::string& source) {
    addresult r;
    std::string err;
    EXPECT_TRUE(addsources(&s, {source}, addoptions{}, &r, &err)) << err;
    EXPECT_EQ(r.sources.size(), 1u);
    // The ASSERT macros need a function that returns void, so the index is guarded by hand:
    // without this an empty list would be read out of range.
    if (!r.sources.empty()) {
      EXPECT_EQ(r.sources[0].unread, "");
    }
    return r.counts;
  }
  // A report stored without a verified signature has NULL in that column and shows as "-", as in
  // "news.n.example|-".
  std::vector<std::string> stored() { return sqlrows(db, "SELECT host, ifnull(verified, '-') FROM report ORDER BY id"); }
  std::vector<std::string> rejected() { return sqlrows(db, "SELECT host, reason FROM rejected ORDER BY id"); }
  // Sorted by month and site, so that two snapshots of an unchanged ranking compare equal row by
  // row.
  std::vector<std::string> ranking() { return sqlrows(db, "SELECT * FROM monthsite ORDER BY month, site"); }

  testgnupg g;
  scratchdir d;
  // Keeps GnuPG homes apart from the mail and the database in `d`, so anything listed in root.d is
  // a home left behind.
  gnupgroot root;
  survey s;
  std::string a, b, db, report;
};

}  // namespace

TEST_F(SignedAdd, AGoodSignatureByTheHostsKeyIsStoredAsVerified) {
  add(pgpmime("mime.eml", a));
  EXPECT_EQ(stored(), std::vector<std::string>{"news.a.example|" + a});
  EXPECT_EQ(rejected(), std::vector<std::string>{});
  EXPECT_EQ(storedreport(db, "news.a.example").sites, readreport(report).sites);
  // The same message a second time counts as already there and is not stored again.
  addcounts t = add(d.path + "/mime.eml");
  EXPECT_EQ(t.already, 1);
  EXPECT_EQ(surveyconsistency(db), "");
  EXPECT_EQ(entries(root.d.path), std::vector<std::string>{}) << "a GnuPG home was left behind";
}

TEST_F(SignedAdd, AClearSignedReportIsStoredAsVerified) {
  add(file("clear.txt", "The report of this month.\n\n" + g.clearsign(a, report)));
  EXPECT_EQ(stored(), std::vector<std::string>{"news.a.example|" + a});
  // What the signature covers is stored: a clear signature does not cover
  // the spaces at the ends of lines, and GnuPG gives the text without them.
  runresult show = surveyrun(d.path, {"show", "news.a.example"});
  // Compared as parsed reports, since the text shown is not byte for byte the one that was signed.
  EXPECT_EQ(readreport(show.out).sites, readreport(report).sites);
  EXPECT_EQ(readreport(show.out).links, readreport(report).links);
  EXPECT_EQ(show.out.find(" \n"), std::string::npos);
}

TEST_F(SignedAdd, ForgedReportsAreRejectedWithTheirReasonAndMoveNothing) {
  add(pgpmime("good.eml", a));
  std::vector<std::string> before = ranking();
  // With an empty ranking the later comparisons would hold whatever the forgeries did.
  ASSERT_FALSE(before.empty());
  testgnupg other;
  std::string c = other.makekey("news.c.example");
  // The forgery raises one site's count from 12 to 99, which would show in the ranking if it were
  // ever counted.
  std::string changed = replaced(report, "12\tnews.ixfaquaxe.edu", "99\tnews.ixfaquaxe.edu");
  std::string clear = g.clearsign(a, report);
  // Signed by a key nobody enrolled.
  makemail(d.path, {"pgpmime", "unknown.eml", "a.txt", "--gnupg", other.home(), "--key", c});
  std::string unknown = d.path + "/unknown.eml";
  // The tampered cases change the text after signing; byb.txt and unknown.txt sign the changed
  // text properly, but with the wrong key. byb.eml and unknown.eml carry a.txt, the report
  // good.eml already stored, and must still be rejected: a stored copy does not excuse a wrong
  // signature.
  struct {
    std::string source;
    std::string why;
  } cases[] = {
      {pgpmime("changed.eml", a, {"--tamper", "12\tnews.ixfaquaxe.edu", "99\tnews.ixfaquaxe.edu"}), "bad signature"},
      {file("changed.txt", replaced(clear, "12\tnews.ixfaquaxe.edu", "99\tnews.ixfaquaxe.edu")), "bad signature"},
      {pgpmime("byb.eml", b), "signed by the key of news.b.example"},
      {file("byb.txt", g.clearsign(b, changed)), "signed by the key of news.b.example"},
      {file("unsigned.txt", changed), "not signed"},
      {unknown, "signed by an unknown key " + c},
      {file("unknown.txt", other.clearsign(c, changed)), "signed by an unknown key " + c},
  };
  for (const auto& k : cases) {
    // Counted before the add, so that exactly one new row is known to be this case's and the last
    // row can be compared with its reason.
    size_t n = rejected().size();
    addcounts t = add(k.source);
    EXPECT_EQ(t.rejected, 1) << k.source;
    std::vector<std::string> now = rejected();
    ASSERT_EQ(now.size(), n + 1) << k.source;
    EXPECT_EQ(now.back(), "news.a.example|" + k.why) << k.source;
    EXPECT_EQ(ranking(), before) << k.source;
  }
  EXPECT_EQ(stored(), std::vector<std::string>{"news.a.example|" + a});
}

TEST_F(SignedAdd, TextOutsideTheSignedPartIsNotCovered) {
  std::string changed = replaced(report, "12\tnews.ixfaquaxe.edu", "99\tnews.ixfaquaxe.edu");
  // Has to be written before the list below is built, because --append reads it when the mail is
  // made.
  writefile(d.path + "/changed.txt", changed);
  for (const std::string& source :
       {pgpmime("appended.eml", a, {"--append", "changed.txt"}), file("appended.txt", g.clearsign(a, report) + changed)}) {
    // Each source holds two reports, the signed one and the changed one after it; the signature
    // vouches for the first alone, so one is stored and one rejected.
    addcounts t = add(source);
    EXPECT_EQ(t.stored, 1) << source;
    EXPECT_EQ(t.rejected, 1) << source;
  }
  // Two texts (one with the spaces at the ends of lines that a clear
  // signature leaves out), both the signed one.
  EXPECT_EQ(stored(), (std::vector<std::string>{"news.a.example|" + a, "news.a.example|" + a}));
  // Both adds count a rejection, yet one row is expected: the unsigned text and its reason are the
  // same in both sources.
  EXPECT_EQ(rejected(), (std::vector<std::string>{"news.a.example|not signed"}));
  for (const std::string& sites : sqlrows(db, "SELECT group_concat(name || ' ' || count, ',') FROM "
                                              "(SELECT * FROM reportsite ORDER BY name) GROUP BY report"))
    EXPECT_EQ(sites.find("99 news.ixfaquaxe.edu"), std::string::npos);
}

TEST_F(SignedAdd, ExpiredAndRevokedKeysVouchForNothing) {
  // A key made in 2020 that expired a day later, which signed then.
  std::string e = g.makekey("news.e.example", "1d", "20200101T000000");
  std::string r = g.makekey("news.r.example");
  std::string err;
  // Signed before the revocation, since gpg will not sign with a revoked key. The export further
  // down comes after it, so the enrolled key carries the revocation.
  std::string signedbyr = g.clearsign(r, examplereport("news.r.example"));
  g.revoke(r);
  // Enrolling an expired or revoked key succeeds; it is the reports signed by it that are refused.
  ASSERT_TRUE(enrol(&s, "news.e.example", g.exportkey(e, true), &err)) << err;
  ASSERT_TRUE(enrol(&s, "news.r.example", g.exportkey(r, true), &err)) << err;
  // Signed at noon on 1 January 2020, twelve hours into the key's single day. The signature was
  // made while the key was valid, but the key has expired by the time of the add, and that
  // decides.
  add(file("e.txt", g.clearsign(e, examplereport("news.e.example"), "20200101T120000")));
  add(file("r.txt", signedbyr));
  EXPECT_EQ(rejected(), (std::vector<std::string>{"news.e.example|signature by an expired or revoked key",
                                                  "news.r.example|signature by an expired or revoked key"}));
  EXPECT_EQ(stored(), std::vector<std::string>{});
}

TEST_F(SignedAdd, RequireSignedRejectsUnsignedReportsOfHostsWithoutAKey) {
  std::string other = examplereport("news.n.example");
  add(file("n1.txt", other));
  EXPECT_EQ(stored(), std::vector<std::string>{"news.n.example|-"});
  ASSERT_EQ(writetransaction(&s, [&]() { return setrequiresigned(&s, true); }), SQLITE_OK);
  // The count is changed so that this is a new report and not the one n1.txt already stored;
  // n3.txt uses 98 for the same reason.
  add(file("n2.txt", replaced(other, "12\tnews.ixfaquaxe.edu", "99\tnews.ixfaquaxe.edu")));
  EXPECT_EQ(rejected(), std::vector<std::string>{"news.n.example|not signed"});
  ASSERT_EQ(writetransaction(&s, [&]() { return setrequiresigned(&s, false); }), SQLITE_OK);
  add(file("n3.txt", replaced(other, "12\tnews.ixfaquaxe.edu", "98\tnews.ixfaquaxe.edu")));
  // The two are n1.txt and n3.txt. Turning the requirement off lets later reports in but does not
  // bring back the rejected n2.txt.
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(SignedAdd, WhenGnuPGCannotBeUsedNothingIsStoredAndTheFailureIsTemporary) {
  std::string source = pgpmime("mime.eml", a);
  // Nothing exists at this path, so a home cannot be made below it. The former root is kept to be
  // put back as soon as the add has failed.
  std::string old = setgnupgroot(d.path + "/no such directory");
  addresult r;
  std::string err;
  // The call as a whole fails instead of rejecting the message, so neither table gets a row and
  // the sender is not blamed for the collector's trouble.
  EXPECT_FALSE(addsources(&s, {source}, addoptions{}, &r, &err));
  setgnupgroot(old);
  EXPECT_EQ(err, source + ": cannot check signatures: making a GnuPG home in " + d.path +
                     "/no such directory: No such file or directory");
  EXPECT_EQ(stored(), std::vector<std::string>{});
  EXPECT_EQ(rejected(), std::vector<std::string>{});
  // Once it can, the same message is stored.
  add(source);
  EXPECT_EQ(stored(), std::vector<std::string>{"news.a.example|" + a});
}

TEST_F(SignedAdd, AMessageWithoutSignatureNeverStartsGnuPG) {
  add(file("plain.txt", examplereport("news.n.example")));
  EXPECT_EQ(entries(root.d.path), std::vector<std::string>{});
  // A verifier without any keys, used directly and not through add, to see how a damaged signature
  // block is reported.
  signverifier v;
  v.keys.clear();
  std::string plain, err;
  signcheck c;
  // A block GnuPG cannot read is the message's fault, not the collector's.
  ASSERT_TRUE(verifyclearsigned(&v, "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\nx\n"
                                    "-----BEGIN PGP SIGNATURE-----\n\nnot base64 at all\n-----END PGP SIGNATURE-----\n",
                                &plain, &c, &err))
      << err;
  // The return value tells whether the check could be made, the state what it found: here the call
  // succeeds and the signature is bad.
  EXPECT_EQ(c.state, signstate::bad);
  // Closed before the root is looked at, since no home may remain once the verifier is done.
  closeverifier(&v);
  EXPECT_EQ(entries(root.d.path), std::vector<std::string>{});
}

}  // namespace wendrel
