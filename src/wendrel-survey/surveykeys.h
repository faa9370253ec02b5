// The servers' keys the survey trusts, one per host, and its policy on
// unsigned reports: both kept in the survey database (one file to back
// up), so that verifying needs no keyring of any user's.
#ifndef WENDREL_SURVEYKEYS_H
#define WENDREL_SURVEYKEYS_H

#include <string>
#include <string_view>
#include <vector>

#include "reportsign.h"
#include "surveydb.h"

namespace wendrel {

// Reads a key file's bytes (ASCII-armoured or binary OpenPGP) in a
// private GnuPG home made for it: key->fingerprint and key->data (the
// public key alone, binary) are set. False, with the reason in *err, when
// it holds no key ("no OpenPGP key in it"), more than one primary key
// ("N keys in it; a host is enrolled with exactly one"), a secret key
// ("a secret key in it; enrol the public key (gpg --export)"), or when
// GnuPG cannot be used.
bool readkeyfile(std::string_view data, enrolledkey* key, std::string* err);

// The same for the file at `path`; *err is then "PATH: why".
bool loadkeyfile(const std::string& path, enrolledkey* key, std::string* err);

// Every enrolled key, by host. SQLITE_OK or the error. A file of a schema
// before 3 has none.
int loadkeys(survey* s, std::vector<enrolledkey>* keys);

// Enrols `key` for key.host, in place of the host's key if it had one
// (*replaced is then its fingerprint). SQLITE_OK, SQLITE_CONSTRAINT when
// the key is enrolled for another host (*other names it), or the error.
int enrolkey(survey* s, const enrolledkey& key, std::string* replaced, std::string* other);

// Takes the key of `host` away; *found says whether it had one.
int removekey(survey* s, const std::string& host, bool* found);

// Whether every report needs a good signature by its host's key
// ("require signed"), or only those of hosts with a key ("require any",
// the default).
int requiresigned(survey* s, bool* yes);
int setrequiresigned(survey* s, bool yes);

}  // namespace wendrel

#endif
