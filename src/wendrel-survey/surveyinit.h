// Setting up a collector: a new survey whose files the MTA's delivery
// user and a group of readers (the cron job that makes the page) can all
// use, whoever of them comes first.
#ifndef WENDREL_SURVEYINIT_H
#define WENDREL_SURVEYINIT_H

#include <sys/types.h>

#include <string>

namespace wendrel {

// The group named `name` (a group's name, or its number), in *gid; false
// when there is none.
bool findgroup(const std::string& name, gid_t* gid);

// Makes an empty survey at `path`: its directory (and the directories
// above it) when missing, the database with its schema in WAL mode, and
// the database's -wal and -shm files, which the survey keeps from then on
// (SQLite would otherwise remove them with the last connection, and the
// next user to open the survey would make them anew as its own). With a
// group (`grouped`), the database and both files belong to `gid` and are
// readable and writable by it (mode 0660), and a directory made here
// belongs to it too, with the group's write and set-group-ID bits (mode
// 2770), so that anything made in it later is the group's as well;
// without, the files are 0644 and a new directory 0755. A directory that
// exists already is left as it is. Refuses a `path` that exists ("PATH:
// exists already"). False, with "PATH: why" in *err, when it cannot be
// made; what was made before the failure is left.
bool initsurvey(const std::string& path, bool grouped, gid_t gid, std::string* err);

}  // namespace wendrel

#endif
