#include "reportsign.h"

#include <strings.h>

namespace wendrel {

namespace {

constexpr std::string_view kbeginsigned = "-----BEGIN PGP SIGNED MESSAGE-----";
constexpr std::string_view kbeginsignature = "-----BEGIN PGP SIGNATURE-----";
constexpr std::string_view kendsignature = "-----END PGP SIGNATURE-----";

bool openverifier(signverifier* v, std::string* err) {
  if (v->opened) return true;
  if (!opengnupghome(&v->home, err)) return false;
  for (const enrolledkey& k : v->keys) {
    importcount n;
    if (!importkeys(&v->home, k.data, &n, err)) return false;
  }
  std::vector<pgpkeyinfo> listed;
  if (!listkeys(&v->home, &listed, err)) return false;
  // A bad signature is named by its key ID alone (the fingerprint's last
  // 16 digits): GnuPG does not look the key up further for it.
  for (const pgpkeyinfo& k : listed)
    for (const std::string& sub : k.subkeys) {
      v->primaryof.emplace(sub, k.fingerprint);
      if (sub.size() > 16) v->primaryof.emplace(sub.substr(sub.size() - 16), k.fingerprint);
    }
  v->opened = true;
  return true;
}

// Errors of the machinery rather than of the message: the collector can
// mend them, and the message is to be tried again then. Everything else
// that verifying stops at (no signature in the data, a damaged packet)
// is the message's.
bool collectorfault(gpgme_error_t e) {
  gpgme_err_code_t code = gpgme_err_code(e);
  return gpgme_err_code_to_errno(code) != 0 || code == GPG_ERR_INV_ENGINE || code == GPG_ERR_ENGINE_TOO_OLD || code == GPG_ERR_GENERAL;
}

// One signature as GPGME sums it up (GMime hands on the same bits).
// Validity is never asked for: a key is trusted because it is enrolled,
// so a good signature by a key of unknown validity is good.
signcheck classify(unsigned summary, const char* fpr, const signverifier& v) {
  signcheck c;
  std::string named = fpr != nullptr ? fpr : "";
  auto primary = v.primaryof.find(named);
  if ((summary & GPGME_SIGSUM_KEY_MISSING) != 0 || primary == v.primaryof.end()) {
    c.state = signstate::unknownkey;
    c.fingerprint = named;
    return c;
  }
  c.fingerprint = primary->second;
  if ((summary & (GPGME_SIGSUM_KEY_REVOKED | GPGME_SIGSUM_KEY_EXPIRED | GPGME_SIGSUM_SIG_EXPIRED)) != 0)
    c.state = signstate::expired;
  else if ((summary & ~static_cast<unsigned>(GPGME_SIGSUM_VALID | GPGME_SIGSUM_GREEN)) != 0)
    c.state = signstate::bad;
  else
    c.state = signstate::good;
  return c;
}

// Of several signatures, the first good one speaks for the text, else
// the first.
void prefergood(const signcheck& one, bool first, signcheck* c) {
  if (first || (c->state != signstate::good && one.state == signstate::good)) *c = one;
}

bool startsline(std::string_view text, size_t at, std::string_view marker) {
  if (text.compare(at, marker.size(), marker) != 0) return false;
  size_t end = at + marker.size();
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t' || text[end] == '\r')) end++;
  return end == text.size() || text[end] == '\n';
}

// Where the next line starting with `marker` begins, from `from` (a line's
// start); npos when none does.
size_t findline(std::string_view text, size_t from, std::string_view marker) {
  for (size_t at = from; at < text.size();) {
    if (startsline(text, at, marker)) return at;
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::string_view::npos;
}

size_t lineend(std::string_view text, size_t at) {
  size_t nl = text.find('\n', at);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

}  // namespace

void closeverifier(signverifier* v) {
  closegnupghome(&v->home);
  v->opened = false;
  v->primaryof.clear();
}

bool verifymultipart(signverifier* v, GMimeMultipartSigned* part, signcheck* c, std::string* err) {
  *c = signcheck{};
  // Only OpenPGP: GMime would hand application/pkcs7-signature to gpgsm.
  const char* protocol = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "protocol");
  if (protocol == nullptr || strcasecmp(protocol, "application/pgp-signature") != 0) return true;
  if (!openverifier(v, err)) return false;
  GError* gerr = nullptr;
  GMimeSignatureList* list = g_mime_multipart_signed_verify(part, GMIME_VERIFY_NONE, &gerr);
  if (list == nullptr) {
    bool fault = gerr != nullptr && gerr->domain == GMIME_GPGME_ERROR && collectorfault(gerr->code);
    if (fault) *err = std::string("verifying a signature: ") + gerr->message;
    if (gerr != nullptr) g_error_free(gerr);
    // A signature part GnuPG cannot read is the message's fault.
    c->state = signstate::bad;
    return !fault;
  }
  if (gerr != nullptr) g_error_free(gerr);
  int n = g_mime_signature_list_length(list);
  for (int i = 0; i < n; i++) {
    GMimeSignature* sig = g_mime_signature_list_get_signature(list, i);
    GMimeCertificate* cert = g_mime_signature_get_certificate(sig);
    const char* fpr = cert != nullptr ? g_mime_certificate_get_fingerprint(cert) : nullptr;
    if ((fpr == nullptr || *fpr == '\0') && cert != nullptr) fpr = g_mime_certificate_get_key_id(cert);
    prefergood(classify(static_cast<unsigned>(g_mime_signature_get_status(sig)), fpr, *v), i == 0, c);
  }
  g_object_unref(list);
  if (n == 0) c->state = signstate::bad;
  return true;
}

bool verifyclearsigned(signverifier* v, std::string_view block, std::string* signedtext, signcheck* c,
                       std::string* err) {
  *c = signcheck{};
  signedtext->clear();
  if (!openverifier(v, err)) return false;
  gpgme_data_t sig = nullptr, plain = nullptr;
  gpgme_error_t e = gpgme_data_new_from_mem(&sig, block.data(), block.size(), 0);
  if (e == 0) e = gpgme_data_new(&plain);
  if (e == 0) e = gpgme_op_verify(v->home.ctx, sig, nullptr, plain);
  gpgme_data_release(sig);
  size_t n = 0;
  char* bytes = plain != nullptr ? gpgme_data_release_and_get_mem(plain, &n) : nullptr;
  if (e == 0) signedtext->assign(bytes != nullptr ? bytes : "", n);
  gpgme_free(bytes);
  if (e != 0) {
    if (collectorfault(e)) {
      *err = std::string("verifying a signature: ") + gpgme_strerror(e);
      return false;
    }
    signedtext->clear();
    c->state = signstate::bad;
    return true;
  }
  gpgme_verify_result_t r = gpgme_op_verify_result(v->home.ctx);
  bool first = true;
  for (gpgme_signature_t s = r != nullptr ? r->signatures : nullptr; s != nullptr; s = s->next, first = false) {
    unsigned summary = s->summary;
    // GPGME sums a good signature of unknown validity up as nothing; the
    // status itself says whether it is bad.
    if (gpgme_err_code(s->status) == GPG_ERR_BAD_SIGNATURE) summary |= GPGME_SIGSUM_RED;
    prefergood(classify(summary, s->fpr, *v), first, c);
  }
  if (first) c->state = signstate::bad;
  return true;
}

bool hasclearsigned(std::string_view text) { return findline(text, 0, kbeginsigned) != std::string_view::npos; }

std::vector<textpiece> clearsignedpieces(std::string_view text) {
  std::vector<textpiece> pieces;
  size_t at = 0;
  while (at < text.size()) {
    size_t begin = findline(text, at, kbeginsigned);
    size_t sig = begin == std::string_view::npos ? begin : findline(text, lineend(text, begin), kbeginsignature);
    size_t end = sig == std::string_view::npos ? sig : findline(text, lineend(text, sig), kendsignature);
    if (end == std::string_view::npos) break;
    if (begin > at) pieces.push_back({text.substr(at, begin - at), false});
    size_t after = lineend(text, end);
    pieces.push_back({text.substr(begin, after - begin), true});
    at = after;
  }
  if (at < text.size()) pieces.push_back({text.substr(at), false});
  return pieces;
}

std::string signreason(const signcheck& c, const std::string& host, const std::vector<enrolledkey>& keys,
                       bool requiresigned, std::string* verified) {
  verified->clear();
  const enrolledkey* own = nullptr;
  const enrolledkey* signer = nullptr;
  for (const enrolledkey& k : keys) {
    if (k.host == host) own = &k;
    if (!c.fingerprint.empty() && k.fingerprint == c.fingerprint) signer = &k;
  }
  bool needed = own != nullptr || requiresigned;
  switch (c.state) {
    case signstate::none: return needed ? "not signed" : "";
    case signstate::bad: return "bad signature";
    case signstate::expired: return "signature by an expired or revoked key";
    case signstate::unknownkey:
    case signstate::good:
      if (signer != nullptr && signer != own) return "signed by the key of " + signer->host;
      if (signer != nullptr) {
        *verified = signer->fingerprint;
        return "";
      }
      return needed ? "signed by an unknown key " + c.fingerprint : "";
  }
  return "";
}

}  // namespace wendrel
