// wendrel-survey add behind a real MTA: a Postfix of the test's own, for
// local delivery only and listening on nothing beyond the loopback, hands
// reports mailed with sendmail to an alias that pipes them to add, as a
// collector's /etc/aliases would: stored, bounced with the reason, or
// kept in the queue until the collector's fault is mended. Postfix runs the pipe as its
// default_privs user (nobody), whose rights the survey's group gives.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "survey_testutil.h"
#include "surveydb.h"

namespace wendrel {

namespace {

constexpr char kpostfix[] = "/usr/sbin/postfix";
// nobody and its group, as Debian has them.
constexpr uid_t knobody = 65534;
constexpr gid_t knogroup = 65534;

// One Postfix instance in `dir`: its configuration, queue, data and log,
// started by the constructor and stopped by the destructor.
struct postfixinstance {
  std::string dir, conf;
  bool started = false;
  std::string why;  // why it could not be started

  postfixinstance(const std::string& d, const std::string& aliases) : dir(d), conf(d + "/conf") {
    ::mkdir(dir.c_str(), 0755);
    ::mkdir(conf.c_str(), 0755);
    ::mkdir((dir + "/queue").c_str(), 0755);
    ::mkdir((dir + "/data").c_str(), 0700);
    if (::chown((dir + "/data").c_str(), postfixuid(), static_cast<gid_t>(-1)) != 0) {
      why = "no postfix user";
      return;
    }
    writefile(conf + "/main.cf",
              "compatibility_level = 3.6\n"
              "queue_directory = " + dir + "/queue\n"
              "data_directory = " + dir + "/data\n"
              "meta_directory = /etc/postfix\n"
              "mail_owner = postfix\n"
              "setgid_group = postdrop\n"
              "myhostname = localhost\n"
              "mydomain = localdomain\n"
              "myorigin = localhost\n"
              "mydestination = localhost\n"
              "inet_interfaces = loopback-only\n"
              "inet_protocols = ipv4\n"
              "mynetworks = 127.0.0.0/8\n"
              "relayhost =\n"
              "default_transport = error:local delivery only\n"
              "alias_maps = hash:" + conf + "/aliases\n"
              "alias_database = hash:" + conf + "/aliases\n"
              "default_privs = nobody\n"
              "maillog_file_prefixes = " + dir + "\n"
              "maillog_file = " + dir + "/maillog\n"
              "biff = no\n"
              "smtputf8_enable = no\n");
    // No SMTP service at all: mail comes in by sendmail alone. No daemon
    // is chrooted, so that none needs copies of system files.
    writefile(conf + "/master.cf",
              "pickup    unix  n       -       n       60      1       pickup\n"
              "cleanup   unix  n       -       n       -       0       cleanup\n"
              "qmgr      unix  n       -       n       300     1       qmgr\n"
              "rewrite   unix  -       -       n       -       -       trivial-rewrite\n"
              "bounce    unix  -       -       n       -       0       bounce\n"
              "defer     unix  -       -       n       -       0       bounce\n"
              "trace     unix  -       -       n       -       0       bounce\n"
              "verify    unix  -       -       n       -       1       verify\n"
              "flush     unix  n       -       n       1000?   0       flush\n"
              "proxymap  unix  -       -       n       -       -       proxymap\n"
              "showq     unix  n       -       n       -       -       showq\n"
              "error     unix  -       -       n       -       -       error\n"
              "retry     unix  -       -       n       -       -       error\n"
              "discard   unix  -       -       n       -       -       discard\n"
              "local     unix  -       n       n       -       -       local\n"
              "anvil     unix  -       -       n       -       1       anvil\n"
              "scache    unix  -       -       n       -       1       scache\n"
              "postlog   unix-dgram n  -       n       -       1       postlogd\n");
    writefile(conf + "/aliases", aliases);
    runresult r = run("/usr/sbin/postalias", {"-c", conf, conf + "/aliases"});
    if (r.status != 0) {
      why = "postalias: " + r.err;
      return;
    }
    // check makes the queue's directories.
    r = run(kpostfix, {"-c", conf, "check"});
    if (r.status == 0) r = run(kpostfix, {"-c", conf, "start"});
    if (r.status != 0) {
      why = "postfix start: " + r.err + readfile(dir + "/maillog");
      return;
    }
    started = true;
  }
  ~postfixinstance() {
    if (!started) return;
    run(kpostfix, {"-c", conf, "stop"});
    // The master is gone when it holds its lock no more.
    waitfor([&] { return run(kpostfix, {"-c", conf, "status"}).status != 0; });
  }

