#include "keptstates.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace wendrel {

namespace {

keepstepfn stephook = nullptr;

void countstep(int* n) {
  if (stephook != nullptr) stephook(*n);
  (*n)++;
}

bool failwith(std::string* err, const char* what, int e) {
  *err = std::string(what) + ": " + std::strerror(e);
  return false;
}

}  // namespace

std::string keptname(const std::string& path, int n) { return path + "." + std::to_string(n); }

keepstepfn setkeepstep(keepstepfn fn) {
  keepstepfn old = stephook;
  stephook = fn;
  return old;
}

bool beginkeep(keptstates* k, const std::string& path, int keep, std::string* err) {
  *k = keptstates{};
  k->path = path;
  k->keep = keep;
  struct stat now, first;
  if (::stat(path.c_str(), &now) != 0) {
    countstep(&k->steps);
    return true;
  }
  // A rotation that stopped after its link left the state to keep
  // already kept: moving the states again would keep it twice and lose
  // the oldest.
  if (::lstat(keptname(path, 1).c_str(), &first) == 0 && first.st_dev == now.st_dev && first.st_ino == now.st_ino) {
    countstep(&k->steps);
    return true;
  }
  // The first free place; one past the last when all are taken, so that
  // the oldest leaves only once the new state is in place.
  struct stat st;
  k->free = 1;
  while (k->free <= keep && ::lstat(keptname(path, k->free).c_str(), &st) == 0) k->free++;
  for (int i = k->free - 1; i >= 1; i--) {
    countstep(&k->steps);
    if (::rename(keptname(path, i).c_str(), keptname(path, i + 1).c_str()) != 0) {
      const int e = errno;
      undokeep(k);
      return failwith(err, "rename", e);
    }
    k->moved++;
  }
  countstep(&k->steps);
  if (::link(path.c_str(), keptname(path, 1).c_str()) != 0) {
    const int e = errno;
    undokeep(k);
    return failwith(err, "link", e);
  }
  k->linked = true;
  countstep(&k->steps);
  return true;
}

void undokeep(keptstates* k) {
  if (k->linked) ::unlink(keptname(k->path, 1).c_str());
  k->linked = false;
  // The lowest state moved left the place below it free: each goes back
  // down, the lowest first.
  for (int i = k->free - k->moved; i < k->free; i++) ::rename(keptname(k->path, i + 1).c_str(), keptname(k->path, i).c_str());
  k->moved = 0;
}

void finishkeep(keptstates* k) {
  countstep(&k->steps);
  ::unlink(keptname(k->path, k->keep + 1).c_str());
}

}  // namespace wendrel
