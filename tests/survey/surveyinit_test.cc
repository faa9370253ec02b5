// A collector set up for two users: the MTA's delivery user stores
// reports while a reader of the survey's group ranks them and makes the
// page, each as itself, whoever comes first.
#include <sys/stat.h>
#include <unistd.h>

#include "survey_testutil.h"
#include "surveydb.h"
#include "surveyinit.h"

namespace wendrel {

namespace {

// Numbers no account of a test machine has: the survey's group, the
// delivery user and the reader, both in the group and neither in the
// other's.
constexpr gid_t kgroup = 47301;
constexpr uid_t kmta = 47302;
constexpr uid_t kreader = 47303;

std::string as(uid_t user) {
  return "setpriv --reuid=" + std::to_string(user) + " --regid=" + std::to_string(user) +
         " --groups=" + std::to_string(kgroup) + " ";
}

struct owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

owner ownerof(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return owner{0, 0, 0};
  return owner{st.st_uid, st.st_gid, st.st_mode & 07777};
}

}  // namespace

TEST(SurveyInit, TheDeliveryUserAndAReaderOfTheGroupShareTheSurvey) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as two other users";
  if (std::system(("setpriv --reuid=" + std::to_string(kmta) + " --regid=" + std::to_string(kmta) +
                   " --clear-groups true 2>/dev/null")
                      .c_str()) != 0)
    GTEST_SKIP() << "cannot run as another user here (setpriv)";
  shareddir d;
  const std::string dir = d.path + "/lib/wendrel", db = dir + "/survey.db";
  runresult made = surveyrun(d.path, {"-d", db, "init", "-group", std::to_string(kgroup)});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out + made.err, "");
  owner o = ownerof(dir);
  EXPECT_EQ(o.gid, kgroup);
  EXPECT_EQ(o.mode, 02770u);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    owner f = ownerof(db + suffix);
    EXPECT_EQ(f.gid, kgroup) << suffix;
    EXPECT_EQ(f.mode, 0660u) << suffix;
  }
  EXPECT_EQ(sqlvalue(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(sqlvalue(db, "PRAGMA user_version"), std::to_string(kschemaversion));
  made = surveyrun(d.path, {"-d", db, "init", "-group", std::to_string(kgroup)});
  EXPECT_EQ(made.status, 1);
  EXPECT_EQ(made.err, db + ": exists already\n");

  // Twenty deliveries by the delivery user, one after another, while the
  // reader ranks and makes the page again and again until they are done.
  const int n = 20;
  for (int i = 0; i < n; i++) {
    std::string host = "h" + std::to_string(i) + ".example";
    writefile(d.path + "/r" + std::to_string(i), examplereport(host));
  }
  ::chmod(d.path.c_str(), 0755);
  std::string script = "set -u\n" + as(kmta) + "\"$S\" -d \"$DB\" add r0 || exit 10\n(for i in $(seq 1 " +
                       std::to_string(n - 1) + "); do " + as(kmta) +
                       "\"$S\" -d \"$DB\" add r$i > /dev/null || exit 11; done; touch delivered) &\n"
                       "reads=0\n"
                       "while [ ! -e delivered ] || [ $reads -lt 2 ]; do\n"
                       "  " + as(kreader) + "\"$S\" -d \"$DB\" rank > rank.out || exit 12\n"
                       "  " + as(kreader) + "\"$S\" -d \"$DB\" page > page.out || exit 13\n"
                       "  reads=$((reads + 1))\n"
                       "done\n"
                       "wait $! || exit 14\n";
  runresult r = runbin("/bin/bash", {"-c", "S=" WENDREL_SURVEY_BIN " DB=" + db + " && " + script}, "", d.path);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sqlvalue(db, "SELECT count(*) FROM report"), std::to_string(n));
  EXPECT_NE(readfile(d.path + "/rank.out").find(": the latest reports of "), std::string::npos);
  EXPECT_NE(readfile(d.path + "/page.out").find("</html>"), std::string::npos);
  // The files are still the group's, whoever opened them last.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    owner f = ownerof(db + suffix);
    EXPECT_EQ(f.gid, kgroup) << suffix;
    EXPECT_EQ(f.mode, 0660u) << suffix;
  }
  EXPECT_EQ(surveyconsistency(db), "");
  // Anyone outside the group reads nothing.
  runresult outside = runbin(WENDREL_SURVEY_BIN, {"-d", db, "rank"}, "", d.path, "",
                             "exec setpriv --reuid=65534 --regid=65534 --clear-groups");
  EXPECT_NE(outside.status, 0);
}

TEST(SurveyInit, WithoutAGroupTheFilesAreTheUsersAlone) {
  scratchdir d;
  const std::string db = d.path + "/a/b/survey.db";
  std::string err;
  ASSERT_TRUE(initsurvey(db, false, 0, &err)) << err;
  EXPECT_EQ(ownerof(d.path + "/a/b").mode, 0755u);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(ownerof(db + suffix).mode, 0644u) << suffix;
  writefile(d.path + "/r", examplereport());
  runresult r = surveyrun(d.path, {"-d", db, "add", "r"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A file of that name, even an empty one, is not made again.
  writefile(d.path + "/empty.db", "");
  EXPECT_FALSE(initsurvey(d.path + "/empty.db", false, 0, &err));
  EXPECT_EQ(err, d.path + "/empty.db: exists already");
  gid_t g;
  EXPECT_TRUE(findgroup("0", &g));
  EXPECT_EQ(g, 0u);
  EXPECT_TRUE(findgroup("root", &g));
  EXPECT_FALSE(findgroup("no-such-group-of-wendrel", &g));
}

}  // namespace wendrel
