// The survey's signed-message path on arbitrary bytes: each input is
// wrapped as the text of a clear-signed block and as the signed part of
// a PGP/MIME message, read by GMime and checked by GnuPG in a private
// home without keys. Whatever the bytes, the message reads, GnuPG runs,
// every text has its signature's outcome, no signature is ever good (no
// key is known), and the cut at clear-signed blocks gives back the text.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mailsource.h"
#include "reportsign.h"
#include "surveyreport.h"

using namespace wendrel;

namespace {

// A real signature (over other text, by a key nobody enrolled): GnuPG
// reads all of it and then finds the key unknown.
constexpr char ksignature[] =
    "-----BEGIN PGP SIGNATURE-----\n"
    "\n"
    "iIsEABYIADMWIQTMgJaW0CUDwzIf/c6Kf6Mi8eu5agUCazvqzhUcZnV6ekB3ZW5k\n"
    "cmVsLmV4YW1wbGUACgkQin+jIvHruWq20QD+KHDeQXtVL3MQhWS2vMRUC+raHYcD\n"
    "eCHiFxH+w/PqCekA/iEXOOV2TxO54+ghWurgshMGnPkNiui0CzWRnmRalLwF\n"
    "=juTi\n"
    "-----END PGP SIGNATURE-----\n";

std::string scratchfile() {
  char path[] = "/tmp/wendrel-fuzz-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) std::abort();
  close(fd);
  return path;
}

void writeall(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  close(fd);
}

void check(const std::string& path, signverifier* v) {
  std::string err;
  bool read = readsource(path, [&](mailmessage& m) {
    if (!m.signfailure.empty()) std::abort();  // GnuPG must always be usable here
    if (m.texts.size() != m.signatures.size()) std::abort();
    for (size_t i = 0; i < m.texts.size(); i++) {
      const signcheck& c = m.signatures[i];
      if (c.state == signstate::good || c.state == signstate::expired) std::abort();
      for (const surveyreport& rep : findreports(m.texts[i])) {
        std::string by;
        std::string why = signreason(c, rep.host, v->keys, true, &by);
        if (why.empty() || !by.empty()) std::abort();  // nothing vouches for anything
      }
    }
    return true;
  }, &err, v);
  if (!read) std::abort();
}

signverifier verifier;
std::string path;

// The home and the file go with the process.
void cleanup() {
  closeverifier(&verifier);
  unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (path.empty()) {
    path = scratchfile();
    std::atexit(cleanup);
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string joined;
  for (const textpiece& p : clearsignedpieces(text)) joined += p.text;
  if (joined != text) std::abort();

  std::string clear = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\n";
  clear.append(text);
  clear += "\n";
  clear += ksignature;
  writeall(path, clear);
  check(path, &verifier);

  std::string mime =
      "From: news@server.example\nContent-Type: multipart/signed; micalg=pgp-sha512;\n"
      " protocol=\"application/pgp-signature\"; boundary=\"=-=-=\"\nMIME-Version: 1.0\n\n"
      "--=-=-=\nContent-Type: text/plain\n\n";
  mime.append(text);
  mime += "\n--=-=-=\nContent-Type: application/pgp-signature\n\n";
  mime += ksignature;
  mime += "\n--=-=-=--\n";
  writeall(path, mime);
  check(path, &verifier);
  return 0;
}
