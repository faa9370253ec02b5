#include "gnupghome.h"

#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace wendrel {

namespace {

std::string gnupgroot = P_tmpdir;

bool gpgfailed(const char* what, gpgme_error_t e, std::string* err) {
  *err = std::string(what) + ": " + gpgme_strerror(e);
  return false;
}

bool sysfailed(const std::string& what, std::string* err) {
  *err = what + ": " + std::strerror(errno);
  return false;
}

// No daemon: verifying and importing public keys need neither the agent
// nor dirmngr, and a daemon would outlive the run. No key is fetched from
// anywhere: a key counts only because it was enrolled.
constexpr char kgpgconf[] = "no-autostart\nno-auto-key-retrieve\nno-auto-key-locate\nno-greeting\n";

bool writeconf(const std::string& dir, std::string* err) {
  std::string path = dir + "/gpg.conf";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return sysfailed(path, err);
  bool ok = ::write(fd, kgpgconf, sizeof kgpgconf - 1) == static_cast<ssize_t>(sizeof kgpgconf - 1);
  int e = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok) errno = e;
  return ok || sysfailed(path, err);
}

const char* gpgconfpath() {
  gpgme_engine_info_t info = nullptr;
  if (gpgme_get_engine_info(&info) != 0) return nullptr;
  for (; info != nullptr; info = info->next)
    if (info->protocol == GPGME_PROTOCOL_GPGCONF) return info->file_name;
  return nullptr;
}

// Whether a daemon may be running for the home: its socket is in the
// home, or in the directory below /run/user that GnuPG puts the sockets
// of a home in when that exists.
bool maybedaemon(const std::string& dir) {
  struct stat st;
  std::string run = "/run/user/" + std::to_string(::getuid()) + "/gnupg";
  return ::lstat((dir + "/S.gpg-agent").c_str(), &st) == 0 || ::lstat(run.c_str(), &st) == 0;
}

// "gpgconf --homedir DIR --kill all": should anything have started a
// daemon for the home after all, it must not outlive it. It takes a
// third of a second, so it is run only where a daemon may be.
void killdaemons(const std::string& dir) {
  if (!maybedaemon(dir)) return;
  const char* gpgconf = gpgconfpath();
  if (gpgconf == nullptr) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string home = dir;
  char a0[] = "gpgconf", a1[] = "--homedir", a3[] = "--kill", a4[] = "all";
  char* argv[] = {a0, a1, home.data(), a3, a4, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, gpgconf, &fa, nullptr, argv, environ) == 0) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&fa);
}

int removeone(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

}  // namespace

std::string setgnupgroot(const std::string& dir) {
  std::string old = gnupgroot;
  gnupgroot = dir;
  return old;
}

bool opengnupghome(gnupghome* h, std::string* err) {
  gpgme_check_version(nullptr);
  std::string tmpl = gnupgroot + "/wendrel-gnupg.XXXXXX";
  // mkdtemp makes it 0700: no other user can put a key in or read one out.
  if (::mkdtemp(tmpl.data()) == nullptr) return sysfailed("making a GnuPG home in " + gnupgroot, err);
  h->dir = tmpl;
  if (!writeconf(h->dir, err)) {
    closegnupghome(h);
    return false;
  }
  gpgme_error_t e = gpgme_set_engine_info(GPGME_PROTOCOL_OpenPGP, nullptr, h->dir.c_str());
  if (e == 0) e = gpgme_new(&h->ctx);
  if (e == 0) e = gpgme_set_protocol(h->ctx, GPGME_PROTOCOL_OpenPGP);
  if (e == 0) e = gpgme_ctx_set_engine_info(h->ctx, GPGME_PROTOCOL_OpenPGP, nullptr, h->dir.c_str());
  if (e != 0) {
    closegnupghome(h);
    return gpgfailed("GnuPG", e, err);
  }
  gpgme_set_offline(h->ctx, 1);
  return true;
}

void closegnupghome(gnupghome* h) {
  if (h->ctx != nullptr) gpgme_release(h->ctx);
  h->ctx = nullptr;
  if (h->dir.empty()) return;
  killdaemons(h->dir);
  // A gpg that GPGME has already let go of may still be ending, and may
  // still write into the home as it ends (its key ring, a lock file), so
  // that the home is not empty when its turn comes: it is removed again
  // until it is gone, for two seconds at the most.
  for (int tries = 0; tries < 100; tries++) {
    ::nftw(h->dir.c_str(), removeone, 16, FTW_DEPTH | FTW_PHYS);
    struct stat st;
    if (::lstat(h->dir.c_str(), &st) != 0) break;
    ::usleep(20000);
  }
  h->dir.clear();
}

bool importkeys(gnupghome* h, std::string_view data, importcount* found, std::string* err) {
  gpgme_data_t d = nullptr;
  gpgme_error_t e = gpgme_data_new_from_mem(&d, data.data(), data.size(), 0);
  if (e == 0) e = gpgme_op_import(h->ctx, d);
  gpgme_data_release(d);
  // Data that holds no key is not an error of GnuPG's: nothing is imported.
  if (e != 0 && gpgme_err_code(e) != GPG_ERR_NO_DATA) return gpgfailed("importing a key", e, err);
  *found = importcount{};
  gpgme_import_result_t r = e == 0 ? gpgme_op_import_result(h->ctx) : nullptr;
  if (r != nullptr) {
    found->keys = r->considered;
    found->secret = r->secret_read;
  }
  return true;
}

bool listkeys(gnupghome* h, std::vector<pgpkeyinfo>* keys, std::string* err) {
  keys->clear();
  gpgme_error_t e = gpgme_op_keylist_start(h->ctx, nullptr, 0);
  if (e != 0) return gpgfailed("listing keys", e, err);
  gpgme_key_t k;
  while ((e = gpgme_op_keylist_next(h->ctx, &k)) == 0) {
    pgpkeyinfo info;
    info.revoked = k->revoked != 0;
    info.expired = k->expired != 0;
    for (gpgme_subkey_t s = k->subkeys; s != nullptr; s = s->next)
      if (s->fpr != nullptr) info.subkeys.emplace_back(s->fpr);
    if (!info.subkeys.empty()) info.fingerprint = info.subkeys[0];
    keys->push_back(std::move(info));
    gpgme_key_unref(k);
  }
  if (gpgme_err_code(e) != GPG_ERR_EOF) return gpgfailed("listing keys", e, err);
  return true;
}

bool exportkey(gnupghome* h, const std::string& fingerprint, std::string* data, std::string* err) {
  gpgme_data_t d = nullptr;
  gpgme_error_t e = gpgme_data_new(&d);
  if (e == 0) e = gpgme_op_export(h->ctx, fingerprint.c_str(), GPGME_EXPORT_MODE_MINIMAL, d);
  if (e != 0) {
    gpgme_data_release(d);
    return gpgfailed("exporting a key", e, err);
  }
  size_t n = 0;
  char* bytes = gpgme_data_release_and_get_mem(d, &n);
  data->assign(bytes != nullptr ? bytes : "", n);
  gpgme_free(bytes);
  if (data->empty()) {
    *err = "exporting a key: GnuPG gave nothing for " + fingerprint;
    return false;
  }
  return true;
}

}  // namespace wendrel
