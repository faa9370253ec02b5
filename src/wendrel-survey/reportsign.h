// OpenPGP signatures on reports: PGP/MIME (multipart/signed) checked by
// GMime, inline clear-signed text by GPGME, both against the keys the
// survey has enrolled (surveykeys.h) in a private GnuPG home made for the
// run; and the rule that decides from a signature and the report's host
// whether the report may count.
#ifndef WENDREL_REPORTSIGN_H
#define WENDREL_REPORTSIGN_H

#include <gmime/gmime.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gnupghome.h"

namespace wendrel {

enum class signstate {
  none,        // not signed
  good,        // a good signature by a key the home holds
  bad,         // the signed text or the signature was changed after signing
  unknownkey,  // signed by a key the home does not hold
  expired,     // a good signature by an expired or revoked key
};

struct signcheck {
  signstate state = signstate::none;
  // The signer: the primary key's fingerprint when the home holds the
  // key; for unknownkey the fingerprint (or the key ID) the signature
  // names.
  std::string fingerprint;
};

// A key as the survey holds it for a host.
struct enrolledkey {
  std::string host;
  std::string fingerprint;  // of the primary key, 40 hex digits, upper case
  int64_t enrolled = 0;     // when, in seconds since 1970 UTC
  std::string data;         // the public key, binary OpenPGP
};

// The verifier of one run. The home is made at the first signature met
// and every enrolled key imported into it, so that a run that meets none
// never starts GnuPG.
struct signverifier {
  std::vector<enrolledkey> keys;
  gnupghome home;
  bool opened = false;
  std::unordered_map<std::string, std::string> primaryof;  // subkey fingerprint or key ID -> primary
};

// Takes the home away (closegnupghome).
void closeverifier(signverifier* v);

// Checks a multipart/signed part's signature over its first part. A
// multipart/signed of another protocol than OpenPGP's counts as not
// signed. False, with the reason in *err, only when GnuPG cannot be used
// (a fault of the collector, not of the message).
bool verifymultipart(signverifier* v, GMimeMultipartSigned* part, signcheck* c, std::string* err);

// Checks one clear-signed block (from its "-----BEGIN PGP SIGNED
// MESSAGE-----" line through its "-----END PGP SIGNATURE-----" line) and
// gives the text it signs in *signedtext. False as verifymultipart.
bool verifyclearsigned(signverifier* v, std::string_view block, std::string* signedtext, signcheck* c,
                       std::string* err);

// A piece of a text: either outside any clear-signed block, or one whole
// block.
struct textpiece {
  std::string_view text;
  bool clearsigned = false;
};

// Cuts `text` at its clear-signed blocks, in order. A begin line without
// its signature's end line leaves the rest of the text outside.
std::vector<textpiece> clearsignedpieces(std::string_view text);

// Whether `text` holds a clear-signed block's begin line.
bool hasclearsigned(std::string_view text);

// The rule: a host with an enrolled key counts only from reports with a
// good signature by that key; with `requiresigned`, so does every host;
// otherwise a host without a key counts from unsigned reports and from
// reports signed by keys nobody enrolled. Returns "" when the report may
// count, else the reason: "not signed", "signed by an unknown key FPR",
// "signed by the key of OTHERHOST", "bad signature", "signature by an
// expired or revoked key". *verified is the enrolled fingerprint that
// vouches for the report, or empty.
std::string signreason(const signcheck& c, const std::string& host, const std::vector<enrolledkey>& keys,
                       bool requiresigned, std::string* verified);

}  // namespace wendrel

#endif