  static uid_t postfixuid() {
    struct passwd* p = ::getpwnam("postfix");
    return p != nullptr ? p->pw_uid : static_cast<uid_t>(-1);
  }
  runresult run(const char* bin, const std::vector<std::string>& args, const std::string& input = "") const {
    return runbin(bin, args, input, dir);
  }
  std::string log() const { return readfile(dir + "/maillog"); }
  // Mails `message` from sender@localhost to `to`.
  void send(const std::string& to, const std::string& message) const {
    runresult r = run("/usr/sbin/sendmail", {"-C", conf, "-f", "sender@localhost", to}, message);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // Waits for Postfix's verdict on the delivery to `to`, the n-th of that
  // address: "sent", "deferred" or "bounced", with what it says.
  std::string verdict(const std::string& to, int n = 1) const {
    std::string line;
    waitfor([&] {
      std::string l = log();
      int seen = 0;
      for (size_t at = l.find("to=<" + to + ">"); at != std::string::npos; at = l.find("to=<" + to + ">", at + 1)) {
        size_t end = l.find('\n', at);
        std::string here = l.substr(at, end - at);
        if (here.find(" status=") == std::string::npos || ++seen < n) continue;
        line = here.substr(here.find(" status=") + 8);
        return true;
      }
      return false;
    });
    return line;
  }
  std::string queue() const { return run("/usr/sbin/postqueue", {"-c", conf, "-j"}).out; }
  void flush() const { EXPECT_EQ(run("/usr/sbin/postqueue", {"-c", conf, "-f"}).status, 0); }
};

// Another writer of the survey: a process of Python's sqlite3 that holds
// a write transaction from when `held` is set until the lock goes.
struct writelock {
  pid_t pid = -1;
  int in = -1;  // its standard input: closed, it lets go and ends
  int out = -1;
  bool held = false;
  explicit writelock(const std::string& db) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[1]);
      ::close(from[0]);
      ::execl("/usr/bin/python3", "python3", "-c",
              "import sqlite3, sys\n"
              "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
              "c.execute('BEGIN IMMEDIATE')\n"
              "print('held', flush=True)\n"
              "sys.stdin.read()\n",
              db.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    out = from[0];
    // Its whole line read, and its output kept open, so that it never
    // writes into a closed pipe and dies with its lock.
    std::string line;
    char c;
    while (line.size() < 8 && ::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    held = line == "held";
  }
  ~writelock() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    int st;
    if (pid > 0) ::waitpid(pid, &st, 0);
  }
};

std::string mail(const std::string& id, const std::string& report) {
  return "From: sender@localhost\nTo: newsstats@localhost\nSubject: netnews traffic\nMessage-ID: <" + id +
         ">\n\n" + report;
}

}  // namespace

TEST(SurveyPostfix, ReportsAreStoredBouncedWithTheReasonOrKeptInTheQueueUntilTheFaultIsMended) {
  if (::geteuid() != 0) GTEST_SKIP() << "Postfix is started by root";
  if (::access(kpostfix, X_OK) != 0) GTEST_SKIP() << "no Postfix here (" << kpostfix << "); .ci/run installs it";
  shareddir d;
  ::chmod(d.path.c_str(), 0755);
  ::mkdir((d.path + "/mail").c_str(), 0777);
  ::chmod((d.path + "/mail").c_str(), 0777);
  const std::string db = d.path + "/lib/wendrel/survey.db", later = d.path + "/later/survey.db";
  runresult made = surveyrun(d.path, {"-d", db, "init", "-group", std::to_string(knogroup)});
  ASSERT_EQ(made.status, 0) << made.err;
  // A collector whose directory is not there for the delivery user yet.
  ::mkdir((d.path + "/later").c_str(), 0755);
  const std::string bin = WENDREL_SURVEY_BIN;
  postfixinstance pf(d.path + "/postfix",
                     "newsstats: \"|" + bin + " -d " + db + " add\"\n"
                     "later: \"|" + bin + " -d " + later + " add\"\n"
                     "sender: " + d.path + "/mail/sender\n");
  if (!pf.started) GTEST_SKIP() << "Postfix cannot be started here: " << pf.why;

  // Stored.
  std::string report = examplereport();
  pf.send("newsstats@localhost", mail("one@server.example", report));
  EXPECT_EQ(pf.verdict("newsstats@localhost").substr(0, 4), "sent") << pf.log();
  EXPECT_EQ(sqlvalue(db, "SELECT messageid FROM report"), "one@server.example");
  EXPECT_EQ(surveyrun(d.path, {"-d", db, "show", "news.local.example.net"}).out, report);

  // A damaged report: kept in the survey as rejected, and the message
  // bounced to its sender with the reason.
  std::string damaged = replaced(examplereport("news4.example.net"), "\n1\tfeed.torjave.de\n", "\n0\tfeed.torjave.de\n");
  pf.send("newsstats@localhost", mail("four@server.example", damaged));
  std::string v = pf.verdict("newsstats@localhost", 2);
  EXPECT_EQ(v.substr(0, 7), "bounced") << pf.log();
  const std::string reason = "standard input, message <four@server.example>: report from news4.example.net: "
                             "line 3: the count of feed.torjave.de is below 1 or out of range";
  EXPECT_NE(v.find(reason), std::string::npos) << v;
  // The bounce folds its long lines.
  auto bounces = [&] {
    std::string box = readfile(d.path + "/mail/sender");
    for (size_t at; (at = box.find("\n    ")) != std::string::npos;) box.replace(at, 5, " ");
    return box;
  };
  ASSERT_TRUE(waitfor([&] { return bounces().find("Diagnostic-Code: x-unix; " + reason) != std::string::npos; }))
      << bounces();
  EXPECT_EQ(sqlvalue(db, "SELECT host || ' ' || messageid FROM rejected"), "news4.example.net four@server.example");

  // A directory the delivery user cannot write in: deferred, kept in the
  // queue, and stored once it is mended and the queue flushed.
  std::string two = examplereport("news2.example.net");
  pf.send("later@localhost", mail("two@server.example", two));
  v = pf.verdict("later@localhost");
  EXPECT_EQ(v.substr(0, 8), "deferred") << pf.log();
  EXPECT_NE(v.find(later + ": unable to open database file"), std::string::npos) << v;
  EXPECT_NE(pf.queue().find("\"queue_name\": \"deferred\""), std::string::npos) << pf.queue();
  ASSERT_EQ(::chown((d.path + "/later").c_str(), knobody, knogroup), 0);
  pf.flush();
  EXPECT_EQ(pf.verdict("later@localhost", 2).substr(0, 4), "sent") << pf.log();
  EXPECT_EQ(sqlvalue(later, "SELECT host FROM report"), "news2.example.net");

  // The database locked by another writer beyond add's wait: deferred,
  // and stored once the writer is done and the queue flushed.
  {
    writelock lock(db);
    ASSERT_TRUE(lock.held) << "the lock could not be taken";
    pf.send("newsstats@localhost", mail("three@server.example", examplereport("news3.example.net")));
    v = pf.verdict("newsstats@localhost", 3);
    EXPECT_EQ(v.substr(0, 8), "deferred") << pf.log();
    EXPECT_NE(v.find(db + ": database is locked"), std::string::npos) << v;
  }
  pf.flush();
  EXPECT_EQ(pf.verdict("newsstats@localhost", 4).substr(0, 4), "sent") << pf.log();
  EXPECT_EQ(sqlvalue(db, "SELECT count(*) FROM report WHERE host = 'news3.example.net'"), "1");
  waitfor([&] { return pf.queue().empty(); });
  EXPECT_EQ(pf.queue(), "");
  // The one bounce is all the sender had back.
  EXPECT_EQ(splitlines(readfile(d.path + "/mail/sender")).size() > 0, true);
  std::string box = readfile(d.path + "/mail/sender");
  EXPECT_EQ(box.find("From MAILER-DAEMON", 1), std::string::npos) << box;
}

}  // namespace wendrel
