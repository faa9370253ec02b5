// A private GnuPG home for one run: made empty (mode 0700) in a temporary
// directory, with GPGME and GMime's OpenPGP support pointed at it, and
// taken away again with everything GnuPG left in it. The survey keeps its
// keys in its database; the home only lets GnuPG see them while the run
// lasts, so that whatever user an MTA delivers as can verify without a
// keyring of its own, and nothing of a user's own ~/.gnupg is ever read.
#ifndef WENDREL_GNUPGHOME_H
#define WENDREL_GNUPGHOME_H

#include <gpgme.h>

#include <string>
#include <string_view>
#include <vector>

namespace wendrel {

// A key as GnuPG lists it: the primary key's fingerprint and those of its
// subkeys (a signature names the subkey that made it).
struct pgpkeyinfo {
  std::string fingerprint;
  std::vector<std::string> subkeys;  // the primary's own fingerprint first
  bool revoked = false;
  bool expired = false;
};

struct gnupghome {
  std::string dir;  // empty when not made
  gpgme_ctx_t ctx = nullptr;
};

// Makes a new empty home below the temporary directory and points GPGME's
// OpenPGP engine at it, for this home's context and for every context
// made after (GMime makes its own). The home never starts gpg-agent or
// dirmngr and never looks a key up on the network. False, with the
// reason in *err, when it cannot be made or GnuPG cannot be run.
bool opengnupghome(gnupghome* h, std::string* err);

// Stops whatever GnuPG daemon the home may have started and removes it
// with its contents, waiting up to two seconds for a gpg still ending to
// let go of it. Safe on a home never made, and to call twice.
void closegnupghome(gnupghome* h);

// What importing `data` (armoured or binary OpenPGP) found: how many keys
// it held, how many of them secret.
struct importcount {
  int keys = 0;
  int secret = 0;
};
bool importkeys(gnupghome* h, std::string_view data, importcount* found, std::string* err);

// Every public key in the home.
bool listkeys(gnupghome* h, std::vector<pgpkeyinfo>* keys, std::string* err);

// The public key of `fingerprint` as binary OpenPGP, with only what
// verifying needs (its self-signatures and revocations).
bool exportkey(gnupghome* h, const std::string& fingerprint, std::string* data, std::string* err);

// Test seam: the directory homes are made in (the system's temporary
// directory by default). Returns the one it replaced.
std::string setgnupgroot(const std::string& dir);

}  // namespace wendrel

#endif
