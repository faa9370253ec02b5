// Delivery safety of wendrel-survey add: many deliveries at once, a kill
// in the middle, a full disk, a busy or unwritable database, and files
// that are not this program's to write.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "survey_testutil.h"
#include "surveyadd.h"
#include "surveydb.h"
#include "surveyreport.h"

namespace wendrel {

namespace {

// Starts wendrel-survey with `args` in `dir`, standard input from `in`,
// output to files there; returns its process id.
pid_t startsurvey(const std::string& dir, const std::vector<std::string>& args, const std::string& in,
                  const std::string& tag) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int i = ::open(in.c_str(), O_RDONLY);
    int o = ::open((dir + "/" + tag + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open((dir + "/" + tag + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (i < 0 || o < 0 || e < 0 || ::chdir(dir.c_str()) != 0) _exit(127);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv{const_cast<char*>(WENDREL_SURVEY_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(WENDREL_SURVEY_BIN, argv.data());
    _exit(127);
  }
  return pid;
}

int waitstatus(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

off_t filesize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The same report under another host: a host that is not in the paths
// only names the frame lines.
std::string rehosted(const std::string& report, const std::string& from, const std::string& to) {
  std::string s = report;
  for (size_t at = s.find(" " + from); at != std::string::npos; at = s.find(" " + from, at + 1))
    if (s.compare(at + 1 + from.size(), 1, " ") == 0 || s.compare(at + 1 + from.size(), 1, "\n") == 0)
      s.replace(at + 1, from.size(), to);
  return s;
}

// `n` reports (of the real data, in four parts, or of the example), each
// under its own host h<prefix>NNN.example in a file <prefix>NNN.txt, and a
// message of each, <prefix>NNN.eml.
std::vector<std::string> manyreports(const scratchdir& d, const std::string& prefix, int n) {
  std::vector<std::string> parts = realparts(4);
  if (parts.empty()) parts.push_back(readfile(sourcepath("examples/paths.txt")));
  std::vector<std::string> base;
  for (const std::string& p : parts) base.push_back(wendrelreport(p, "base.example"));
  std::vector<std::string> hosts;
  std::vector<std::string> args{"each", prefix};
  for (int i = 0; i < n; i++) {
    char host[64];
    std::snprintf(host, sizeof host, "h%s%03d.example", prefix.c_str(), i);
    hosts.push_back(host);
    std::string file = prefix + std::to_string(i) + ".txt";
    writefile(d.path + "/" + file, rehosted(base[i % base.size()], "base.example", host));
    args.push_back(file);
  }
  makemail(d.path, args);
  return hosts;
}

// The messages of manyreports() in one mbox.
std::string onembox(const scratchdir& d, const std::string& prefix, int n) {
  std::vector<std::string> args{"mbox", prefix + ".mbox"};
  for (int i = 0; i < n; i++) args.push_back(prefix + std::to_string(i) + ".eml");
  makemail(d.path, args);
  return prefix + ".mbox";
}

}  // namespace

TEST(SurveyDelivery, FiftyDeliveriesAtOnceAreAllStored) {
  scratchdir d;
  const int n = 50;
  std::vector<std::string> hosts = manyreports(d, "m", n);
  std::vector<pid_t> pids;
  for (int i = 0; i < n; i++)
    pids.push_back(startsurvey(d.path, {"add"}, d.path + "/m" + std::to_string(i) + ".eml", "d" + std::to_string(i)));
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(waitstatus(pids[i]), 0) << readfile(d.path + "/d" + std::to_string(i) + ".err");
    EXPECT_EQ(readfile(d.path + "/d" + std::to_string(i) + ".out"), "1 stored, 0 already in the survey, 0 rejected\n");
  }
  std::string db = d.path + "/survey.db";
  EXPECT_EQ(sqlvalue(db, "SELECT count(DISTINCT host) FROM report"), std::to_string(n));
  for (int i = 0; i < n; i++) {
    reportlines want = readreport(readfile(d.path + "/m" + std::to_string(i) + ".txt"));
    reportlines got = storedreport(db, hosts[i]);
    EXPECT_EQ(got.sites, want.sites);
    EXPECT_EQ(got.links, want.links);
  }
  EXPECT_EQ(surveyconsistency(db), "");
}

TEST(SurveyDelivery, AKillInTheMiddleLeavesTheSurveyWholeAndARerunCompletesIt) {
  scratchdir d;
  const int n = 120;
  std::vector<std::string> hosts = manyreports(d, "k", n);
  std::string box = onembox(d, "k", n);
  std::string db = d.path + "/survey.db";
  pid_t pid = startsurvey(d.path, {"add", box}, "/dev/null", "kill");
  // Killed once it has written a good part of the reports: the write-ahead
  // log grows with every message.
  off_t enough = filesize(d.path + "/" + box) / 3;
  bool exited = false;
  for (;;) {
    int st;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      exited = true;
      break;
    }
    if (filesize(db + "-wal") > enough) {
      // Held still first (SIGSTOP, which it cannot notice), so that the
      // kill cannot meet a run that finished since the size was seen.
      ::kill(pid, SIGSTOP);
      if (::waitpid(pid, &st, WUNTRACED) == pid && !WIFSTOPPED(st)) exited = true;
      break;
    }
    ::usleep(2000);
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    EXPECT_EQ(waitstatus(pid), 128 + SIGKILL);
  }
  int stored = std::stoi(sqlvalue(db, "SELECT count(*) FROM report"));
  EXPECT_LT(stored, n + 1);
  EXPECT_EQ(surveyconsistency(db), "");
  if (exited) std::printf("note: the add ended before it could be killed\n");

  runresult r = surveyrun(d.path, {"add", box});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(n - stored) + " stored, " + std::to_string(stored) +
                       " already in the survey, 0 rejected\n");
  EXPECT_EQ(sqlvalue(db, "SELECT count(*) FROM report"), std::to_string(n));
  for (int i = 0; i < n; i += 7) {
    reportlines want = readreport(readfile(d.path + "/k" + std::to_string(i) + ".txt"));
    EXPECT_EQ(storedreport(db, hosts[i]).sites, want.sites);
  }
  EXPECT_EQ(surveyconsistency(db), "");
}

// A small file system of its own, gone with the test.
struct smalltmpfs {
  explicit smalltmpfs(const std::string& dir, const char* size) : path(dir) {
    ::mkdir(path.c_str(), 0755);
    std::string opts = std::string("size=") + size;
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    if (!mounted) why = std::strerror(errno);
  }
  ~smalltmpfs() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  bool grow(const char* size) {
    std::string opts = std::string("size=") + size;
    return ::mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT, opts.c_str()) == 0;
  }
  std::string path;
  bool mounted = false;
  std::string why;
};

TEST(SurveyDelivery, AFullDiskIsATemporaryFailureAndStoresNoPartialReport) {
  scratchdir d;
  manyreports(d, "f", 40);
  std::string box = onembox(d, "f", 40);
  smalltmpfs fs(d.path + "/small", "256k");
  if (!fs.mounted) GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << fs.why << ")";
  std::string db = "small/survey.db";
  runresult r = surveyrun(d.path, {"-d", db, "add", box});
  EXPECT_EQ(r.status, 75) << r.out << r.err;
  EXPECT_NE(r.err.find("small/survey.db: database or disk is full"), std::string::npos) << r.err;
  int stored = std::stoi(sqlvalue(d.path + "/" + db, "SELECT count(*) FROM report"));
  EXPECT_LT(stored, 40);
  EXPECT_EQ(surveyconsistency(d.path + "/" + db), "");
  // With room again, the same delivery stores the rest.
  ASSERT_TRUE(fs.grow("64m"));
  r = surveyrun(d.path, {"-d", db, "add", box});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sqlvalue(d.path + "/" + db, "SELECT count(*) FROM report"), "40");
  EXPECT_EQ(surveyconsistency(d.path + "/" + db), "");
}

TEST(SurveyDelivery, ADatabaseThatCannotBeWrittenIsATemporaryFailure) {
  scratchdir d;
  writefile(d.path + "/r", examplereport());
  runresult r = surveyrun(d.path, {"-d", "no/such/dir/survey.db", "add", "r"});
  EXPECT_EQ(r.status, 75);
  EXPECT_EQ(r.err, "no/such/dir/survey.db: unable to open database file (No such file or directory)\n");
}

// What the collector's administrator can mend keeps the message with the
// MTA (75), with the system's own word for what is wrong: SQLite's
// read-only retry says "No such file or directory" for a file it was not
// allowed to create, and nothing at all for a log it could not create.
TEST(SurveyDelivery, EveryFaultOfTheCollectorIsATemporaryFailureWithTheSystemsWord) {
  std::string as;
  if (!unprivileged(&as)) GTEST_SKIP() << "cannot run as another user here (setpriv)";
  shareddir d;
  writefile(d.path + "/r", examplereport());
  ::chmod((d.path + "/r").c_str(), 0644);
  ASSERT_EQ(::mkdir((d.path + "/ro").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d.path + "/wal").c_str(), 0755), 0);
  ASSERT_EQ(surveyrun(d.path, {"-d", "wal/survey.db", "add", "r"}).status, 0);
  ASSERT_EQ(surveyrun(d.path, {"-d", "locked.db", "add", "r"}).status, 0);
  ::chmod((d.path + "/wal/survey.db").c_str(), 0666);
  ::chmod((d.path + "/locked.db").c_str(), 0444);
  ::chmod((d.path + "/ro").c_str(), 0555);
  ::chmod((d.path + "/wal").c_str(), 0555);
  std::string locked = readfile(d.path + "/locked.db");
  writefile(d.path + "/other", examplereport("other.example"));
  ::chmod((d.path + "/other").c_str(), 0644);
  struct fault {
    const char* db;
    std::string says;
  };
  for (const fault& f : std::vector<fault>{
           {"ro/survey.db", "ro/survey.db: unable to open database file (Permission denied)\n"},
           {"locked.db", "locked.db: unable to open database file (Permission denied)\n"},
           {"wal/survey.db", "wal/survey.db: attempt to write a readonly database (Permission denied)\n"},
           {"no/such/dir/survey.db", "no/such/dir/survey.db: unable to open database file (No such file or directory)\n"},
       }) {
    runresult r = runbin(WENDREL_SURVEY_BIN, {"-d", f.db, "add", "other"}, "", d.path, "", as);
    EXPECT_EQ(r.status, 75) << f.db;
    EXPECT_EQ(r.err, f.says);
  }
  EXPECT_EQ(listdir(d.path + "/ro"), std::vector<std::string>{});
  EXPECT_EQ(readfile(d.path + "/locked.db"), locked);
  EXPECT_EQ(sqlvalue(d.path + "/wal/survey.db", "SELECT count(*) FROM report"), "1");
  // Mended, the same delivery is stored.
  ::chmod((d.path + "/ro").c_str(), 0777);
  runresult r = runbin(WENDREL_SURVEY_BIN, {"-d", "ro/survey.db", "add", "other"}, "", d.path, "", as);
  EXPECT_EQ(r.status, 0) << r.err;
}

