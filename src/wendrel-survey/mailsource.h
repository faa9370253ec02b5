// The mail the survey reads, parsed by GMime: mboxes, Maildirs, single
// messages, plain report files and a message on standard input, each
// taken apart into the text of its parts.
#ifndef WENDREL_MAILSOURCE_H
#define WENDREL_MAILSOURCE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "reportsign.h"

namespace wendrel {

struct mailmessage {
  std::string source;    // the file as named, or "standard input"
  int64_t offset = -1;   // where the message starts in an mbox; -1 elsewhere
  std::string messageid; // without its angle brackets; empty when it has none
  std::string from;      // the From header's addresses, ", " between them; empty when it has none
  // The Date header in seconds since 1970 UTC; for a message without one
  // (or a plain report file) the file's modification time, and for
  // standard input the time it was read.
  int64_t date = 0;
  // The text/plain parts, at any depth of multiparts and attached
  // messages, each with its transfer encoding (quoted-printable, base64)
  // undone; the bytes otherwise as they came. A plain report file is one
  // such text.
  std::vector<std::string> texts;
  // Why the message was not taken apart, and has no texts: larger than
  // kmaxmessage, or a MIME tree beyond the limits of mimeshape.h. Empty
  // when it was read.
  std::string refused;
  // How each of `texts` came signed, one for each. With a verifier, the
  // first part of a multipart/signed is checked against its signature,
  // and a clear-signed block of a text becomes a text of its own: the
  // text it signs, apart from what stands before and after it, which no
  // signature covers. Without one, every text is unsigned as it stands.
  std::vector<signcheck> signatures;
  // Why signatures could not be checked (GnuPG cannot be used); empty
  // when they could.
  std::string signfailure;
};

// The most bytes one message may have: a message file, a plain report
// file, standard input, or one message of an mbox.
constexpr size_t kmaxmessage = size_t{16} << 20;

// Where a message was, for people: "FILE at byte N" in an mbox, else
// "FILE, message <ID>" when it has a Message-ID, else "FILE".
std::string placeof(const mailmessage& m);

// placeof(), then what names the message besides: its Message-ID where
// placeof() does not show it, and its From address ("box.mbox at byte 0,
// message <ID>, from news@example.org").
std::string fullplaceof(const mailmessage& m);

// Reads `path` ("-" for standard input) and hands each message in it to
// `each`, in order, until `each` returns false. What the source is comes
// from its content, not its name: a directory with cur/ or new/ is a
// Maildir (the files of new/, then of cur/, by name); a file whose first
// line starts "From " is an mbox; one that starts with a header field
// ("Name: ...") is a message; anything else is a plain report file.
// A message larger than kmaxmessage, or of too many or too deeply nested
// MIME parts, is handed over refused, without being parsed. A source that
// is neither a regular file nor a directory is refused before it is read
// ("PATH: not a regular file (a FIFO)"); opening one never waits.
// Standard input is one message, or a plain report file: the "From " line
// an MTA may put before a message it pipes does not make it an mbox.
// `each` returning false stops the reading, which is no failure. False,
// with "PATH: why" in *err, when the source (or, in a Maildir, one of its
// messages) cannot be read; the messages before it were handed over, and
// a Maildir goes on past such a message, *err telling of the first.
// Signatures are checked with `verifier` when it is given.
bool readsource(const std::string& path, const std::function<bool(mailmessage&)>& each, std::string* err,
                signverifier* verifier = nullptr);

}  // namespace wendrel

#endif