// A device, a FIFO or a directory under the database's name is refused
// before SQLite opens it: a FIFO would block the run, and SQLite would make
// its journal beside a device.
TEST(SurveyDelivery, WhatIsNoRegularFileIsRefusedBeforeSQLiteOpensIt) {
  scratchdir d;
  writefile(d.path + "/r", examplereport());
  ASSERT_EQ(::mkfifo((d.path + "/fifo").c_str(), 0666), 0);
  ASSERT_EQ(::mkdir((d.path + "/dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("fifo", (d.path + "/link").c_str()), 0);
  std::vector<std::string> before;  // what an earlier run may have left beside /dev/null
  for (const char* beside : {"/dev/null-journal", "/dev/null-wal", "/dev/null-shm"})
    if (fileexists(beside)) before.push_back(beside);
  for (const std::pair<const char*, const char*>& c : std::vector<std::pair<const char*, const char*>>{
           {"fifo", "a FIFO"}, {"dir", "a directory"}, {"link", "a FIFO"}, {"/dev/null", "a character device"}}) {
    for (const std::vector<std::string>& verb : std::vector<std::vector<std::string>>{{"add", "r"}, {"servers"}}) {
      std::vector<std::string> args{"-d", c.first};
      args.insert(args.end(), verb.begin(), verb.end());
      // Bounded, so that a FIFO opened after all fails the test instead of
      // hanging it.
      runresult r = runbin(WENDREL_SURVEY_BIN, args, "", d.path, "", "exec timeout 120");
      EXPECT_EQ(r.status, verb[0] == "add" ? 75 : 1) << c.first << " " << verb[0];
      EXPECT_EQ(r.err, std::string(c.first) + ": not a regular file (" + c.second + ")\n");
    }
  }
  EXPECT_EQ(listdir(d.path), (std::vector<std::string>{"dir", "fifo", "link", "r"}));
  EXPECT_EQ(listdir(d.path + "/dir"), std::vector<std::string>{});
  std::vector<std::string> after;
  for (const char* beside : {"/dev/null-journal", "/dev/null-wal", "/dev/null-shm"})
    if (fileexists(beside)) after.push_back(beside);
  EXPECT_EQ(after, before);
}

// The sender learns of a report that did not count: a message whose every
// report is rejected exits 65 with a line per reason, which the MTA
// quotes in its bounce; the reports are kept all the same. One stored
// report, or one stored before, makes the delivery good.
TEST(SurveyDelivery, AMessageWhoseEveryReportIsRejectedIsADataError) {
  scratchdir d;
  std::string good = examplereport();
  std::string bad1 = replaced(good, "ZCZC end tarnivo news.local.example.net", "ZCZC end tarnivo other.example");
  std::string bad2 = good.substr(0, good.find("ZCZC end wendrel"));
  writefile(d.path + "/good", good);
  writefile(d.path + "/bad1", bad1);
  writefile(d.path + "/bad2", bad2);
  makemail(d.path, {"message", "bad.eml", "bad1", "bad2", "--id", "bad@server.example"});
  makemail(d.path, {"message", "mixed.eml", "good", "bad1", "--id", "mixed@server.example"});
  const std::string place = "standard input, message <bad@server.example>: report from news.local.example.net: ";
  runresult r = surveyrun(d.path, {"add"}, "", d.path + "/bad.eml");
  EXPECT_EQ(r.status, 65);
  EXPECT_EQ(r.err, place + "the first end line does not name news.local.example.net\n" + place +
                       "the second section has no \"ZCZC end wendrel\" line\n");
  EXPECT_EQ(r.out, "0 stored, 0 already in the survey, 2 rejected\n");
  EXPECT_EQ(sqlvalue(d.path + "/survey.db", "SELECT count(*) FROM rejected"), "2");
  r = surveyrun(d.path, {"add"}, "", d.path + "/mixed.eml");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1 stored, 0 already in the survey, 1 rejected\n");
  r = surveyrun(d.path, {"add"}, "", d.path + "/mixed.eml");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0 stored, 1 already in the survey, 1 rejected\n");
}

// An MTA that pipes a message puts the envelope's "From " line before it
// (Postfix does): the message is still one message, named by its
// Message-ID, and rejected shows where, the Message-ID and the From address.
TEST(SurveyDelivery, AMessageOnStandardInputIsOneMessageWithOrWithoutAFromLine) {
  scratchdir d;
  std::string good = examplereport();
  writefile(d.path + "/good", good);
  writefile(d.path + "/bad", replaced(good, "ZCZC end tarnivo news.local.example.net", "ZCZC end tarnivo x.example"));
  makemail(d.path, {"message", "m.eml", "good", "bad", "--id", "piped@server.example", "--sender", "admin@news.example"});
  std::string msg = readfile(d.path + "/m.eml");
  writefile(d.path + "/enveloped", "From admin@news.example  Mon Jan  4 10:00:00 2027\n" + msg);
  for (const char* in : {"m.eml", "enveloped"}) {
    SCOPED_TRACE(in);
    scratchdir e;
    runresult r = surveyrun(e.path, {"add"}, "", d.path + "/" + in);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 stored, 0 already in the survey, 1 rejected\n");
    EXPECT_EQ(r.err, "standard input, message <piped@server.example>: report from news.local.example.net: "
                     "the first end line does not name news.local.example.net\n");
    std::string db = e.path + "/survey.db";
    EXPECT_EQ(sqlvalue(db, "SELECT source || '|' || ifnull(byteoffset, '-') || '|' || messageid FROM report"),
              "standard input|-|piped@server.example");
    EXPECT_EQ(surveyrun(e.path, {"show", "news.local.example.net"}).out, good);
    runresult l = surveyrun(e.path, {"rejected"});
    EXPECT_EQ(l.status, 0) << l.err;
    ASSERT_EQ(splitlines(l.out).size(), 1u) << l.out;
    EXPECT_EQ(l.out.substr(12), "standard input, message <piped@server.example>, from admin@news.example: report from "
                                "news.local.example.net: the first end line does not name news.local.example.net\n");
  }
}

TEST(SurveyDelivery, ABusyDatabaseBeyondTheWaitIsATemporaryFailure) {
  scratchdir d;
  std::string path = d.path + "/survey.db";
  int old = setbusywait(300);
  survey holder, late;
  std::string err;
  ASSERT_TRUE(opensurvey(&holder, path, true, &err)) << err;
  ASSERT_TRUE(opensurvey(&late, path, true, &err)) << err;
  mailmessage m;
  m.source = "standard input";
  m.date = 1790000000;
  m.texts.push_back(examplereport());
  ASSERT_EQ(execsql(&holder, "BEGIN IMMEDIATE"), SQLITE_OK);
  addcounts t;
  std::vector<rejection> rejected;
  {
    messagecapture said;
    EXPECT_FALSE(addmessage(&late, m, addoptions{}, &t, &rejected, &err));
    EXPECT_EQ(err, path + ": database is locked");
    EXPECT_EQ(said.take(), "");
  }
  EXPECT_EQ(t.stored, 0);
  ASSERT_EQ(execsql(&holder, "COMMIT"), SQLITE_OK);
  EXPECT_TRUE(addmessage(&late, m, addoptions{}, &t, &rejected, &err)) << err;
  EXPECT_EQ(t.stored, 1);
  EXPECT_TRUE(rejected.empty());
  closesurvey(&holder);
  closesurvey(&late);
  setbusywait(old);
}

// The default file system of SQLite, wrapped: it notes each write ('w')
// and sync ('s') of a write-ahead log, and fails the log's syncs while
// `failsync` is set, as a dying disk would.
struct logwatch {
  static inline sqlite3_vfs* real = nullptr;
  static inline sqlite3_vfs vfs{};
  static inline sqlite3_io_methods methods{};
  static inline std::string events;
  static inline bool failsync = false;

  struct file {
    sqlite3_file base;
    bool wal;
    sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static sqlite3_file* in(sqlite3_file* f) { return reinterpret_cast<file*>(f)->inner(); }
  static bool wal(sqlite3_file* f) { return reinterpret_cast<file*>(f)->wal; }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    file* w = reinterpret_cast<file*>(f);
    w->wal = (flags & SQLITE_OPEN_WAL) != 0;
    int rc = real->xOpen(real, name, w->inner(), flags, out);
    w->base.pMethods = w->inner()->pMethods != nullptr ? &methods : nullptr;
    return rc;
  }
  static int close(sqlite3_file* f) { return in(f)->pMethods->xClose(in(f)); }
  static int read(sqlite3_file* f, void* b, int n, sqlite3_int64 at) { return in(f)->pMethods->xRead(in(f), b, n, at); }
  static int write(sqlite3_file* f, const void* b, int n, sqlite3_int64 at) {
    if (wal(f)) events += 'w';
    return in(f)->pMethods->xWrite(in(f), b, n, at);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 n) { return in(f)->pMethods->xTruncate(in(f), n); }
  static int sync(sqlite3_file* f, int flags) {
    if (wal(f)) {
      events += 's';
      if (failsync) return SQLITE_IOERR_FSYNC;
    }
    return in(f)->pMethods->xSync(in(f), flags);
  }
  static int size(sqlite3_file* f, sqlite3_int64* n) { return in(f)->pMethods->xFileSize(in(f), n); }
  static int lock(sqlite3_file* f, int l) { return in(f)->pMethods->xLock(in(f), l); }
  static int unlock(sqlite3_file* f, int l) { return in(f)->pMethods->xUnlock(in(f), l); }
  static int reserved(sqlite3_file* f, int* r) { return in(f)->pMethods->xCheckReservedLock(in(f), r); }
  static int control(sqlite3_file* f, int op, void* a) { return in(f)->pMethods->xFileControl(in(f), op, a); }
  static int sector(sqlite3_file* f) { return in(f)->pMethods->xSectorSize(in(f)); }
  static int device(sqlite3_file* f) { return in(f)->pMethods->xDeviceCharacteristics(in(f)); }
  static int shmmap(sqlite3_file* f, int i, int n, int w, void volatile** p) {
    return in(f)->pMethods->xShmMap(in(f), i, n, w, p);
  }
  static int shmlock(sqlite3_file* f, int o, int n, int fl) { return in(f)->pMethods->xShmLock(in(f), o, n, fl); }
  static void shmbarrier(sqlite3_file* f) { in(f)->pMethods->xShmBarrier(in(f)); }
  static int shmunmap(sqlite3_file* f, int d) { return in(f)->pMethods->xShmUnmap(in(f), d); }

  // Made SQLite's default until the watch goes.
  logwatch() {
    real = sqlite3_vfs_find(nullptr);
    vfs = *real;
    vfs.zName = "logwatch";
    vfs.szOsFile = static_cast<int>(sizeof(file)) + real->szOsFile;
    vfs.xOpen = open;
    // Version 2: no memory-mapped reads, so that every page goes through here.
    methods = sqlite3_io_methods{2,    close,  read,    write,  truncate, sync,       size,     lock,
                                 unlock, reserved, control, sector, device,   shmmap, shmlock, shmbarrier,
                                 shmunmap, nullptr, nullptr};
    events.clear();
    failsync = false;
    sqlite3_vfs_register(&vfs, 1);
  }
  ~logwatch() {
    sqlite3_vfs_register(real, 1);
    sqlite3_vfs_unregister(&vfs);
  }
};

TEST(SurveyDelivery, WhatARunStoredIsSyncedBeforeItSaysSo) {
  scratchdir d;
  std::string path = d.path + "/survey.db";
  std::vector<std::string> sources;
  for (const char* host : {"one.example", "two.example", "three.example"}) {
    sources.push_back(d.path + "/" + host);
    writefile(sources.back(), examplereport(host));
  }
  logwatch watch;
  survey s;
  std::string err;
  ASSERT_TRUE(opensurvey(&s, path, true, &err)) << err;
  addresult t;
  EXPECT_TRUE(addsources(&s, sources, addoptions{}, &t, &err)) << err;
  EXPECT_EQ(t.counts.stored, 3);
  // The log's last frame is written before its last sync: every commit
  // of the run is on the disk when the run says it is stored.
  ASSERT_NE(watch.events.find('w'), std::string::npos);
  EXPECT_GT(watch.events.rfind('s'), watch.events.rfind('w')) << watch.events;

  // A sync that fails is a temporary failure: the report went in whole but
  // may not be on the disk, so the delivery is tried again, and finds it.
  writefile(d.path + "/four", examplereport("four.example"));
  watch.failsync = true;
  {
    messagecapture said;
    EXPECT_FALSE(addsources(&s, {d.path + "/four"}, addoptions{}, &t, &err));
    EXPECT_EQ(err, path + ": disk I/O error while syncing the write-ahead log");
    EXPECT_EQ(said.take(), "");
  }
  watch.failsync = false;
  addresult again;
  EXPECT_TRUE(addsources(&s, {d.path + "/four"}, addoptions{}, &again, &err)) << err;
  EXPECT_EQ(again.counts.already, 1);
  closesurvey(&s);
  EXPECT_EQ(surveyconsistency(path), "");
}

TEST(SurveyDatabase, ANewerSchemaOrAForeignFileIsRefusedAndLeftAlone) {
  scratchdir d;
  writefile(d.path + "/r", examplereport());
  auto makedb = [&](const std::string& name, const char* sql) {
    sqlite3* h;
    ASSERT_EQ(sqlite3_open((d.path + "/" + name).c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
  };
  char newer[160];
  std::snprintf(newer, sizeof newer, "CREATE TABLE report(x); PRAGMA application_id=%d; PRAGMA user_version=%d",
                ksurveyid, kschemaversion + 1);
  makedb("newer.db", newer);
  makedb("foreign.db", "CREATE TABLE accounts(name, balance); INSERT INTO accounts VALUES('a', 1)");
  makedb("otherapp.db", "PRAGMA application_id=1");
  writefile(d.path + "/text.db", "Dear diary,\nthis is not a database at all, but it is long enough to look at.\n");
  struct refusal {
    const char* file;
    std::string says;
  };
  for (const refusal& c : std::vector<refusal>{
           {"newer.db", "newer.db: made by a newer wendrel-survey (schema version " +
                            std::to_string(kschemaversion + 1) + "; this one knows " +
                            std::to_string(kschemaversion) + "); not touched\n"},
           {"foreign.db", "foreign.db: not a survey database\n"},
           {"otherapp.db", "otherapp.db: not a survey database\n"},
           {"text.db", "text.db: not a survey database\n"},
       }) {
    SCOPED_TRACE(c.file);
    std::string before = readfile(d.path + "/" + c.file);
    // A delivery the collector's own mistake cannot take stays with the
    // MTA (75); a listing fails.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-d", c.file, "add", "r"}, {"-d", c.file, "servers"}}) {
      runresult r = surveyrun(d.path, args);
      EXPECT_EQ(r.status, args[2] == "add" ? 75 : 1);
      EXPECT_EQ(r.err, c.says);
    }
    EXPECT_EQ(readfile(d.path + "/" + c.file), before);
    EXPECT_FALSE(fileexists(d.path + "/" + c.file + "-wal"));
  }
  // An empty file is a survey not yet begun.
  writefile(d.path + "/empty.db", "");
  runresult r = surveyrun(d.path, {"-d", "empty.db", "add", "r"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sqlvalue(d.path + "/empty.db", "PRAGMA user_version"), std::to_string(kschemaversion));
}

// A survey of the first schema, which kept no From address of a rejected
// report: listed as it is, and brought up by the first delivery.
TEST(SurveyDatabase, ASurveyOfTheFirstSchemaIsListedAndBroughtUp) {
  scratchdir d;
  writefile(d.path + "/bad", replaced(examplereport(), "ZCZC end tarnivo news.local.example.net",
                                      "ZCZC end tarnivo x.example"));
  ASSERT_EQ(surveyrun(d.path, {"add", "-date", "2026-11-01", "bad"}).status, 65);
  std::string db = d.path + "/survey.db";
  {
    sqlite3* h;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    // Back to the first schema: without what versions 2 and 3 added.
    ASSERT_EQ(sqlite3_exec(h,
                           "ALTER TABLE rejected DROP COLUMN sender; ALTER TABLE report DROP COLUMN verified; "
                           "DROP TABLE key; DROP TABLE setting; PRAGMA user_version=1",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
  }
  runresult l = surveyrun(d.path, {"rejected"});
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.out, "2026-11-01  bad: report from news.local.example.net: the first end line does not name "
                   "news.local.example.net\n");
  EXPECT_EQ(sqlvalue(db, "PRAGMA user_version"), "1");
  writefile(d.path + "/good", examplereport());
  runresult r = surveyrun(d.path, {"add", "good"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sqlvalue(db, "PRAGMA user_version"), std::to_string(kschemaversion));
  EXPECT_EQ(surveyrun(d.path, {"rejected"}).out, l.out);
}

}  // namespace wendrel
